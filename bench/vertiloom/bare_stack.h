// The floor for a lens build: libpano13's own set-up of the same lens and
// its stack runner over the 181 x 91 grid, nothing else.
#pragma once

namespace vlbench {

struct BareLens {
  double fov, yaw, pitch, roll, a, b, c, d, e;
};

// Maps every grid vertex; returns a checksum so the work is not optimised out.
double RunBareStack(const BareLens& lens);

}  // namespace vlbench
