// Keeps a message that repeats on every poll (a decoder error every
// millisecond, a caller that takes no frames) from filling the log: at most
// `burst` lines per `intervalMs` window, and the first line of the next
// window tells how many were left out.
#pragma once
#include <cstdint>

namespace qordecode {

class LogLimiter {
 public:
  explicit LogLimiter(int burst = 5, int64_t intervalMs = 1000) : m_burst(burst), m_intervalMs(intervalMs) {}
  // Whether a line due at nowMs (a monotonic clock) may be written. When it
  // may, *leftOut receives the number of lines refused since the last one
  // written (0 when none).
  bool Allow(int64_t nowMs, int* leftOut);

 private:
  int m_burst;
  int64_t m_intervalMs;
  bool m_started = false;
  int64_t m_windowStartMs = 0;
  int m_inWindow = 0;
  int m_leftOut = 0;
};

// Milliseconds of the monotonic clock, for Allow.
int64_t MonotonicMs();

}  // namespace qordecode
