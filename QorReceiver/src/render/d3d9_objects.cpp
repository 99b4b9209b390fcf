/*
 * Each renderer's Direct3D 9 objects are either released at once or parked in one process-wide
 * list, each tagged with the thread that draws with them, and that thread later drains only its
 * own entries. An atomic copy of the list's size lets the drain skip the lock when nothing waits.
 */
#include "render/d3d9_objects.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace {

struct Left {
  std::thread::id thread;
  IUnknown* object;
};
std::mutex g_leftLock;
std::vector<Left> g_left;       // guarded by g_leftLock
std::atomic<size_t> g_leftCount{0};  // its size, read without the lock

}  // namespace

void D3d9ObjectsOfThread::ReleaseOrLeaveFor(std::thread::id thread) {
  if (m_objects.empty()) return;
  if (thread == std::thread::id() || thread == std::this_thread::get_id()) {
    for (IUnknown* object : m_objects) object->Release();
  } else {
    std::lock_guard<std::mutex> lock(g_leftLock);
    for (IUnknown* object : m_objects) g_left.push_back({thread, object});
    g_leftCount = g_left.size();
  }
  m_objects.clear();
}

void ReleaseD3d9ObjectsOfThisThread() {
  // A check without the lock; a stale zero only puts the release off until this thread's next
  // call.
  if (g_leftCount.load() == 0) return;
  std::vector<IUnknown*> mine;
  {
    std::lock_guard<std::mutex> lock(g_leftLock);
    // The index advances only when nothing was erased, since erase moves the next entry into slot
    // i.
    for (size_t i = 0; i < g_left.size();) {
      if (g_left[i].thread == std::this_thread::get_id()) {
        mine.push_back(g_left[i].object);
        g_left.erase(g_left.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    g_leftCount = g_left.size();
  }
  // In the order they were left: surfaces before the device that made them.
  for (IUnknown* object : mine) object->Release();
}

size_t D3d9ObjectsWaiting() { return g_leftCount.load(); }
