#include "plugin/plugin_state.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin/gl_functions.h"
#include "receiver/decode_util.h"
#include "tw_log.h"

namespace tidewire {
namespace {

constexpr auto kUnloadReleaseWait = std::chrono::seconds(10);

// Made when the library loads, in member order; destroyed in the reverse
// order when it unloads: first a receiver still present, then the lock, then
// the list.
struct PluginGlobals {
  std::vector<uint32_t> texturesAwaitingDeletion;  // plug-in lock
  std::mutex pluginLock;
  std::mutex slotLock;                  // guards receiver
  std::shared_ptr<DecodeUtil> receiver;
  std::atomic<int> releaseThreads{0};
  std::atomic<IUnityInterfaces*> interfaces{nullptr};
  std::atomic<IUnityGraphics*> graphics{nullptr};
  std::atomic<int> rendererCode{kUnityGfxRendererNull};

  ~PluginGlobals() {
    // A host is expected to let its release finish before unloading; a
    // release thread still running would outlive the code it runs.
    const auto until = std::chrono::steady_clock::now() + kUnloadReleaseWait;
    while (releaseThreads.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::shared_ptr<DecodeUtil> left;
    {
      std::lock_guard<std::mutex> lock(slotLock);
      left.swap(receiver);
    }
    if (left) {
      std::lock_guard<std::mutex> lock(pluginLock);
      left.reset();
    }
  }
};

PluginGlobals g_plugin;

}  // namespace

std::mutex& PluginLock() { return g_plugin.pluginLock; }

std::vector<uint32_t>& TexturesAwaitingDeletion() { return g_plugin.texturesAwaitingDeletion; }

void DrainTexturesAwaitingDeletion() {
  static const char kFunc[] = "DrainTexturesAwaitingDeletion";
  std::vector<uint32_t>& list = g_plugin.texturesAwaitingDeletion;
  if (list.empty() || !Gl().DeleteTextures) return;
  TW_LOG(TAMREL_LOG_DEBUG, kFunc, "glDeleteTextures() start");
  Gl().DeleteTextures(static_cast<GLsizei>(list.size()), list.data());
  list.clear();
  TW_LOG(TAMREL_LOG_DEBUG, kFunc, "glDeleteTextures() over");
}

std::shared_ptr<DecodeUtil> CurrentReceiver() {
  std::lock_guard<std::mutex> lock(g_plugin.slotLock);
  return g_plugin.receiver;
}

bool PutReceiver(std::shared_ptr<DecodeUtil> receiver) {
  std::lock_guard<std::mutex> lock(g_plugin.slotLock);
  if (g_plugin.receiver) return false;
  g_plugin.receiver = std::move(receiver);
  return true;
}

std::shared_ptr<DecodeUtil> TakeReceiver() {
  std::lock_guard<std::mutex> lock(g_plugin.slotLock);
  return std::move(g_plugin.receiver);
}

void ReleaseThreadStarted() { g_plugin.releaseThreads.fetch_add(1); }
void ReleaseThreadEnded() { g_plugin.releaseThreads.fetch_sub(1); }

IUnityInterfaces* EngineInterfaces() { return g_plugin.interfaces.load(); }
IUnityGraphics* EngineGraphics() { return g_plugin.graphics.load(); }

void SetEngineInterfaces(IUnityInterfaces* interfaces, IUnityGraphics* graphics) {
  g_plugin.interfaces.store(interfaces);
  g_plugin.graphics.store(graphics);
}

int RendererCode() { return g_plugin.rendererCode.load(); }
void SetRendererCode(int code) { g_plugin.rendererCode.store(code); }

}  // namespace tidewire
