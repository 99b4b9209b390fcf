// The benchmark's only include of libpano13's C headers.
#include "bare_stack.h"

#include <cstring>

extern "C" {
#include <pano13/filter.h>
}
#undef min
#undef max

namespace vlbench {

// Both images are static, and im and pn are zeroed on every call. The source is a 1x1 circular
// fisheye carrying the lens's angles, and the target is a 2x1 equirectangular image spanning 360
// degrees.
double RunBareStack(const BareLens& lens) {
  static Image im, pn;
  static MakeParams mp;
  static fDesc stack[16];
  std::memset(&im, 0, sizeof(im));
  std::memset(&pn, 0, sizeof(pn));
  im.width = 1;
  im.height = 1;
  im.format = _fisheye_circ;
  im.hfov = lens.fov;
  im.yaw = lens.yaw;
  im.pitch = lens.pitch;
  im.roll = lens.roll;
  im.cP.radial = 1;
  im.cP.correction_mode = correction_mode_radial;
  for (int color = 0; color < 3; ++color) {
    // The four radial coefficients always sum to 1. With kLens's a=0.012, b=-0.03 and c=0.02,
    // coefficient 0 is 1 - 0.002 = 0.998. The same values go to all three colours.
    im.cP.radial_params[color][0] = 1.0 - (lens.a + lens.b + lens.c);
    im.cP.radial_params[color][1] = lens.c;
    im.cP.radial_params[color][2] = lens.b;
    im.cP.radial_params[color][3] = lens.a;
    im.cP.vertical_params[color] = lens.e / 1024.0;
    im.cP.horizontal_params[color] = lens.d / 1024.0;
  }
  im.cP.vertical = 1;
  im.cP.horizontal = 1;
  SetCorrectionRadius(&im.cP);
  pn.width = 2;
  pn.height = 1;
  pn.format = _equirectangular;
  pn.hfov = 360.0;
  SetMakeParams(stack, &mp, &im, &pn, 0);
  double sum = 0.0;
  // Column i % 181 gives x from -1 to 1 in steps of 2/180. Row i / 181 gives y from 0.5 down to
  // -1.5. For example, i=181 is row 1, column 0: x=-1, y=0.5-0.0111=0.4889.
  for (int i = 0; i < 181 * 91; ++i) {
    double xs = -1.0, ys = -1.0;
    execute_stack_new(2.0 * (i % 181) / 180.0 - 1.0, (1.0 - 2.0 * (i / 181) / 180.0) - 0.5, &xs, &ys, stack);
    sum += xs + ys;
  }
  return sum;
}

}  // namespace vlbench
