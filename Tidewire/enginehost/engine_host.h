// A host of ours that plays the engine for libTidewire.so, for tests, the
// sample host and the benchmark: it loads the plug-in by path, hands it
// an interface registry with a graphics interface, and runs the threads the
// engine and the host's scripts would:
//   render thread  makes a real OpenGL core context (Mesa's headless EGL),
//                  calls UnityPluginLoad there, then the render-event
//                  function with kUpdateTextureEvent every 16 ms; or, for a
//                  host that draws with the textures itself (the sample
//                  host's viewer), none: the caller's thread is the render
//                  thread and issues one event per frame (RenderFrame)
//   audio thread   calls CopyAudioData every 21 ms and keeps what it got
//   script thread  runs the calls a test posts (Init, Release, getters)
// The three are named "host-render", "host-audio" and "host-script", so that
// a benchmark can tell the host's CPU time from the plug-in's.
// The plug-in's callbacks are plain function pointers, so the host records
// them in one process-wide recorder (HostCallbacks). One EngineHost at a time
// per process.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tidewire/tidewire.h"

namespace tidewire_host {

// The plug-in's exports, looked up by their plain names.
struct PluginExports {
  decltype(&::UnityPluginLoad) UnityPluginLoad = nullptr;
  decltype(&::UnityPluginUnload) UnityPluginUnload = nullptr;
  decltype(&::GetRenderEventFunc) GetRenderEventFunc = nullptr;
  decltype(&::Init) Init = nullptr;
  decltype(&::SetOnCommandCallback) SetOnCommandCallback = nullptr;
  decltype(&::SetDiyDataCallback) SetDiyDataCallback = nullptr;
  decltype(&::SetTextureIdFromUnity) SetTextureIdFromUnity = nullptr;
  decltype(&::CopyAudioData) CopyAudioData = nullptr;
  decltype(&::GetState) GetState = nullptr;
  decltype(&::GetDebugInfo) GetDebugInfo = nullptr;
  decltype(&::GetCurrentStreamBitrate) GetCurrentStreamBitrate = nullptr;
  decltype(&::GetCurrentVideoCodeId) GetCurrentVideoCodeId = nullptr;
  decltype(&::IsDecoding) IsDecoding = nullptr;
  decltype(&::Release) Release = nullptr;
};

// The plug-in loaded by `path` (platform/dynamic_library.h) and the fourteen lookups; null
// handle and the reason in *error when the library or an export is missing.
void* LoadPlugin(const std::string& path, PluginExports* exports, std::string* error);

// Everything the plug-in told the host through its callbacks.
struct TextureReport {
  int index, width, height, reserved;
  uint64_t y, u, v;
};
struct StreamInfoReport {
  std::vector<uint8_t> data;
  bool nullData;
  int decoderCount, width, height;
};
struct CallbackRecord {
  std::vector<StreamInfoReport> streamInfo;
  std::vector<TextureReport> textures;
  std::vector<std::pair<int, int>> audioConfig;  // (rate, channels)
  std::vector<std::vector<uint8_t>> watermarks;
  std::vector<float> stitchDistances;
  std::vector<bool> pauses;
  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::vector<uint8_t>> diyData;
};

// The process-wide recorder behind the callback pointers below.
class HostCallbacks {
 public:
  static void Clear();
  static CallbackRecord Snapshot();
  static StreamInfoCallback StreamInfo();
  static TextureCallback Texture();
  static AudioConfigCallback AudioConfig();
  static WatermarkCallback Watermark();
  static StitchDistanceCallback StitchDistance();
  static PauseCallback Pause();
  static OnCommandCallback Command();
  static DiyDataCallback DiyData();
};

struct EngineHostOptions {
  std::string pluginPath;            // libTidewire.so
  int renderPeriodMs = 16;
  int audioPeriodMs = 21;
  int audioValuesPerPull = 2048;     // 1024 stereo sample frames
  int audioChannels = 2;
  size_t audioKeepValues = 48000 * 2 * 10;  // the newest values the audio thread keeps
  UnityGfxRenderer renderer = kUnityGfxRendererOpenGLCore;
  bool makeGlContext = true;         // false: the render thread runs without a context
  bool renderThread = true;          // false: no render thread; the caller calls RenderFrame
  bool registryOffersGraphics = true;
};

class EngineHost {
 public:
  EngineHost();
  ~EngineHost();  // Stop()
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Loads the plug-in, starts the render thread (context, UnityPluginLoad),
  // the audio thread and the script thread. False with the reason.
  bool Start(const EngineHostOptions& options, std::string* error = nullptr);
  // Stops the audio thread, then UnityPluginUnload on the render thread and
  // the render thread, then the script thread. The library stays loaded
  // (Unload closes it).
  void Stop();
  // dlclose of the plug-in (after Stop): its process-wide objects go.
  void Unload();

  const PluginExports& Exports() const { return m_exports; }

  // Runs `job` on the script thread and returns its result (on the caller's
  // thread once the host has stopped).
  template <typename F>
  auto Script(F job) -> decltype(job()) {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = task->get_future();
    if (!Post([task] { (*task)(); })) (*task)();
    return result.get();
  }
  // Runs `job` on the render thread between two render events, with the
  // context current (to create or read textures).
  void OnRenderThread(std::function<void()> job);
  // Without a render thread of the host's own (renderThread false), the
  // calling thread plays the engine's render thread with its own OpenGL
  // context current: the first call hands the plug-in the interfaces
  // (UnityPluginLoad), every call issues one render event with
  // kUpdateTextureEvent. Stop, on the same thread, then calls
  // UnityPluginUnload.
  void RenderFrame();
  // Turns the render events and audio pulls on or off (both on at Start).
  void SetRendering(bool on) { m_rendering.store(on); }
  void SetAudioPulls(bool on) { m_pulling.store(on); }

  // Counters: render events issued, audio pulls, pulls that got data.
  int64_t RenderEvents() const { return m_renderEvents.load(); }
  int64_t AudioPulls() const { return m_audioPulls.load(); }
  int64_t AudioPullsFilled() const { return m_audioPullsFilled.load(); }
  // The newest audio values the plug-in handed over.
  std::vector<float> AudioCaptured() const;
  // When each render event began (steady clock) and how long it took (ms),
  // the newest few thousand; cleared on request (benchmarks time the render
  // thread around a release).
  struct EventTiming {
    std::chrono::steady_clock::time_point start;
    double ms;
  };
  std::vector<EventTiming> EventTimings() const;
  void ClearEventTimings();
  // Device events the plug-in registered for (the host sends them).
  bool DeviceCallbackRegistered() const;
  void SendDeviceEvent(UnityGfxDeviceEventType type);
  std::string GlRenderer() const { return m_glRenderer; }

 private:
  bool Post(std::function<void()> job);
  void RenderLoop(std::promise<std::string> ready);
  void IssueRenderEvent(UnityRenderingEvent renderEvent);
  void AudioLoop();
  void ScriptLoop();

  EngineHostOptions m_options;
  void* m_library = nullptr;
  PluginExports m_exports;
  std::string m_glRenderer;

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_rendering{true};
  std::atomic<bool> m_pulling{true};
  std::atomic<int64_t> m_renderEvents{0};
  std::atomic<int64_t> m_audioPulls{0};
  std::atomic<int64_t> m_audioPullsFilled{0};

  std::thread m_render;
  // The caller's render thread (renderThread false): whether it has loaded
  // the plug-in, and the event function. Touched by that thread only.
  bool m_callerLoaded = false;
  UnityRenderingEvent m_callerRenderEvent = nullptr;
  std::thread m_audio;
  std::thread m_script;

  std::mutex m_jobLock;  // guards m_renderJobs, m_scriptJobs, m_scriptStop
  std::condition_variable m_scriptWake;
  std::deque<std::function<void()>> m_renderJobs;
  std::deque<std::function<void()>> m_scriptJobs;
  bool m_scriptStop = false;

  mutable std::mutex m_audioLock;  // guards m_captured
  std::deque<float> m_captured;

  mutable std::mutex m_eventLock;  // guards m_eventTimings
  std::deque<EventTiming> m_eventTimings;
};

}  // namespace tidewire_host
