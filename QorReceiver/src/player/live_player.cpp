#include "player/live_player.h"

#include "tamrel_logger.h"

CQorLivePlayer::CQorLivePlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorLivePlayer::CQorLivePlayer", __LINE__,
                    "CQorLivePlayer::CQorLivePlayer");
}

CQorLivePlayer::~CQorLivePlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorLivePlayer::~CQorLivePlayer", __LINE__,
                    "CQorLivePlayer::~CQorLivePlayer");
  Clear();
}
