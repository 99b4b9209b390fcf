// The PanoTools transform stack of one lens, run through libpano13.
//
// libpano13 is C, exports generic names (resize, shear, radial, vert...) and
// calls its own helpers (matrix_inv_mult, cubeZero...) through the global
// symbol namespace. A host that exports a function of one of those names
// would silently take over the lens maths, so the library is loaded into a
// link-map namespace of its own and every entry point is taken from there.
// libvertiloom.so still records libpano13 as a dependency (so package tools
// and ldd see it); that copy in the host's namespace is never called.
// Only pano_stack.cpp includes libpano13's headers (they define macros such
// as min and max); everything else sees the types below.
#pragma once
#include <cstddef>

namespace vertiloom {

// libpano13's transform signature: maps a destination point to a source point.
using TransformFn = int (*)(double xDest, double yDest, double* xSrc, double* ySrc, void* params);

// Same layout as libpano13's fDesc (checked in pano_stack.cpp).
struct StackEntry {
  TransformFn func;
  void* param;
};

// The libpano13 entry points the mesh build uses, resolved once per process.
struct PanoFunctions {
  TransformFn execute_stack_new;
  TransformFn plane_transfer_to_camera;
  TransformFn rotate_erect;
  TransformFn sphere_tp_erect;
  TransformFn persp_sphere;
  TransformFn resize;
  TransformFn radial;
  TransformFn vert;
  TransformFn horiz;
  TransformFn shear;
  void (*SetMatrix)(double a, double b, double c, double m[3][3], int cl);
  double (*smallestRoot)(double* p);
};

// Null when libpano13 cannot be loaded or lacks an entry point; then no lens
// can be projected, and every call tells the log callback why.
const PanoFunctions* Pano();

// One lens as the stack needs it, in the units of the stitching parameters.
struct LensSetup {
  double aspect = 1.0;  // lens image width over its height
  double fov = 0.0;     // horizontal field of view, degrees
  double yaw = 0.0, pitch = 0.0, roll = 0.0;      // degrees
  double a = 0.0, b = 0.0, c = 0.0;               // radial terms (third, second, first order)
  double d = 0.0, e = 0.0;                        // horizontal / vertical shift, 1/1024 of the height
  double planeX = 0.0, planeY = 0.0, planeZ = 0.0;  // lens plane translation
  double shearX = 0.0, shearY = 0.0;              // shear, 1/1024 units
};

// Maps equirectangular destination points (2.0 wide, 1.0 high, origin at the
// centre) to lens-image points (aspect wide, 1.0 high, origin at the centre).
// Holds libpano13's MakeParams inline and points into itself: not copyable.
class TransformStack {
 public:
  // Storage for libpano13's MakeParams; its size is checked at compile time.
  static constexpr size_t kParamsBytes = 512;
  static constexpr int kMaxEntries = 10;  // transforms plus the closing empty entry

  TransformStack();
  TransformStack(const TransformStack&) = delete;
  TransformStack& operator=(const TransformStack&) = delete;

  // Fills the parameter block and the entries; false when libpano13 is
  // unusable (see Pano()).
  bool Build(const LensSetup& lens);
  // Replaces the resize step's scale for a field of view in degrees (the
  // depth correction); it stays until the next call or Build.
  void SetFieldOfView(double fovDegrees);
  // Runs the stack; the outputs start at -1 as the stack runner expects.
  // False when the stack was not built or a transform refused the point.
  bool Map(double xDest, double yDest, double* xSrc, double* ySrc) const;

  static double Distance();  // pano width 2.0 over 2 pi

 private:
  alignas(16) unsigned char m_params[kParamsBytes];  // libpano13 MakeParams
  StackEntry m_head;                                 // {execute_stack_new, m_entries}
  StackEntry m_entries[kMaxEntries];
  double m_aspect = 1.0;
  bool m_built = false;
};

}  // namespace vertiloom
