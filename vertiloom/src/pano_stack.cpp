// The only file that includes libpano13's headers: they are C without
// extern "C" and define macros (min, max...) that would leak into C++ code.
#include "pano_stack.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <pano13/filter.h>
}
#undef min
#undef max

namespace vertiloom {

static_assert(sizeof(MakeParams) <= TransformStack::kParamsBytes, "MakeParams does not fit its storage");
static_assert(alignof(MakeParams) <= 16, "MakeParams alignment");
static_assert(sizeof(StackEntry) == sizeof(fDesc), "StackEntry must mirror fDesc");
static_assert(offsetof(StackEntry, param) == offsetof(fDesc, param), "StackEntry must mirror fDesc");

namespace {

constexpr const char* kPanoLibrary = "libpano13.so.3";

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  return *out != nullptr;
}

// Loads libpano13 into a fresh link-map namespace so that neither its entry
// points nor its internal calls can bind to same-named host symbols. When no
// namespace is left, a local load still takes every entry point from the
// library itself.
void* OpenPano() {
  void* handle = dlmopen(LM_ID_NEWLM, kPanoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) handle = dlopen(kPanoLibrary, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

PanoFunctions g_pano;
const PanoFunctions* g_loaded = nullptr;
std::once_flag g_once;

void LoadPano() {
  void* handle = OpenPano();
  if (!handle) return;
  PanoFunctions f{};
  bool ok = Resolve(handle, "execute_stack_new", &f.execute_stack_new) &&
            Resolve(handle, "plane_transfer_to_camera", &f.plane_transfer_to_camera) &&
            Resolve(handle, "rotate_erect", &f.rotate_erect) && Resolve(handle, "sphere_tp_erect", &f.sphere_tp_erect) &&
            Resolve(handle, "persp_sphere", &f.persp_sphere) && Resolve(handle, "resize", &f.resize) &&
            Resolve(handle, "radial", &f.radial) && Resolve(handle, "vert", &f.vert) &&
            Resolve(handle, "horiz", &f.horiz) && Resolve(handle, "shear", &f.shear) &&
            Resolve(handle, "SetMatrix", &f.SetMatrix) && Resolve(handle, "smallestRoot", &f.smallestRoot);
  if (!ok) return;  // the handle stays open: a half-usable library is never retried
  g_pano = f;
  g_loaded = &g_pano;
}

MakeParams* Params(unsigned char* storage) { return reinterpret_cast<MakeParams*>(storage); }

constexpr double kPi = 3.14159265358979323846;
double Radians(double degrees) { return degrees * kPi / 180.0; }

}  // namespace

const PanoFunctions* Pano() {
  std::call_once(g_once, LoadPano);
  return g_loaded;
}

double TransformStack::Distance() { return 2.0 / (2.0 * kPi); }

TransformStack::TransformStack() {
  std::memset(m_params, 0, sizeof(m_params));
  std::memset(&m_head, 0, sizeof(m_head));
  std::memset(m_entries, 0, sizeof(m_entries));
}

bool TransformStack::Build(const LensSetup& lens) {
  m_built = false;
  const PanoFunctions* pano = Pano();
  if (!pano) return false;

  std::memset(m_params, 0, sizeof(m_params));
  std::memset(m_entries, 0, sizeof(m_entries));
  MakeParams* mp = Params(m_params);
  m_aspect = lens.aspect;

  // Destination: equirectangular, 2.0 wide for 360 degrees.
  mp->distance = Distance();
  mp->rot[0] = mp->distance * kPi;                          // half a turn
  mp->rot[1] = -lens.yaw * mp->distance * kPi / 180.0;      // yaw as a shift
  pano->SetMatrix(-Radians(lens.pitch), 0.0, -Radians(lens.roll), mp->mt, 0);
  mp->perspect[0] = mp->mt;
  mp->perspect[1] = &mp->distance;
  mp->scale[0] = mp->scale[1] = lens.aspect / Radians(lens.fov) / mp->distance;

  // Radial polynomial 1 - (a + b + c) + c r + b r^2 + a r^3, cut off at the
  // first radius where it stops growing.
  mp->rad[0] = 1.0 - (lens.a + lens.b + lens.c);
  mp->rad[1] = lens.c;
  mp->rad[2] = lens.b;
  mp->rad[3] = lens.a;
  mp->rad[4] = std::fmin(lens.aspect, 1.0) / 2.0;
  double slope[4];
  for (int k = 0; k < 4; ++k) slope[k] = mp->rad[k] != 0.0 ? (k + 1) * mp->rad[k] : 0.0;
  mp->rad[5] = pano->smallestRoot(slope);

  mp->vertical = lens.e / 1024.0;
  mp->horizontal = lens.d / 1024.0;
  mp->shear[0] = lens.shearX / 1024.0;
  mp->shear[1] = lens.shearY / 1024.0;
  mp->trans[0] = lens.planeX;
  mp->trans[1] = lens.planeY;
  mp->trans[2] = lens.planeZ;
  mp->trans[3] = 0.0;  // plane yaw
  mp->trans[4] = 0.0;  // plane pitch

  int i = 0;
  if (std::fabs(lens.planeX) > 1e-6 || std::fabs(lens.planeY) > 1e-6 || std::fabs(lens.planeZ) > 1e-6) {
    m_entries[i++] = {pano->plane_transfer_to_camera, mp};
  }
  m_entries[i++] = {pano->rotate_erect, mp->rot};
  m_entries[i++] = {pano->sphere_tp_erect, &mp->distance};
  m_entries[i++] = {pano->persp_sphere, mp->perspect};
  m_entries[i++] = {pano->resize, mp->scale};
  m_entries[i++] = {pano->radial, mp->rad};
  m_entries[i++] = {pano->vert, &mp->vertical};
  m_entries[i++] = {pano->horiz, &mp->horizontal};
  if (std::fabs(mp->shear[0]) > 1e-6 || std::fabs(mp->shear[1]) > 1e-6) {
    m_entries[i++] = {pano->shear, mp->shear};
  }
  m_entries[i] = {nullptr, nullptr};
  m_head = {pano->execute_stack_new, m_entries};
  m_built = true;
  return true;
}

void TransformStack::SetFieldOfView(double fovDegrees) {
  MakeParams* mp = Params(m_params);
  mp->scale[0] = mp->scale[1] = m_aspect / Radians(fovDegrees) / mp->distance;
}

bool TransformStack::Map(double xDest, double yDest, double* xSrc, double* ySrc) const {
  *xSrc = -1.0;
  *ySrc = -1.0;
  if (!m_built) return false;
  return m_head.func(xDest, yDest, xSrc, ySrc, m_head.param) != 0;
}

}  // namespace vertiloom
