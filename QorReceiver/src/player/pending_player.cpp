// Weak defaults for the variable-speed rules, whose own source file is not
// part of this build yet. A file that brings them defines them without
// `weak` and the linker takes that definition. Until then a non-empty
// variable-speed message is refused (-21).
#include "player/live_player.h"
#include "player/stream_player.h"
#include "tamrel_logger.h"

#define QOR_PENDING __attribute__((weak))

QOR_PENDING bool CQorBasePlayer::clearVariableMsg() {
  delete[] m_variableInfo;
  m_variableInfo = nullptr;
  m_variableCount = 0;
  return true;
}

QOR_PENDING bool CQorBasePlayer::parseVariableMsg(const char* msg, int32_t totalDurationUs) {
  clearVariableMsg();
  if (!msg || !*msg || totalDurationUs == 0) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]variableMsg NULL || totalDuration is :%lld",
                      "CQorBasePlayer::parseVariableMsg", __LINE__, static_cast<long long>(totalDurationUs));
    return true;
  }
  tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]variable-speed ranges are not available in this build",
                    "CQorBasePlayer::parseVariableMsg", __LINE__);
  return false;
}
