#include "player/stream_player.h"

#include <cstring>

#include "player/live_player.h"
#include "tamrel_logger.h"

CQorStreamPlayer::CQorStreamPlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorStreamPlayer::CQorStreamPlayer", __LINE__,
                    "CQorStreamPlayer::CQorStreamPlayer");
}

CQorStreamPlayer::~CQorStreamPlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorStreamPlayer::~CQorStreamPlayer", __LINE__,
                    "CQorStreamPlayer::~CQorStreamPlayer");
  Clear();
}

CQorBasePlayer* CQorPlayerFactory::CreatePlayer(const char* url) {
  static const char kFunc[] = "CQorPlayerFactory::CreatePlayer";
  const char* text = url ? url : "";
  if (std::strstr(text, "file://")) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create file player", kFunc, __LINE__);
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 0;
    return player;
  }
  if ((std::strstr(text, "http://") || std::strstr(text, "https://")) && !std::strstr(text, ".m3u8") &&
      !std::strstr(text, ".flv")) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create stream player", kFunc, __LINE__);
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 1;
    return player;
  }
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create live player", kFunc, __LINE__);
  CQorLivePlayer* player = new CQorLivePlayer();
  player->m_maxDelay = 5000000;
  player->m_delayStep = 100000;
  player->m_delayStepCount = 500;
  return player;
}
