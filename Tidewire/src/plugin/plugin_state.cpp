#include "plugin/plugin_state.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

#include "opengl/gl_functions.h"
#include "reader/library_hooks.h"
#include "receiver/decode_util.h"
#include "tamrel_logger.h"

namespace tidewire {
namespace {

// One release thread: joinable, so that the library's unload can wait until
// the thread has left the plug-in's code altogether (a detached thread that
// has done its work may still be returning through it).
struct ReleaseThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

// Where the last user of a shared receiver leaves it for the thread that
// destroys it.
struct ReceiverHandoff {
  std::mutex lock;  // guards unused
  std::condition_variable letGo;
  DecodeUtil* unused = nullptr;
};

struct HandOffWhenUnused {
  std::shared_ptr<ReceiverHandoff> handoff;
  void operator()(DecodeUtil* receiver) const {
    std::lock_guard<std::mutex> lock(handoff->lock);
    handoff->unused = receiver;
    handoff->letGo.notify_all();
  }
};

// Made when the library loads, in member order; destroyed in the reverse
// order when it unloads: first the release threads still running and a
// receiver still present, then the lock, then the list. Last of all, what
// the readers changed in FFmpeg and librtmp is put back, so that nothing in
// the process points into the unloaded code.
struct PluginGlobals {
  std::mutex textureListLock;  // guards texturesAwaitingDeletion
  std::vector<uint32_t> texturesAwaitingDeletion;
  std::mutex pluginLock;
  std::mutex slotLock;  // guards receiver
  std::shared_ptr<DecodeUtil> receiver;
  std::mutex releaseLock;  // guards releaseThreads
  std::list<ReleaseThread> releaseThreads;
  std::atomic<IUnityInterfaces*> interfaces{nullptr};
  std::atomic<IUnityGraphics*> graphics{nullptr};
  std::atomic<int> rendererCode{kUnityGfxRendererNull};

  ~PluginGlobals() {
    // A host is expected to let its release finish before unloading; one
    // still under way is waited for here (it is bounded: every wait of the
    // receiver's threads answers a stop at once).
    std::list<ReleaseThread> running;
    {
      std::lock_guard<std::mutex> lock(releaseLock);
      running.swap(releaseThreads);
    }
    for (ReleaseThread& t : running) t.thread.join();
    std::shared_ptr<DecodeUtil> left;
    {
      std::lock_guard<std::mutex> lock(slotLock);
      left.swap(receiver);
    }
    DestroyWhenUnused(std::move(left));
    PutBackLibraryHooks();
  }
};

PluginGlobals g_plugin;

}  // namespace

std::mutex& PluginLock() { return g_plugin.pluginLock; }

void ListTexturesForDeletion(const std::vector<uint32_t>& names) {
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(g_plugin.textureListLock);
  g_plugin.texturesAwaitingDeletion.insert(g_plugin.texturesAwaitingDeletion.end(), names.begin(), names.end());
}

std::vector<uint32_t> TexturesAwaitingDeletion() {
  std::lock_guard<std::mutex> lock(g_plugin.textureListLock);
  return g_plugin.texturesAwaitingDeletion;
}

void ForgetTexturesAwaitingDeletion() {
  std::lock_guard<std::mutex> lock(g_plugin.textureListLock);
  g_plugin.texturesAwaitingDeletion.clear();
}

void DrainTexturesAwaitingDeletion() {
  static const char kFunc[] = "DrainTexturesAwaitingDeletion";
  if (!Gl().DeleteTextures) return;
  std::vector<uint32_t> names;
  {
    std::lock_guard<std::mutex> lock(g_plugin.textureListLock);
    if (g_plugin.texturesAwaitingDeletion.empty()) return;
    names.swap(g_plugin.texturesAwaitingDeletion);
  }
  TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "glDeleteTextures() start");
  Gl().DeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "glDeleteTextures() over");
}

std::shared_ptr<DecodeUtil> ShareReceiver(std::unique_ptr<DecodeUtil> receiver) {
  return std::shared_ptr<DecodeUtil>(receiver.release(), HandOffWhenUnused{std::make_shared<ReceiverHandoff>()});
}

void DestroyWhenUnused(std::shared_ptr<DecodeUtil> receiver) {
  if (!receiver) return;
  const HandOffWhenUnused* handOff = std::get_deleter<HandOffWhenUnused>(receiver);
  if (!handOff) return;  // not made by ShareReceiver: the last user destroys it
  const std::shared_ptr<ReceiverHandoff> handoff = handOff->handoff;
  receiver.reset();
  DecodeUtil* unused = nullptr;
  {
    std::unique_lock<std::mutex> lock(handoff->lock);
    handoff->letGo.wait(lock, [&] { return handoff->unused != nullptr; });
    unused = handoff->unused;
  }
  delete unused;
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

bool StartReleaseThread(void (*work)()) {
  std::list<ReleaseThread> finished;
  bool started = true;
  {
    std::lock_guard<std::mutex> lock(g_plugin.releaseLock);
    for (auto it = g_plugin.releaseThreads.begin(); it != g_plugin.releaseThreads.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), g_plugin.releaseThreads, it);
      it = next;
    }
    ReleaseThread& record = g_plugin.releaseThreads.emplace_back();
    try {
      record.thread = std::thread([work, &record] {
        pthread_setname_np(pthread_self(), "tw-release");
        work();
        record.done.store(true);
      });
    } catch (const std::system_error&) {
      g_plugin.releaseThreads.pop_back();
      started = false;
    }
  }
  for (ReleaseThread& t : finished) t.thread.join();
  return started;
}

IUnityInterfaces* EngineInterfaces() { return g_plugin.interfaces.load(); }
IUnityGraphics* EngineGraphics() { return g_plugin.graphics.load(); }

void SetEngineInterfaces(IUnityInterfaces* interfaces, IUnityGraphics* graphics) {
  g_plugin.interfaces.store(interfaces);
  g_plugin.graphics.store(graphics);
}

int RendererCode() { return g_plugin.rendererCode.load(); }
void SetRendererCode(int code) { g_plugin.rendererCode.store(code); }

}  // namespace tidewire
