// The one way a test waits for something another thread or process does:
// poll a condition on the steady clock until it holds or a generous bound
// passes. Never sleep a fixed time and then assert.
#pragma once
#include <chrono>
#include <thread>

namespace qortest {

// Polls `condition` every `step` until it returns true or `bound` has passed
// on the steady clock; returns the condition's last answer. The bound is a
// ceiling for a stuck system, not an expected time: pick it generously
// (sanitizers and a loaded machine slow everything down several times).
template <class F>
bool WaitUntil(F&& condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// Milliseconds elapsed on the steady clock since `start`.
inline long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qortest
