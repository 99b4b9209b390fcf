// The test side's only include of libpano13's C headers.
#include "pano_oracle.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <pano13/filter.h>
}
#undef min
#undef max

namespace vltest {
namespace {

struct Api {
  void (*SetMakeParams)(fDesc*, MakeParams*, Image*, Image*, int) = nullptr;
  void (*SetCorrectionRadius)(cPrefs*) = nullptr;
  int (*execute_stack_new)(double, double, double*, double*, void*) = nullptr;
};

// Loads libpano13 once per process into a fresh link-map namespace and caches the outcome; a
// failed load or a missing entry point is not retried, and every later call then returns null.
const Api* LoadApi() {
  static Api api;
  static bool tried = false;
  static bool ok = false;
  if (!tried) {
    tried = true;
    void* h = dlmopen(LM_ID_NEWLM, "libpano13.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h) {
      api.SetMakeParams = reinterpret_cast<decltype(api.SetMakeParams)>(dlsym(h, "SetMakeParams"));
      api.SetCorrectionRadius = reinterpret_cast<decltype(api.SetCorrectionRadius)>(dlsym(h, "SetCorrectionRadius"));
      api.execute_stack_new = reinterpret_cast<decltype(api.execute_stack_new)>(dlsym(h, "execute_stack_new"));
      // All three entry points are required; a copy that loads but lacks any of them counts as
      // unusable.
      ok = api.SetMakeParams && api.SetCorrectionRadius && api.execute_stack_new;
    }
  }
  return ok ? &api : nullptr;
}

// Everything SetMakeParams writes and execute_stack_new reads, kept in one zeroed allocation owned
// through m_state.
struct State {
  Image im;
  Image pn;
  MakeParams mp;
  fDesc stack[16];
};

}  // namespace

PanoOracle::~PanoOracle() { delete static_cast<State*>(m_state); }

bool PanoOracle::Setup(const OracleLens& lens) {
  const Api* api = LoadApi();
  if (!api) return false;
  // Setup may run again: the previous state is freed and replaced.
  delete static_cast<State*>(m_state);
  State* s = new State;
  std::memset(s, 0, sizeof(*s));
  m_state = s;

  Image& im = s->im;
  im.width = lens.width;
  im.height = lens.height;
  im.format = _fisheye_circ;
  im.hfov = lens.fov;
  im.yaw = lens.yaw;
  im.pitch = lens.pitch;
  im.roll = lens.roll;
  im.cP.radial = 1;
  im.cP.correction_mode = correction_mode_radial;
  for (int color = 0; color < 3; ++color) {
    // Radial polynomial whose four coefficients sum to 1: for a 0.012, b -0.034, c 0.021 the
    // constant term is 1.001.
    im.cP.radial_params[color][0] = 1.0 - (lens.a + lens.b + lens.c);
    im.cP.radial_params[color][1] = lens.c;
    im.cP.radial_params[color][2] = lens.b;
    im.cP.radial_params[color][3] = lens.a;
    // d and e come in 1/1024 of the height; with height 1, e -9.25 becomes about -0.00903.
    im.cP.vertical_params[color] = lens.e / 1024.0 * lens.height;
    im.cP.horizontal_params[color] = lens.d / 1024.0 * lens.height;
  }
  // Runs on the coefficients just filled in, so it comes after the loop.
  api->SetCorrectionRadius(&im.cP);
  im.cP.vertical = lens.e != 0.0;
  im.cP.horizontal = lens.d != 0.0;
  im.cP.shear = std::fabs(lens.m / 1024.0) > 1e-6 || std::fabs(lens.n / 1024.0) > 1e-6;
  im.cP.shear_x = lens.m / 1024.0 * lens.height;
  im.cP.shear_y = lens.n / 1024.0 * lens.width;
  im.cP.trans = std::fabs(lens.planeX) > 1e-6 || std::fabs(lens.planeY) > 1e-6 || std::fabs(lens.planeZ) > 1e-6;
  im.cP.trans_x = lens.planeX;
  im.cP.trans_y = lens.planeY;
  im.cP.trans_z = lens.planeZ;

  Image& pn = s->pn;
  // Two units span 360 degrees, so one panorama unit is 180 degrees, matching the grid coordinates
  // the tests pass to Map.
  pn.width = 2;
  pn.height = 1;
  pn.format = _equirectangular;
  pn.hfov = 360.0;

  api->SetMakeParams(s->stack, &s->mp, &im, &pn, 0);
  return true;
}

// Answers (-1, -1) when libpano13 is unusable or Setup never ran.
void PanoOracle::Map(double xDest, double yDest, double* xSrc, double* ySrc) const {
  *xSrc = -1.0;
  *ySrc = -1.0;
  const Api* api = LoadApi();
  State* s = static_cast<State*>(m_state);
  if (!api || !s) return;
  api->execute_stack_new(xDest, yDest, xSrc, ySrc, s->stack);
}

}  // namespace vltest
