// Threads started with the system's own call, for the libraries whose
// threads the Windows host sees as the system's (qordecode's decode thread
// through CreateThread, the player core's workers through _beginthreadex).
// On Linux both starters are the same pthread.
#pragma once
#ifndef _WIN32
#include <thread>
#endif

namespace qor_platform {

class NativeThread {
 public:
  using Procedure = unsigned (*)(void* argument);
  enum class Starter {
    kCreateThread,   // Windows CreateThread
    kBeginThreadEx,  // the C runtime's _beginthreadex
  };

  NativeThread() = default;
  ~NativeThread();  // a thread still running is detached, never joined here
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Starts procedure(argument) with the default stack size. False when the
  // system refused (nothing runs then).
  bool Start(Procedure procedure, void* argument, Starter starter);
  bool Joinable() const;
  // Waits without a time limit for the thread to end and lets its handle go.
  // Never from the thread itself.
  void Join();
  // Lets the thread run on its own; it frees what it holds when it ends.
  void Detach();

 private:
#ifdef _WIN32
  void* m_handle = nullptr;  // HANDLE
#else
  std::thread m_thread;
#endif
};

}  // namespace qor_platform
