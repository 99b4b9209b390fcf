// The delay of a live stream's pictures: for each picture, when it reached
// the host less when it was made (for a publisher that stamps its pts with
// the wall clock), or less its pts (then the delay holds a constant offset,
// which comparisons with a baseline of the same stream cancel). The tests
// and the benchmarks of a stall or a slow link read the same figures from
// it: the delay before, how late play was during, and when it was back.
#pragma once
#include <cstdint>
#include <vector>

namespace qortest {

struct DelaySample {
  int64_t atUs;     // when the picture reached the host
  int64_t delayUs;  // that time less the picture's making
};

// The median delay of the samples that reached the host in [fromUs, toUs);
// -1 when there is none.
int64_t MedianDelay(const std::vector<DelaySample>& samples, int64_t fromUs, int64_t toUs);
// The worst delay in [fromUs, toUs); -1 when there is none.
int64_t WorstDelay(const std::vector<DelaySample>& samples, int64_t fromUs, int64_t toUs);
// When the delay came back within `marginUs` above `baselineUs` for good:
// the time of the first sample at or after `fromUs` from which every sample
// for `holdUs` is within it, and which has samples that long after it; -1
// when that never happened.
int64_t BackWithin(const std::vector<DelaySample>& samples, int64_t baselineUs, int64_t marginUs, int64_t fromUs,
                   int64_t holdUs);

}  // namespace qortest
