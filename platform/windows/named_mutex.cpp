// Windows form: kernel mutexes (named ones shared by every process that
// opens the name) and an auto-reset event.
#include "platform/named_mutex.h"

#include <windows.h>

namespace qor_platform {

NamedMutex::NamedMutex() : m_handle(::CreateMutexA(nullptr, FALSE, nullptr)) {}

NamedMutex::~NamedMutex() {
  if (m_handle) ::CloseHandle(m_handle);
}

bool NamedMutex::Name(const std::string& name) {
  HANDLE named = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (!named) return false;
  if (m_handle) ::CloseHandle(m_handle);
  m_handle = named;
  m_name = name;
  return true;
}

void NamedMutex::lock() {
  // WAIT_ABANDONED: the owner (a thread of another process, perhaps) ended
  // without letting go; the mutex is ours now all the same.
  ::WaitForSingleObject(m_handle, INFINITE);
}

void NamedMutex::unlock() { ::ReleaseMutex(m_handle); }

WakeEvent::WakeEvent() : m_handle(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

WakeEvent::~WakeEvent() {
  if (m_handle) ::CloseHandle(m_handle);
}

void WakeEvent::Set() {
  if (m_handle) ::SetEvent(m_handle);
}

void WakeEvent::Wait(unsigned ms) {
  if (m_handle) ::WaitForSingleObject(m_handle, ms);
  else ::Sleep(ms);
}

}  // namespace qor_platform
