/*
 * Millisecond sleeps and a microsecond clock from the performance counter, combined into a sleep
 * until a deadline.
 */
#include "platform/sleep.h"

#include <windows.h>

namespace qor_platform {
namespace {

int64_t CounterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace

void SleepMs(unsigned ms) { ::Sleep(ms); }

void SleepUs(int64_t us) {
  if (us <= 0) return;
  // Sleep counts whole milliseconds: round up, so the wait is never shorter.
  ::Sleep(static_cast<DWORD>((us + 999) / 1000));
}

int64_t MonotonicUs() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const int64_t f = CounterFrequency();
  // Splitting the count into whole seconds and a remainder keeps the multiplication from
  // overflowing. With f = 10,000,000 and a count of 25,000,003, this gives 2,000,000 + 500,000 =
  // 2,500,000 µs.
  return static_cast<int64_t>(now.QuadPart / f * 1000000 + (now.QuadPart % f) * 1000000 / f);
}

void SleepUntilUs(int64_t deadlineUs) {
  // The time left is checked again after each sleep, in case the wait fell short.
  for (;;) {
    const int64_t left = deadlineUs - MonotonicUs();
    if (left <= 0) return;
    SleepUs(left);
  }
}

}  // namespace qor_platform
