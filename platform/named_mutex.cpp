// Linux form: a process-private mutex per object, and a condition variable.
#include "platform/named_mutex.h"

#include <chrono>

namespace qor_platform {

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

// On Linux the name is only recorded, so this never fails and the object keeps its own
// process-private mutex.
bool NamedMutex::Name(const std::string& name) {
  m_name = name;
  return true;
}

void NamedMutex::lock() { m_mutex.lock(); }
void NamedMutex::unlock() { m_mutex.unlock(); }

WakeEvent::WakeEvent() = default;
WakeEvent::~WakeEvent() = default;

void WakeEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_set = true;
  }
  // Notifying after the lock is released lets a woken waiter take m_lock at once.
  m_condition.notify_all();
}

void WakeEvent::Wait(unsigned ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_condition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_set; });
  // Cleared whether the wait ended by Set or by time-out, so the event resets itself after each
  // wake-up.
  m_set = false;
}

}  // namespace qor_platform
