/*
 * Sleeps relatively with nanosleep or until an absolute CLOCK_MONOTONIC deadline, resuming after
 * signal interruptions.
 */
#include "platform/sleep.h"

#include <time.h>

#include <cerrno>

namespace qor_platform {

void SleepUs(int64_t us) {
  if (us <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  // On EINTR nanosleep has written the time left into ts, so only the remainder is slept; 1500000
  // us starts as 1 s and 500000000 ns.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SleepMs(unsigned ms) { SleepUs(static_cast<int64_t>(ms) * 1000); }

int64_t MonotonicUs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SleepUntilUs(int64_t deadlineUs) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(deadlineUs / 1000000);
  ts.tv_nsec = static_cast<long>((deadlineUs % 1000000) * 1000);
  if (deadlineUs <= MonotonicUs()) return;
  // clock_nanosleep returns the error rather than setting errno; with an absolute deadline a retry
  // never oversleeps.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace qor_platform
