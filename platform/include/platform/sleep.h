// Relative sleeps of the worker loops, and a deadline sleep for pacing.
#pragma once
#include <cstdint>

namespace qor_platform {

// Sleeps at least `ms` milliseconds (a relative wait, restarted on signals).
void SleepMs(unsigned ms);
// Sleeps at least `us` microseconds.
void SleepUs(int64_t us);
// Microseconds of a monotonic clock; deadlines for SleepUntilUs.
int64_t MonotonicUs();
// Sleeps until MonotonicUs() reaches `deadlineUs`; returns at once when it has passed.
void SleepUntilUs(int64_t deadlineUs);

}  // namespace qor_platform
