// Timing helpers the Windows benchmarks share (no POSIX calls).
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace qorbench {

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median; -1 for no values.
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qorbench
