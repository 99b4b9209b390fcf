// The fourteen exports of libTidewire.so and the graphics-device handler.
#include <memory>
#include <mutex>

#include "Tidewire/tidewire.h"
#include "opengl/gl_functions.h"
#include "plugin/plugin_state.h"
#include "reader/ff_reader.h"
#include "reader/rtmp_reader.h"
#include "receiver/decode_util.h"
#include "tamrel_logger.h"

// GetState hands the receiver's values on as they are: the public names
// must stay the readers' and the receiver's own.
static_assert(kStateStopped == TIDEWIRE_STATE_ENDED && kStateConnecting == TIDEWIRE_STATE_CONNECTING &&
                  kStateReceiving == TIDEWIRE_STATE_RECEIVING,
              "receiver states");
static_assert(kErrorStreamEnd == TIDEWIRE_ERROR_STREAM_END && kErrorConnectionLost == TIDEWIRE_ERROR_CONNECTION_LOST &&
                  kRtmpConnectionLost == TIDEWIRE_ERROR_CONNECTION_LOST && kRtmpNotOpen == TIDEWIRE_ERROR_NOT_OPEN &&
                  kRtmpSetupUrlFailed == TIDEWIRE_ERROR_RTMP_SETUP_URL &&
                  kRtmpConnectFailed == TIDEWIRE_ERROR_RTMP_CONNECT &&
                  kRtmpConnectStreamFailed == TIDEWIRE_ERROR_RTMP_CONNECT_STREAM &&
                  kRtmpInterrupted == TIDEWIRE_ERROR_RTMP_INTERRUPTED &&
                  kRtmpReadTimedOut == TIDEWIRE_ERROR_RTMP_READ_TIMED_OUT && kFFReadEnd == TIDEWIRE_ERROR_INPUT_ENDED &&
                  kFFReadFailed == TIDEWIRE_ERROR_READ_FAILED && kFFReadDisplayChanged == TIDEWIRE_ERROR_DISPLAY_CHANGED,
              "receiver errors");

namespace {

using tidewire::CurrentReceiver;

// Serialises Init against Init, so that two script threads cannot both find
// the slot empty.
std::mutex g_initLock;

void OnGraphicsDeviceEvent(UnityGfxDeviceEventType eventType) {
  static const char kFunc[] = "OnGraphicsDeviceEvent";
  if (eventType == kUnityGfxDeviceEventInitialize) {
    IUnityGraphics* graphics = tidewire::EngineGraphics();
    int renderer = graphics && graphics->GetRenderer ? static_cast<int>(graphics->GetRenderer())
                                                     : static_cast<int>(kUnityGfxRendererNull);
    tidewire::SetRendererCode(renderer);
    // Texture work is always OpenGL, whatever the engine reports.
    if (!LoadGlFunctions()) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "OpenGL entry points missing");
    if (renderer == kUnityGfxRendererOpenGLCore || renderer == kUnityGfxRendererOpenGLES20 ||
        renderer == kUnityGfxRendererOpenGLES30) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "------CreateRenderAPI_OpenGLCoreES");
    } else if (renderer == kUnityGfxRendererMetal) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "------CreateRenderAPI_Metal");
    }
  } else if (eventType == kUnityGfxDeviceEventShutdown) {
    tidewire::SetRendererCode(kUnityGfxRendererNull);
  }
}

void OnRenderEvent(int eventId) {
  std::lock_guard<std::mutex> lock(tidewire::PluginLock());
  if (eventId != kUpdateTextureEvent) return;
  // Textures of destroyed decoders go at every update event, also when no
  // decoder (or no receiver) is left to do it.
  tidewire::DrainTexturesAwaitingDeletion();
  if (auto receiver = CurrentReceiver()) receiver->updateTexture();
}

// The release thread: empties the slot as soon as it holds the plug-in's
// lock (from then on Init succeeds, and a render event finds no receiver and
// returns at once), lets the lock go, waits until no export is still using
// the old receiver (they never block) and destroys it outside the lock, so
// the render thread never waits for the teardown's joins.
void ReleaseReceiver() {
  std::shared_ptr<DecodeUtil> receiver;
  {
    std::lock_guard<std::mutex> lock(tidewire::PluginLock());
    receiver = tidewire::TakeReceiver();
  }
  tidewire::DestroyWhenUnused(std::move(receiver));
}

}  // namespace

extern "C" {

TIDEWIRE_API void UnityPluginLoad(IUnityInterfaces* interfaces) {
  static const char kFunc[] = "UnityPluginLoad";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "UnityPluginLoad");
  if (!interfaces) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no interface registry");
    return;
  }
  IUnityGraphics* graphics = nullptr;
  if (interfaces->GetInterface) {
    graphics = reinterpret_cast<IUnityGraphics*>(interfaces->GetInterface(kIUnityGraphicsGuid));
  }
  tidewire::SetEngineInterfaces(interfaces, graphics);
  if (!graphics) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "the engine offers no graphics interface");
  } else if (graphics->RegisterDeviceEventCallback) {
    graphics->RegisterDeviceEventCallback(OnGraphicsDeviceEvent);
  }
  OnGraphicsDeviceEvent(kUnityGfxDeviceEventInitialize);
}

TIDEWIRE_API void UnityPluginUnload(void) {
  TAMREL_LOG(TAMREL_LOG_INFO, "UnityPluginUnload", "UnityPluginUnload");
  IUnityGraphics* graphics = tidewire::EngineGraphics();
  if (graphics && graphics->UnregisterDeviceEventCallback) graphics->UnregisterDeviceEventCallback(OnGraphicsDeviceEvent);
}

TIDEWIRE_API UnityRenderingEvent GetRenderEventFunc(void) { return OnRenderEvent; }

TIDEWIRE_API int Init(const char* url, int reserved, bool reservedFlag, StreamInfoCallback streamInfo,
                      TextureCallback texture, AudioConfigCallback audioConfig, WatermarkCallback watermark,
                      StitchDistanceCallback stitchDistance, PauseCallback pause, void* reservedPointer) {
  static const char kFunc[] = "Init";
  if (!url) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no url");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_initLock);
  if (CurrentReceiver()) return -1;
  std::shared_ptr<DecodeUtil> receiver;
  try {
    receiver = tidewire::ShareReceiver(
        std::make_unique<DecodeUtil>(url, streamInfo, texture, audioConfig, watermark, stitchDistance, pause));
  } catch (const std::exception& e) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "receiver not made: %s", e.what());
    return -1;
  }
  tidewire::PutReceiver(std::move(receiver));
  return 0;
}

TIDEWIRE_API void SetOnCommandCallback(OnCommandCallback callback) {
  if (auto receiver = CurrentReceiver()) receiver->mOnCommandCallback.store(callback);
}

TIDEWIRE_API void SetDiyDataCallback(DiyDataCallback callback) {
  if (auto receiver = CurrentReceiver()) receiver->mDiyDataCallback.store(callback);
}

TIDEWIRE_API void SetTextureIdFromUnity(int index, uint64_t textureY, uint64_t textureU, uint64_t textureV) {
  auto receiver = CurrentReceiver();
  if (!receiver) return;
  if (DecodeVideoBase* decoder = receiver->mDecodeVideoBase.at(index)) decoder->setTextureIds(textureY, textureU, textureV);
}

TIDEWIRE_API void CopyAudioData(float* buffer, int count, int channels) {
  // A null buffer is a request too: it throws away every queued value.
  if (count <= 0) return;
  // Not under the plug-in's lock: a render event uploading four large
  // sub-streams holds it for tens of milliseconds, longer than a host audio
  // period. The pull touches only the audio decoder and atomic clocks, and
  // the shared receiver stays alive for the call (a release waits for it).
  if (auto receiver = CurrentReceiver()) receiver->copyAudioData(buffer, count, channels);
}

TIDEWIRE_API void GetState(int* state, int* error) {
  if (state) *state = 0;
  if (error) *error = 0;
  auto receiver = CurrentReceiver();
  if (!receiver) return;
  if (state) *state = receiver->mState.load(std::memory_order_relaxed);
  const int taken = receiver->mError.exchange(0, std::memory_order_relaxed);
  if (error) *error = taken;
}

TIDEWIRE_API void GetDebugInfo(int* queueSize, int* framesShown, int* audioSamples) {
  if (queueSize) *queueSize = 0;
  auto receiver = CurrentReceiver();
  if (!receiver) return;
  if (DecodeVideoBase* decoder = receiver->mDecodeVideoBase.at(0)) {
    if (queueSize) *queueSize = decoder->getQueueSize();
    if (framesShown) *framesShown = receiver->mFramesShown.load(std::memory_order_relaxed);
  }
  if (DecodeAudioBase* audio = receiver->mDecodeAudioBase.load()) {
    if (audioSamples) *audioSamples = audio->getSampleCount();
  }
}

TIDEWIRE_API int GetCurrentStreamBitrate(void) {
  auto receiver = CurrentReceiver();
  return receiver ? static_cast<int>(static_cast<uint32_t>(receiver->mBitrate.load(std::memory_order_relaxed))) : 0;
}

TIDEWIRE_API int GetCurrentVideoCodeId(void) {
  auto receiver = CurrentReceiver();
  return receiver ? receiver->mVideoCodecId.load(std::memory_order_relaxed) : 0;
}

TIDEWIRE_API bool IsDecoding(void) {
  auto receiver = CurrentReceiver();
  if (!receiver) return false;
  bool all = true;
  const int count = receiver->mDecodeVideoBase.size();
  for (int i = 0; i < count; ++i) {
    DecodeVideoBase* decoder = receiver->mDecodeVideoBase.at(i);
    // Every flag is taken, also after one entry answered false.
    if (!decoder || !decoder->takeNewFrameFlag()) all = false;
  }
  return all;
}

TIDEWIRE_API void Release(void) {
  static const char kFunc[] = "Release";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Release() start");
  if (!tidewire::StartReleaseThread(ReleaseReceiver)) {
    // No thread to hand the teardown to: do it here (bounded, since every
    // wait of the receiver answers its stop at once).
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "release thread not started: releasing on the caller's thread");
    ReleaseReceiver();
  }
}

}  // extern "C"
