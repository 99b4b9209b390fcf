// A recursive lock with the system's own form of it: a critical section on
// Windows (InitializeCriticalSection when the object is made,
// DeleteCriticalSection when it goes), std::recursive_mutex on Linux. Its
// owner may take it again. Usable with std::lock_guard and std::unique_lock.
#pragma once
#ifndef _WIN32
#include <mutex>
#endif

namespace qor_platform {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
#ifdef _WIN32
  // A CRITICAL_SECTION (40 bytes on x64), kept opaque so that this header
  // does not bring in <windows.h>.
  alignas(8) unsigned char m_section[40];
#else
  std::recursive_mutex m_mutex;
#endif
};

}  // namespace qor_platform
