/*
 * Summarises timed delay samples: the median and the worst delay of the samples whose atUs lies in
 * the half-open window [fromUs, toUs), and the first moment the delay came back within a baseline
 * plus margin and stayed there for a hold span.
 */
#include "qortest/live_delay.h"

#include <algorithm>

namespace qortest {

namespace {

// Picks the delays inside the window and sorts them ascending; the result is empty when no sample
// falls inside.
std::vector<int64_t> DelaysIn(const std::vector<DelaySample>& samples, int64_t fromUs, int64_t toUs) {
  std::vector<int64_t> delays;
  for (const DelaySample& s : samples)
    if (s.atUs >= fromUs && s.atUs < toUs) delays.push_back(s.delayUs);
  std::sort(delays.begin(), delays.end());
  return delays;
}

}  // namespace

int64_t MedianDelay(const std::vector<DelaySample>& samples, int64_t fromUs, int64_t toUs) {
  std::vector<int64_t> delays = DelaysIn(samples, fromUs, toUs);
  // Upper median: sorted {10, 20, 30, 40} gives index 2, that is 30; -1 when the window holds no
  // sample.
  return delays.empty() ? -1 : delays[delays.size() / 2];
}

int64_t WorstDelay(const std::vector<DelaySample>& samples, int64_t fromUs, int64_t toUs) {
  std::vector<int64_t> delays = DelaysIn(samples, fromUs, toUs);
  return delays.empty() ? -1 : delays.back();
}

int64_t BackWithin(const std::vector<DelaySample>& samples, int64_t baselineUs, int64_t marginUs, int64_t fromUs,
                   int64_t holdUs) {
  const int64_t limit = baselineUs + marginUs;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].atUs < fromUs || samples[i].delayUs > limit) continue;
    const int64_t until = samples[i].atUs + holdUs;
    bool held = true;
    bool lasted = false;
    for (size_t j = i; j < samples.size(); ++j) {
      // Only a later sample past the hold span proves it was covered. Example: limit 150, hold 25,
      // samples (10:120, 20:130, 40:140) return 10.
      if (samples[j].atUs > until) {
        lasted = true;
        break;
      }
      if (samples[j].delayUs > limit) {
        held = false;
        break;
      }
    }
    if (held && lasted) return samples[i].atUs;
  }
  return -1;
}

}  // namespace qortest
