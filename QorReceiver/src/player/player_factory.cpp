/*
 * Picks the player from ClassifyUrl's kind. File and progressive inputs both get a
 * CQorStreamPlayer, told apart only by m_isHttpStream. Any other kind gets a CQorLivePlayer with
 * its delay settings filled in.
 */
#include "player/player_factory.h"

#include "core/url_kind.h"
#include "player/live_player.h"
#include "player/stream_player.h"
#include "tamrel_logger.h"

CQorBasePlayer* CQorPlayerFactory::CreatePlayer(const char* url) {
  static const char kFunc[] = "CQorPlayerFactory::CreatePlayer";
  QorPlayerKind kind = ClassifyUrl(url).player;
  if (kind == QorPlayerKind::kFile) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create file player");
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 0;
    return player;
  }
  if (kind == QorPlayerKind::kProgressive) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create stream player");
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 1;
    return player;
  }
  // Every kind other than file or progressive falls through to here, so an unclassified URL still
  // gets a live player.
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create live player");
  CQorLivePlayer* player = new CQorLivePlayer();
  player->m_maxDelay = 5000000;
  player->m_delayStep = 100000;
  player->m_delayStepCount = 500;
  return player;
}
