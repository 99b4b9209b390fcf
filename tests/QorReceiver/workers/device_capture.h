// What SDL's disk driver wrote, read back for comparison with what was
// played into it.
#pragma once
#include <string>

namespace qorworkers {

// The capture from `from` on without the silence the device wrote where it
// ran dry: runs of zero bytes of at least `minRun` (a callback period). A
// device runs dry when a loaded machine keeps the thread that feeds it from
// running for longer than its ring lasts; every sample is still played, in
// order, around the silence. The sound compared must hold no such run.
inline std::string WithoutUnderruns(const std::string& capture, size_t from, size_t minRun = 2048) {
  std::string out;
  size_t i = from;
  while (i < capture.size()) {
    size_t run = 0;
    while (i + run < capture.size() && capture[i + run] == 0) ++run;
    if (run >= minRun) {
      i += run;
      continue;
    }
    out.append(capture, i, run == 0 ? 1 : run);
    i += run == 0 ? 1 : run;
  }
  return out;
}

}  // namespace qorworkers
