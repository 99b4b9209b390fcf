/*
 * Plays the engine's side for a native rendering plug-in: loads the library and resolves its
 * exports, offers a graphics interface through a process-wide registry, records the plug-in's
 * callbacks, and drives it from its own threads. Start sets the registry, then runs a script
 * thread for posted jobs, an optional render thread that loads the plug-in and issues the update
 * event at a fixed period, and an audio thread pulling samples. Without a render thread the caller
 * drives rendering through RenderFrame.
 */
#include "engine_host.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/dynamic_library.h"
#include "platform/headless_gl.h"

namespace tidewire_host {
namespace {

constexpr size_t kKeptEventTimings = 4096;

// The engine's side of the plug-in interface. One host per process: the
// registry is a set of plain C functions.
std::mutex g_engineLock;  // guards the four values below
// Each callback appears at most once; SendDeviceEvent calls them in registration order.
std::vector<IUnityGraphicsDeviceEventCallback> g_deviceCallbacks;
UnityGfxRenderer g_renderer = kUnityGfxRendererOpenGLCore;
bool g_offerGraphics = true;
int g_nextEventId = 0x10000;

UnityGfxRenderer EngineGetRenderer() {
  std::lock_guard<std::mutex> lock(g_engineLock);
  return g_renderer;
}

void EngineRegister(IUnityGraphicsDeviceEventCallback callback) {
  std::lock_guard<std::mutex> lock(g_engineLock);
  if (callback && std::find(g_deviceCallbacks.begin(), g_deviceCallbacks.end(), callback) == g_deviceCallbacks.end()) {
    g_deviceCallbacks.push_back(callback);
  }
}

void EngineUnregister(IUnityGraphicsDeviceEventCallback callback) {
  std::lock_guard<std::mutex> lock(g_engineLock);
  g_deviceCallbacks.erase(std::remove(g_deviceCallbacks.begin(), g_deviceCallbacks.end(), callback),
                          g_deviceCallbacks.end());
}

// Returns the first id of the range; a zero or negative count reserves nothing and returns the
// next free id, e.g. two calls of 3 from the start return 0x10000 and 0x10003.
int EngineReserveEventIds(int count) {
  std::lock_guard<std::mutex> lock(g_engineLock);
  int first = g_nextEventId;
  g_nextEventId += count > 0 ? count : 0;
  return first;
}

IUnityGraphics g_graphics = {EngineGetRenderer, EngineRegister, EngineUnregister, EngineReserveEventIds};

IUnityInterface* EngineGetInterface(UnityInterfaceGUID guid) {
  std::lock_guard<std::mutex> lock(g_engineLock);
  // The graphics interface is found only while the registry offers it and both halves of the GUID
  // match; every other request gets null.
  if (g_offerGraphics && guid.high == kIUnityGraphicsGuid.high && guid.low == kIUnityGraphicsGuid.low) {
    return reinterpret_cast<IUnityInterface*>(&g_graphics);
  }
  return nullptr;
}

IUnityInterfaces g_interfaces = {EngineGetInterface};

// The callback recorder.
std::mutex g_recordLock;  // guards g_record
CallbackRecord g_record;

// Null data or a non-positive size gives an empty copy.
std::vector<uint8_t> Copy(const uint8_t* data, int size) {
  return data && size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

void OnStreamInfo(const uint8_t* data, int size, int decoders, int width, int height) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  // The null flag keeps a null pointer apart from empty data, since both copy to an empty vector.
  g_record.streamInfo.push_back({Copy(data, size), data == nullptr, decoders, width, height});
}
void OnTexture(int index, int width, int height, int reserved, uint64_t y, uint64_t u, uint64_t v) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.textures.push_back({index, width, height, reserved, y, u, v});
}
void OnAudioConfig(int rate, int channels) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.audioConfig.emplace_back(rate, channels);
}
void OnWatermark(const uint8_t* data, int size) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.watermarks.push_back(Copy(data, size));
}
void OnStitchDistance(float distance) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.stitchDistances.push_back(distance);
}
void OnPause(bool paused) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.pauses.push_back(paused);
}
void OnCommand(const uint8_t* data, int size) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.commands.push_back(Copy(data, size));
}
void OnDiyData(const uint8_t* data, int size) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record.diyData.push_back(Copy(data, size));
}

template <typename Fn>
bool Lookup(void* library, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(qor_platform::FindSymbol(library, name));
  // Each missing name is appended comma-separated, so one error lists them all.
  if (!*slot) *missing += std::string(missing->empty() ? "" : ", ") + name;
  return *slot != nullptr;
}

}  // namespace

// Looks up all fourteen exports even after one fails; the library handle is returned only when all
// are found, otherwise it is closed and null comes back with the list of missing names.
void* LoadPlugin(const std::string& path, PluginExports* e, std::string* error) {
  void* library = qor_platform::LoadDynamicLibrary(path, error);
  if (!library) return nullptr;
  std::string missing;
  Lookup(library, "UnityPluginLoad", &e->UnityPluginLoad, &missing);
  Lookup(library, "UnityPluginUnload", &e->UnityPluginUnload, &missing);
  Lookup(library, "GetRenderEventFunc", &e->GetRenderEventFunc, &missing);
  Lookup(library, "Init", &e->Init, &missing);
  Lookup(library, "SetOnCommandCallback", &e->SetOnCommandCallback, &missing);
  Lookup(library, "SetDiyDataCallback", &e->SetDiyDataCallback, &missing);
  Lookup(library, "SetTextureIdFromUnity", &e->SetTextureIdFromUnity, &missing);
  Lookup(library, "CopyAudioData", &e->CopyAudioData, &missing);
  Lookup(library, "GetState", &e->GetState, &missing);
  Lookup(library, "GetDebugInfo", &e->GetDebugInfo, &missing);
  Lookup(library, "GetCurrentStreamBitrate", &e->GetCurrentStreamBitrate, &missing);
  Lookup(library, "GetCurrentVideoCodeId", &e->GetCurrentVideoCodeId, &missing);
  Lookup(library, "IsDecoding", &e->IsDecoding, &missing);
  Lookup(library, "Release", &e->Release, &missing);
  if (!missing.empty()) {
    if (error) *error = "missing exports: " + missing;
    qor_platform::CloseDynamicLibrary(library);
    return nullptr;
  }
  return library;
}

void HostCallbacks::Clear() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_record = CallbackRecord();
}

CallbackRecord HostCallbacks::Snapshot() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  return g_record;
}

StreamInfoCallback HostCallbacks::StreamInfo() { return OnStreamInfo; }
TextureCallback HostCallbacks::Texture() { return OnTexture; }
AudioConfigCallback HostCallbacks::AudioConfig() { return OnAudioConfig; }
WatermarkCallback HostCallbacks::Watermark() { return OnWatermark; }
StitchDistanceCallback HostCallbacks::StitchDistance() { return OnStitchDistance; }
PauseCallback HostCallbacks::Pause() { return OnPause; }
OnCommandCallback HostCallbacks::Command() { return OnCommand; }
DiyDataCallback HostCallbacks::DiyData() { return OnDiyData; }

EngineHost::EngineHost() = default;

EngineHost::~EngineHost() { Stop(); }

// Stops any previous run first, and keeps an already loaded library across restarts, loading only
// when none is held.
bool EngineHost::Start(const EngineHostOptions& options, std::string* error) {
  Stop();
  m_options = options;
  std::string reason;
  if (!m_library) m_library = LoadPlugin(options.pluginPath, &m_exports, &reason);
  if (!m_library) {
    if (error) *error = reason;
    return false;
  }
  {
    // The registry is process-wide, so the last Start's renderer and offer apply to every host.
    std::lock_guard<std::mutex> lock(g_engineLock);
    g_renderer = options.renderer;
    g_offerGraphics = options.registryOffersGraphics;
  }
  m_stop = false;
  {
    std::lock_guard<std::mutex> lock(m_jobLock);
    m_scriptStop = false;
  }
  m_script = std::thread(&EngineHost::ScriptLoop, this);
  if (options.renderThread) {
    std::promise<std::string> ready;
    std::future<std::string> readyResult = ready.get_future();
    m_render = std::thread(&EngineHost::RenderLoop, this, std::move(ready));
    // Blocks until the render thread has made its context and loaded the plug-in, or reported why
    // it could not; a failure stops everything started so far.
    reason = readyResult.get();
    if (!reason.empty()) {
      if (error) *error = reason;
      Stop();
      return false;
    }
  }
  m_audio = std::thread(&EngineHost::AudioLoop, this);
  return true;
}

void EngineHost::Stop() {
  // Audio and render threads are joined first, so the render thread's unload happens before the
  // script thread, which may still be running posted jobs, is stopped.
  m_stop = true;
  if (m_audio.joinable()) m_audio.join();
  if (m_render.joinable()) m_render.join();
  // A plug-in loaded by RenderFrame is unloaded here, on the thread calling Stop.
  if (m_callerLoaded) {
    m_exports.UnityPluginUnload();
    m_callerLoaded = false;
    m_callerRenderEvent = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m_jobLock);
    // Set under the job lock so a ScriptLoop between its check and its wait cannot miss the
    // wake-up.
    m_scriptStop = true;
  }
  m_scriptWake.notify_all();
  if (m_script.joinable()) m_script.join();
}

void EngineHost::Unload() {
  Stop();
  if (m_library) qor_platform::CloseDynamicLibrary(m_library);
  m_library = nullptr;
  m_exports = PluginExports();
}

bool EngineHost::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_jobLock);
    // Refused once Stop has begun or while no script thread exists.
    if (m_scriptStop || !m_script.joinable()) return false;
    m_scriptJobs.push_back(std::move(job));
  }
  m_scriptWake.notify_all();
  return true;
}

void EngineHost::ScriptLoop() {
  pthread_setname_np(pthread_self(), "host-script");
  std::unique_lock<std::mutex> lock(m_jobLock);
  while (true) {
    m_scriptWake.wait(lock, [this] { return m_scriptStop || !m_scriptJobs.empty(); });
    // Woken with jobs left after Stop, the loop still runs them all; it returns only when the
    // queue is empty.
    if (m_scriptJobs.empty()) return;
    auto job = std::move(m_scriptJobs.front());
    m_scriptJobs.pop_front();
    // The lock is released while a job runs so the job itself, or other threads, can Post more.
    lock.unlock();
    job();
    lock.lock();
  }
}

void EngineHost::OnRenderThread(std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(m_jobLock);
    // Returns at once when there is no render thread or it has stopped; otherwise blocks until
    // that thread has run the job.
    if (!m_render.joinable() || m_stop.load()) return;
    // The promise is held by shared pointer so the queued lambda stays copyable, as std::function
    // requires.
    m_renderJobs.push_back([job = std::move(job), done] {
      job();
      done->set_value();
    });
  }
  finished.wait();
}

bool EngineHost::DeviceCallbackRegistered() const {
  std::lock_guard<std::mutex> lock(g_engineLock);
  return !g_deviceCallbacks.empty();
}

void EngineHost::SendDeviceEvent(UnityGfxDeviceEventType type) {
  OnRenderThread([type] {
    // The list is copied and the lock released before calling, so a callback that registers or
    // unregisters does not deadlock on g_engineLock.
    std::vector<IUnityGraphicsDeviceEventCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(g_engineLock);
      callbacks = g_deviceCallbacks;
    }
    for (auto callback : callbacks) callback(type);
  });
}

// Creates an OpenGL 3.3 core context when asked, then loads the plug-in and takes its render-event
// function on this thread before reporting through the promise; an empty string means ready.
void EngineHost::RenderLoop(std::promise<std::string> ready) {
  pthread_setname_np(pthread_self(), "host-render");
  std::unique_ptr<qor_platform::HeadlessGl> gl;
  if (m_options.makeGlContext) {
    std::string error;
    gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &error);
    if (!gl) {
      ready.set_value("no OpenGL context: " + error);
      return;
    }
    m_glRenderer = gl->Renderer();
  }
  m_exports.UnityPluginLoad(&g_interfaces);
  UnityRenderingEvent renderEvent = m_exports.GetRenderEventFunc();
  ready.set_value("");
  const auto period = std::chrono::milliseconds(m_options.renderPeriodMs);
  auto next = std::chrono::steady_clock::now();
  auto runJobs = [this] {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> lock(m_jobLock);
      jobs.swap(m_renderJobs);
    }
    for (auto& job : jobs) job();
  };
  // Each pass runs the queued jobs and, while rendering is on, issues one update event.
  while (!m_stop.load()) {
    runJobs();
    if (m_rendering.load() && renderEvent) IssueRenderEvent(renderEvent);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // A late pass resets the schedule to now instead of catching up: after a 40 ms event with a 16
    // ms period, one pass follows at once rather than two back to back.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  // The plug-in is unloaded on the thread that loaded it.
  m_exports.UnityPluginUnload();
  {
    // Waiters posted after the loop ended still get an answer.
    std::lock_guard<std::mutex> lock(m_jobLock);
    // Setting m_stop under the job lock and then running the queue once more answers every
    // OnRenderThread caller that queued before it could see the flag.
    m_stop = true;
  }
  runJobs();
}

void EngineHost::IssueRenderEvent(UnityRenderingEvent renderEvent) {
  const auto before = std::chrono::steady_clock::now();
  renderEvent(kUpdateTextureEvent);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  m_renderEvents.fetch_add(1);
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_eventTimings.push_back({before, ms});
  // Only the newest kKeptEventTimings entries are kept, dropping the oldest.
  if (m_eventTimings.size() > kKeptEventTimings) m_eventTimings.pop_front();
}

// Caller-driven mode: does nothing when a render thread exists or no library is loaded; the first
// call loads the plug-in on the calling thread.
void EngineHost::RenderFrame() {
  if (m_options.renderThread || !m_library) return;
  if (!m_callerLoaded) {
    m_exports.UnityPluginLoad(&g_interfaces);
    m_callerRenderEvent = m_exports.GetRenderEventFunc();
    m_callerLoaded = true;
  }
  if (m_rendering.load() && m_callerRenderEvent) IssueRenderEvent(m_callerRenderEvent);
}

void EngineHost::AudioLoop() {
  pthread_setname_np(pthread_self(), "host-audio");
  const int count = m_options.audioValuesPerPull;
  std::vector<float> buffer(static_cast<size_t>(count));
  const auto period = std::chrono::milliseconds(m_options.audioPeriodMs);
  auto next = std::chrono::steady_clock::now();
  while (!m_stop.load()) {
    if (m_pulling.load()) {
      // Prefilling with NaN shows whether the plug-in wrote anything: a pull counts as filled only
      // if some value is no longer NaN, and only filled pulls are captured.
      std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
      m_exports.CopyAudioData(buffer.data(), count, m_options.audioChannels);
      m_audioPulls.fetch_add(1);
      if (std::any_of(buffer.begin(), buffer.end(), [](float v) { return !std::isnan(v); })) {
        m_audioPullsFilled.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_captured.insert(m_captured.end(), buffer.begin(), buffer.end());
        while (m_captured.size() > m_options.audioKeepValues) m_captured.pop_front();
      }
    }
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

std::vector<EngineHost::EventTiming> EngineHost::EventTimings() const {
  std::lock_guard<std::mutex> lock(m_eventLock);
  return std::vector<EventTiming>(m_eventTimings.begin(), m_eventTimings.end());
}

void EngineHost::ClearEventTimings() {
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_eventTimings.clear();
}

std::vector<float> EngineHost::AudioCaptured() const {
  std::lock_guard<std::mutex> lock(m_audioLock);
  return std::vector<float>(m_captured.begin(), m_captured.end());
}

}  // namespace tidewire_host
