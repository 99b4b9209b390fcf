// The MediaPlayer_* handle exports: each handle is a CQorBasePlayer made by
// MediaPlayer_Create and deleted by a release thread after MediaPlayer_Stop.
#include <algorithm>
#include <cstring>
#include <string>

#include "QorReceiver/media_player.h"
#include "common/url_mask.h"
#include "core/thread_record.h"
#include "player/base_player.h"
#include "player/player_factory.h"
#include "tamrel_logger.h"

namespace {

constexpr char kVersion[] = "1.5.0";

CQorBasePlayer* AsPlayer(void* handle) { return static_cast<CQorBasePlayer*>(handle); }


// The null-handle rule shared by the forwarding exports.
#define REQUIRE_HANDLE(handle)                             \
  do {                                                     \
    if (!(handle)) {                                       \
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__); \
      return QOR_ERR_INVALID_PARAMS;                       \
    }                                                      \
  } while (0)

#define ENTRY_LOG(handle) TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%p]: %s", (handle), __func__)

// Deletes a stopped player on its release thread: the destructor joins the
// receive thread (normally finished already) and frees everything.
int ReleasePlayerProc(void* handle) {
  if (handle) {
    TAMREL_LOG(TAMREL_LOG_INFO, "ReleasePlayerProc", "destroy player:%p", handle);
    delete AsPlayer(handle);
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
  *ppOutPlayer = player;
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%lld][%p]: %s, url=%s create player success", static_cast<long long>(sdkObject),
          static_cast<void*>(player), __func__, maskedUrl.c_str());
  return r;
}

QORRECEIVER_API int MediaPlayer_GetVideoInfo(void* player, int* width, int* height, double* fps) {
  REQUIRE_HANDLE(player);
  int w = 0;
  int h = 0;
  double f = 0.0;
  int r = AsPlayer(player)->GetVideoInfo(&w, &h, &f);
  if (width) *width = w;
  if (height) *height = h;
  if (fps) *fps = f;
  return r;
}

QORRECEIVER_API int MediaPlayer_GetAudioInfo(void* player, int* samplerate, int* channels, int* bits) {
  REQUIRE_HANDLE(player);
  int s = 0;
  int c = 0;
  int b = 0;
  AsPlayer(player)->GetAudioInfo(&s, &c, &b);
  if (samplerate) *samplerate = s;
  if (channels) *channels = c;
  if (bits) *bits = b;
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "[%p]: %s pSamplerate:%d pChannels:%d pBits:%d", player, __func__, s, c, b);
  return 0;
}

QORRECEIVER_API int MediaPlayer_GetVideoCodeId(void* player) {
  REQUIRE_HANDLE(player);
  int id = AsPlayer(player)->GetVideoCodeId();
  return id < 0 ? -1 : id;
}

QORRECEIVER_API int MediaPlayer_GetAudioCodeId(void* player) {
  REQUIRE_HANDLE(player);
  int id = AsPlayer(player)->GetAudioCodeId();
  return id < 0 ? -1 : id;
}

QORRECEIVER_API int MediaPlayer_SetAndroidSurfaceForVideoDecoder(void* player, void* surface) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set android surface: %p", surface);
  // Renderer code 0 has no renderer on this platform: the call reports -1.
  return AsPlayer(player)->SetVideoTextureForDisplay(surface, 0);
}

QORRECEIVER_API int MediaPlayer_UpdateVariableMsg(void* player, const char* msg) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  // The text is logged up to a length that any message of a few ranges fits.
  constexpr size_t kLoggedBytes = 512;
  const char* shown = msg ? msg : "(null)";
  const size_t length = strnlen(shown, kLoggedBytes + 1);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "update VariableMsg: %.*s%s\n", static_cast<int>(std::min(length, kLoggedBytes)), shown,
          length > kLoggedBytes ? " [...]" : "");
  return AsPlayer(player)->UpdateVariableMsg(msg);
}

QORRECEIVER_API int MediaPlayer_setCutLastPts(void* player, int64_t pts) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set cutlastpts: %lld\n", static_cast<long long>(pts));
  return AsPlayer(player)->setCutLastPts(pts);
}

QORRECEIVER_API int MediaPlayer_Stop(void* player) {
  ENTRY_LOG(player);
  if (!player) return 0;
  CQorBasePlayer* p = AsPlayer(player);
  int state = 0;
  p->GetCurrentState(&state);
  if (state == QOR_RECEIVE_STATE_STOPPED) {
    // A worker has ended the play; the receive thread may still be tearing
    // down, and Stop waits for it like for any other stop.
    TAMREL_LOG(TAMREL_LOG_WARNING, __func__, "MediaPlayer_Stop(): has stopped by itself, wait for its threads");
  }
  p->Stop();
  if (!StartDetachedThread("release_thread", ReleasePlayerProc, player)) {
    // No thread to spare: delete here unless we are on one of the player's
    // own threads, whose join would then wait for itself.
    if (CurrentWorkerArgument() != player) {
      ReleasePlayerProc(player);
    } else {
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "[%p]no release thread: player left undeleted", player);
    }
  }
  return 0;
}

QORRECEIVER_API int MediaPlayer_SetLiveMaxDelay(void* player, int ms) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set live max delay: %d", ms);
  return AsPlayer(player)->SetLiveMaxDelay(ms);
}

QORRECEIVER_API int MediaPlayer_GetFileDuration(void* player, int* ms) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  if (!ms) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return AsPlayer(player)->GetFileDuration(ms);
}

QORRECEIVER_API int MediaPlayer_GetCurrentPosition(void* player, int* ms) {
  REQUIRE_HANDLE(player);
  if (!ms) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return AsPlayer(player)->GetCurrentPosition(ms);
}

QORRECEIVER_API int MediaPlayer_GetCurrentDownloadPosition(void* player, int* value) {
  REQUIRE_HANDLE(player);
  if (!value) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return AsPlayer(player)->GetCurrentDownloadPosition(value);
}

QORRECEIVER_API int MediaPlayer_GetCurrentState(void* player, int* state) {
  REQUIRE_HANDLE(player);
  if (!state) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);
    return -1;
  }
  return AsPlayer(player)->GetCurrentState(state);
}

QORRECEIVER_API int MediaPlayer_Seek(void* player, int ms) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  AsPlayer(player)->Seek(ms);
  return 0;
}

QORRECEIVER_API int MediaPlayer_Pause(void* player) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user pause player");
  AsPlayer(player)->Pause();
  return 0;
}

QORRECEIVER_API int MediaPlayer_Resume(void* player) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user resume player");
  AsPlayer(player)->Resume();
  return 0;
}

QORRECEIVER_API int MediaPlayer_PushIOSHomeKey(void* player) {
  REQUIRE_HANDLE(player);
  ENTRY_LOG(player);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "ios push home key");
  return AsPlayer(player)->PushIOSHomeKey();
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
