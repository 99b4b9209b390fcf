// Writes to a socket whose peer has gone raise SIGPIPE on Linux, and a
// library that sends without MSG_NOSIGNAL (librtmp) would end the host's
// process with it. While a guard lives, SIGPIPE is blocked on the calling
// thread; a SIGPIPE raised meanwhile is taken off again before the thread's
// signal mask is restored, so the host never sees it.
//
// Windows has no SIGPIPE (a send to a closed socket fails with an error), so
// there the guard does nothing.
#pragma once

#ifdef _WIN32
namespace qor_platform {

class SigpipeGuard {
 public:
  // User-provided, so that a guard held for its scope is not "unused".
  SigpipeGuard() {}
  ~SigpipeGuard() {}
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
};

}  // namespace qor_platform
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace qor_platform {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
  }
  ~SigpipeGuard() {
    if (!m_wasPending) {
      timespec zero{0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_wasPending = false;
};

}  // namespace qor_platform
#endif
