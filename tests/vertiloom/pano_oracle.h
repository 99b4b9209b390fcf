// libpano13's own parameter set-up as an oracle: a lens described as a
// circular fisheye image to SetMakeParams, run through execute_stack_new.
// libpano13 is loaded into a namespace of its own so that a test program
// exporting same-named functions (resize...) cannot change the oracle.
#pragma once

namespace vltest {

struct OracleLens {
  unsigned width = 1, height = 1;  // image size; width / height is the aspect
  double fov = 180.0, yaw = 0.0, pitch = 0.0, roll = 0.0;
  double a = 0.0, b = 0.0, c = 0.0;  // radial terms as the stitching text gives them
  double d = 0.0, e = 0.0;           // shifts, 1/1024 of the height
  double planeX = 0.0, planeY = 0.0, planeZ = 0.0;
  double m = 0.0, n = 0.0;           // shear, 1/1024 units
};

class PanoOracle {
 public:
  // Sets libpano13 up for the lens over an equirectangular panorama 2 wide
  // and 1 high (360 degrees); false when libpano13 cannot be loaded.
  bool Setup(const OracleLens& lens);
  // Destination (panorama, origin at the centre) to lens image (origin at
  // the centre), in the panorama's units.
  void Map(double xDest, double yDest, double* xSrc, double* ySrc) const;
  ~PanoOracle();

 private:
  void* m_state = nullptr;
};

}  // namespace vltest
