// Windows form: CreateThread, or the C runtime's _beginthreadex (which sets
// up the runtime's per-thread data first); both give a thread handle that
// Join waits on and closes.
#include "platform/native_thread.h"

#include <process.h>
#include <windows.h>

namespace qor_platform {
namespace {

// What the thread runs; owned by the thread once it started.
struct Launch {
  NativeThread::Procedure procedure;
  void* argument;
};

unsigned Run(void* raw) {
  const Launch launch = *static_cast<Launch*>(raw);
  delete static_cast<Launch*>(raw);
  return launch.procedure(launch.argument);
}

DWORD WINAPI RunCreateThread(LPVOID raw) { return Run(raw); }
unsigned __stdcall RunBeginThreadEx(void* raw) { return Run(raw); }

}  // namespace

NativeThread::~NativeThread() { Detach(); }

bool NativeThread::Start(Procedure procedure, void* argument, Starter starter) {
  Detach();
  auto* launch = new Launch{procedure, argument};
  HANDLE handle = nullptr;
  if (starter == Starter::kCreateThread) {
    handle = ::CreateThread(nullptr, 0, RunCreateThread, launch, 0, nullptr);
  } else {
    handle = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, RunBeginThreadEx, launch, 0, nullptr));
  }
  if (!handle) {
    delete launch;
    return false;
  }
  m_handle = handle;
  return true;
}

bool NativeThread::Joinable() const { return m_handle != nullptr; }

void NativeThread::Join() {
  if (!m_handle) return;
  ::WaitForSingleObject(m_handle, INFINITE);
  ::CloseHandle(m_handle);
  m_handle = nullptr;
}

void NativeThread::Detach() {
  if (!m_handle) return;
  ::CloseHandle(m_handle);
  m_handle = nullptr;
}

}  // namespace qor_platform
