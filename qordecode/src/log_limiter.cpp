/*
 * Counts lines per window for LogLimiter; refused lines are tallied, and the next allowed line
 * receives that tally and clears it.
 */
#include "log_limiter.h"

#include "platform/sleep.h"

namespace qordecode {

bool LogLimiter::Allow(int64_t nowMs, int* leftOut) {
  if (!m_started || nowMs - m_windowStartMs >= m_intervalMs) {
    m_started = true;
    m_windowStartMs = nowMs;
    m_inWindow = 0;
  }
  if (m_inWindow >= m_burst) {
    ++m_leftOut;
    return false;
  }
  ++m_inWindow;
  if (leftOut) *leftOut = m_leftOut;
  m_leftOut = 0;
  return true;
}

int64_t MonotonicMs() { return qor_platform::MonotonicUs() / 1000; }

}  // namespace qordecode
