// A mutex that can carry a system-wide name (qordecode's two decoder locks,
// "mutex_dec_bs_<id>" and "mutex_dec_yuv_bs_<id>"). On Windows a named mutex
// is a kernel object: every handle made with the same name, in this process
// or another, locks the same one. On Linux the name is only recorded: each
// object is a mutex of its own.
//
// Usable with std::lock_guard (lock, unlock). A Windows mutex is owned by a
// thread and may be taken again by its owner; callers never rely on that.
#pragma once
#include <string>
#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace qor_platform {

class NamedMutex {
 public:
  NamedMutex();  // unnamed until Name()
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Puts the system's mutex of that name (created unowned when it does not
  // exist yet) in the place of this one. Only while nobody holds or waits
  // for this mutex. False, keeping the unnamed mutex, when the system
  // refuses the name (another kind of object holds it).
  bool Name(const std::string& name);
  const std::string& name() const { return m_name; }

  void lock();
  void unlock();

 private:
  std::string m_name;
#ifdef _WIN32
  void* m_handle = nullptr;  // HANDLE of CreateMutexA
#else
  std::mutex m_mutex;
#endif
};

// An auto-reset wake-up for a 1 ms poll: WaitFor returns when `ready` holds,
// when Set was called since the last wake-up, or after `ms`. Only shortens
// polls that would look again anyway, so a wake-up that goes to another
// waiter costs at most one poll period. Windows: an event (CreateEventA);
// Linux: a condition variable.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Set();
  template <class Ready>
  void WaitFor(unsigned ms, Ready&& ready) {
    if (ready()) return;
    Wait(ms);
  }

 private:
  void Wait(unsigned ms);
#ifdef _WIN32
  void* m_handle = nullptr;  // HANDLE of CreateEventA
#else
  std::mutex m_lock;  // guards m_set
  std::condition_variable m_condition;
  bool m_set = false;
#endif
};

}  // namespace qor_platform
