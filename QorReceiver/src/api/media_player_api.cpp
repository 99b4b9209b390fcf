// The MediaPlayer_* handle exports. A handle names a CQorBasePlayer made by
// MediaPlayer_Create; MediaPlayer_Stop closes it and a release thread deletes
// the player. The library's table of live handles answers for every export:
// a handle never made, or already stopped, is refused with the export's own
// code (Stop: 0), never followed. Each export holds a lease on its player for
// the length of the call, so a Stop on another thread cannot free it
// underneath: the release thread waits for the last lease before deleting.
#include <algorithm>
#include <cstring>
#include <string>

#include "QorReceiver/media_player.h"
#include "common/handle_table.h"
#include "common/url_mask.h"
#include "core/thread_record.h"
#include "player/base_player.h"
#include "player/player_factory.h"
#include "tamrel_logger.h"

namespace {

constexpr char kVersion[] = "1.5.0";

using PlayerTable = qor_common::HandleTable<CQorBasePlayer>;
using PlayerLease = PlayerTable::Lease;

// Destroyed when the library unloads; a host unloads it only after its
// release threads have ended (they must, since they run the library's code).
PlayerTable& Players() {
  static PlayerTable table(0x51);
  return table;
}

// The rule of the forwarding exports for a handle the table does not know
// (null, never made, stopped): the ERROR line and -10.
#define REQUIRE_PLAYER(lease, handle)                                                             \
  PlayerLease lease = Players().Use(handle);                                                      \
  do {                                                                                            \
    if (!(lease)) {                                                                               \
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);                   \
      if (handle) TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "[%p]: not a live player (stopped, or never made)", (handle)); \
      return QOR_ERR_INVALID_PARAMS;                                                              \
    }                                                                                             \
  } while (0)

#define ENTRY_LOG(handle) TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%p]: %s", (handle), __func__)

// Deletes a stopped player on its release thread once no export call uses
// it any more: the destructor joins the receive thread (normally finished
// already) and frees everything.
int ReleasePlayerProc(void* handle) {
  CQorBasePlayer* player = Players().FinishClose(handle);
  if (player) {
    TAMREL_LOG(TAMREL_LOG_INFO, "ReleasePlayerProc", "destroy player:%p", static_cast<void*>(player));
    delete player;
  }
  return 0;
}

}  // namespace

extern "C" {

QORRECEIVER_API int MediaPlayer_Create(void** ppOutPlayer, const char* url, int timeoutMs,
                                       QorStateCallback stateCallback, void* stateUser,
                                       QorVideoCallback videoCallback, QorAudioCallback audioCallback,
                                       QorLastPtsCallback lastPtsCallback, QorSeiCallback seiCallback,
                                       const char* variableMsg, void* userData, uint8_t noAudioOutput,
                                       int sdkObject, uint8_t isResample, uint8_t isExport) {
  std::string maskedUrl = qor_common::MaskUrls(url);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "IMediaPlayer version: %s", kVersion);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "MediaPlayer_Create start");
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "%s: url=%s, timeout=%d\n", __func__, maskedUrl.c_str(), timeoutMs);
  if (!ppOutPlayer) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "invalid parameters: ppOutPlayer=NULL");
    return QOR_ERR_INVALID_PARAMS;
  }
  // The URL is classified before Start would check it: refuse a null one here.
  if (!url) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "invalid parameters: url=NULL");
    return QOR_ERR_INVALID_PARAMS;
  }
  CQorBasePlayer* player = CQorPlayerFactory::CreatePlayer(url);
  player->SetSdkObject(sdkObject);
  player->SetLastPtsCallback(lastPtsCallback);
  player->m_isResample = isResample != 0;
  player->m_noAudioOutput = noAudioOutput != 0;
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "SetIsResample :%d isExport:%d", isResample, isExport);
  player->SetSeiCallback(seiCallback);
  player->m_isExport = isExport != 0;

  // Every callback and the host's pointer are in place before the receive
  // thread starts: stored afterwards, a first picture could go unshown, and
  // a last-pts or SEI callback in between would hand the host a null pointer.
  player->SetVideoDecodeCallback(videoCallback, userData);
  player->SetAudioDecodeCallback(audioCallback, nullptr);
  int r = player->Start(url, variableMsg, timeoutMs, nullptr, nullptr, stateCallback, stateUser);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "player start failed: %d", r);
    delete player;
    return r;
  }
  void* handle = Players().Add(player);
  *ppOutPlayer = handle;
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%lld][%p]: %s, url=%s create player success", static_cast<long long>(sdkObject),
          handle, __func__, maskedUrl.c_str());
  return r;
}

QORRECEIVER_API int MediaPlayer_GetVideoInfo(void* player, int* width, int* height, double* fps) {
  REQUIRE_PLAYER(p, player);
  int w = 0;
  int h = 0;
  double f = 0.0;
  int r = p->GetVideoInfo(&w, &h, &f);
  if (width) *width = w;
  if (height) *height = h;
  if (fps) *fps = f;
  return r;
}

QORRECEIVER_API int MediaPlayer_GetAudioInfo(void* player, int* samplerate, int* channels, int* bits) {
  REQUIRE_PLAYER(p, player);
  int s = 0;
  int c = 0;
  int b = 0;
  p->GetAudioInfo(&s, &c, &b);
  if (samplerate) *samplerate = s;
  if (channels) *channels = c;
  if (bits) *bits = b;
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%p]: %s pSamplerate:%d pChannels:%d pBits:%d", player, __func__, s, c, b);
  return 0;
}

QORRECEIVER_API int MediaPlayer_GetVideoCodeId(void* player) {
  REQUIRE_PLAYER(p, player);
  int id = p->GetVideoCodeId();
  return id < 0 ? -1 : id;
}

QORRECEIVER_API int MediaPlayer_GetAudioCodeId(void* player) {
  REQUIRE_PLAYER(p, player);
  int id = p->GetAudioCodeId();
  return id < 0 ? -1 : id;
}

QORRECEIVER_API int MediaPlayer_SetAndroidSurfaceForVideoDecoder(void* player, void* surface) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set android surface: %p", surface);
  // Renderer code 0 has no renderer on this platform: the call reports -1.
  return p->SetVideoTextureForDisplay(surface, 0);
}

QORRECEIVER_API int MediaPlayer_UpdateVariableMsg(void* player, const char* msg) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  // The text is logged up to a length that any message of a few ranges fits.
  constexpr size_t kLoggedBytes = 512;
  const char* shown = msg ? msg : "(null)";
  const size_t length = strnlen(shown, kLoggedBytes + 1);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "update VariableMsg: %.*s%s\n", static_cast<int>(std::min(length, kLoggedBytes)), shown,
          length > kLoggedBytes ? " [...]" : "");
  return p->UpdateVariableMsg(msg);
}

QORRECEIVER_API int MediaPlayer_setCutLastPts(void* player, int64_t pts) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set cutlastpts: %lld\n", static_cast<long long>(pts));
  return p->setCutLastPts(pts);
}

QORRECEIVER_API int MediaPlayer_Stop(void* player) {
  ENTRY_LOG(player);
  if (!player) return 0;
  // Only the first stop of a live handle goes on; any other is harmless.
  CQorBasePlayer* p = Players().BeginClose(player);
  if (!p) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "[%p]: not a live player (stopped, or never made): nothing to do", player);
    return 0;
  }
  int state = 0;
  p->GetCurrentState(&state);
  if (state == QOR_RECEIVE_STATE_STOPPED) {
    // A worker has ended the play; the receive thread may still be tearing
    // down, and Stop waits for it like for any other stop.
    TAMREL_LOG(TAMREL_LOG_WARNING, __func__, "MediaPlayer_Stop(): has stopped by itself, wait for its threads");
  }
  p->Stop();
  if (!StartDetachedThread("release_thread", ReleasePlayerProc, player)) {
    // No thread to spare: delete here when no export call uses the player
    // and this is not one of its own threads, whose join would then wait for
    // itself.
    if (CurrentWorkerArgument() != p && Players().Unused(player)) {
      ReleasePlayerProc(player);
    } else {
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "[%p]no release thread: player left undeleted", player);
    }
  }
  return 0;
}

QORRECEIVER_API int MediaPlayer_SetLiveMaxDelay(void* player, int ms) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set live max delay: %d", ms);
  return p->SetLiveMaxDelay(ms);
}

QORRECEIVER_API int MediaPlayer_GetFileDuration(void* player, int* ms) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  if (!ms) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return p->GetFileDuration(ms);
}

QORRECEIVER_API int MediaPlayer_GetCurrentPosition(void* player, int* ms) {
  REQUIRE_PLAYER(p, player);
  if (!ms) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return p->GetCurrentPosition(ms);
}

QORRECEIVER_API int MediaPlayer_GetCurrentDownloadPosition(void* player, int* value) {
  REQUIRE_PLAYER(p, player);
  if (!value) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return p->GetCurrentDownloadPosition(value);
}

QORRECEIVER_API int MediaPlayer_GetCurrentState(void* player, int* state) {
  REQUIRE_PLAYER(p, player);
  if (!state) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return p->GetCurrentState(state);
}

QORRECEIVER_API int MediaPlayer_Seek(void* player, int ms) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  p->Seek(ms);
  return 0;
}

QORRECEIVER_API int MediaPlayer_Pause(void* player) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user pause player");
  p->Pause();
  return 0;
}

QORRECEIVER_API int MediaPlayer_Resume(void* player) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user resume player");
  p->Resume();
  return 0;
}

QORRECEIVER_API int MediaPlayer_PushIOSHomeKey(void* player) {
  REQUIRE_PLAYER(p, player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "ios push home key");
  return p->PushIOSHomeKey();
}

}  // extern "C"

QORRECEIVER_API int MediaPlayer_GetHardwareDecoderInfo(char* buffer, int size) {
  if (buffer && size >= 100) return -1;
  TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "invalid parameters");
  return QOR_ERR_INVALID_PARAMS;
}

QORRECEIVER_API int MediaPlayer_SetHardwareDecoderInfo(void* object, char* buffer, int size) {
  if (object && buffer && size >= 100) return -1;
  TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "invalid parameters");
  return QOR_ERR_INVALID_PARAMS;
}
