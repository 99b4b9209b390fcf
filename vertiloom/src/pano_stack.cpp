// The only file that includes libpano13's headers: they are C without
// extern "C" and define macros (min, max...) that would leak into C++ code.
#include "pano_stack.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <link.h>
#endif

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <pano13/filter.h>
}
#undef min
#undef max

#include "log.h"
#include "platform/dynamic_library.h"
#include "platform/module_path.h"

namespace vertiloom {

static_assert(sizeof(MakeParams) <= TransformStack::kParamsBytes, "MakeParams does not fit its storage");
static_assert(alignof(MakeParams) <= 16, "MakeParams alignment");
static_assert(sizeof(StackEntry) == sizeof(fDesc), "StackEntry must mirror fDesc");
static_assert(offsetof(StackEntry, param) == offsetof(fDesc, param), "StackEntry must mirror fDesc");

namespace {

#ifdef _WIN32
// A DLL binds its imports inside its own import table: libpano13's internal
// calls stay inside its DLL whatever names the host exports, so a plain load
// is enough. The package's libpano13 carries a name of our own, so a host's
// pano13.dll of another build is never taken for it.
constexpr const char* kPanoLibrary = "pano13-qor.dll";

// The handle stays with the process: FreeLibrary must not run while this
// library is being unloaded (its static destructors run under the loader's
// lock), and a reload of this library takes the same module again.
struct PanoHandle {
  void* handle = nullptr;
};
#else
constexpr const char* kPanoLibrary = "libpano13.so.3";

// glibc never frees a link-map namespace: the copy of libc it holds cannot be
// unloaded, and each copy takes static TLS, so a process gets about a dozen
// of them. libpano13 therefore stays resident in the namespace it was loaded
// into (RTLD_NODELETE), and a later load of this library (a host that unloads
// and reloads it, or a second copy of it) finds it there instead of using up
// one more namespace.

// The handle this library holds on libpano13, released when it is unloaded.
struct PanoHandle {
  void* handle = nullptr;
  ~PanoHandle() {
    if (handle) dlclose(handle);
  }
};
#endif

PanoHandle g_handle;
PanoFunctions g_pano;
const PanoFunctions* g_loaded = nullptr;
std::string g_failure;  // why no lens can be projected; set once, with g_loaded null
std::once_flag g_once;

#ifdef _WIN32
// libpano13 from this library's own folder (where the package puts it,
// beside vertiloom.dll, and where its own dependencies are found), else by
// the system's search.
void* OpenPano(std::string* why) {
  const std::string folder = qor_platform::ModuleFolderOf(reinterpret_cast<const void*>(&Pano));
  std::string besideUs;
  if (!folder.empty()) {
    if (void* handle = qor_platform::LoadDynamicLibrary(folder + "\\" + kPanoLibrary, &besideUs)) return handle;
  }
  void* handle = qor_platform::LoadDynamicLibrary(kPanoLibrary, why);
  if (!handle && !besideUs.empty()) *why = besideUs + "; " + *why;
  return handle;
}
#else
std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// The namespace of a libpano13 that an earlier load of this library left
// resident: a namespace other than the base one whose first object is
// libpano13 (dlmopen of LM_ID_NEWLM puts the named library first). Only a
// namespace seen holding objects is ever named to dlmopen: glibc 2.36 keeps
// its loader lock after refusing a namespace that does not exist or is empty
// ("invalid target namespace"), and every later dlopen and thread exit of
// the process would then wait for ever.
//
// The namespaces are read from the dynamic linker's debugger interface
// (r_debug_extended, one per namespace). dl_iterate_phdr holds the lock
// under which objects are added to and removed from the namespace lists for
// the whole of its callback, so the lists stay put while they are read.
struct ResidentSearch {
  Lmid_t ns = LM_ID_BASE;
  bool found = false;
};

bool IsPanoObject(const char* name) {
  if (!name) return false;
  const char* slash = std::strrchr(name, '/');
  return std::strcmp(slash ? slash + 1 : name, kPanoLibrary) == 0;
}

int SearchNamespaces(struct dl_phdr_info*, size_t, void* data) {
  auto* search = static_cast<ResidentSearch*>(data);
  // Version 2 appears with the first namespace besides the base one.
  if (__atomic_load_n(&_r_debug.r_version, __ATOMIC_ACQUIRE) < 2) return 1;
  auto* base = reinterpret_cast<r_debug_extended*>(&_r_debug);
  for (r_debug_extended* ns = __atomic_load_n(&base->r_next, __ATOMIC_ACQUIRE); ns;
       ns = __atomic_load_n(&ns->r_next, __ATOMIC_ACQUIRE)) {
    link_map* first = __atomic_load_n(&ns->base.r_map, __ATOMIC_ACQUIRE);
    if (!first || !IsPanoObject(first->l_name)) continue;
    Lmid_t id = LM_ID_BASE;
    if (dlinfo(first, RTLD_DI_LMID, &id) == 0 && id != LM_ID_BASE) {
      search->ns = id;
      search->found = true;
      break;
    }
  }
  return 1;  // one pass is enough: the callback does not look at the objects
}

void* FindResidentPano() {
  ResidentSearch search;
  dl_iterate_phdr(SearchNamespaces, &search);
  if (!search.found) return nullptr;
  // Only this library puts libpano13 first in a namespace, and it loads it
  // there with RTLD_NODELETE: the namespace cannot have emptied since.
  void* handle = dlmopen(search.ns, kPanoLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) dlerror();
  return handle;
}

// Loads libpano13 into a link-map namespace of its own so that neither its
// entry points nor its internal calls can bind to same-named host symbols.
// When no namespace is left, the copy this library depends on still gives
// every entry point from libpano13 itself, but libpano13's internal calls
// then go through the process's global scope: the host is told.
void* OpenPano(std::string* failure) {
  void* handle = FindResidentPano();
  if (handle) return handle;
  handle = dlmopen(LM_ID_NEWLM, kPanoLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle) return handle;
  const std::string why = LastDlError();
  handle = dlopen(kPanoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle) Log("libpano13 runs in the host's symbol scope: no private namespace (%s)", why.c_str());
  else *failure = LastDlError();
  return handle;
}
#endif

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* out, const char** missing) {
  *out = reinterpret_cast<Fn>(qor_platform::FindSymbol(handle, name));
  if (!*out && !*missing) *missing = name;
  return *out != nullptr;
}

void LoadPano() {
  std::string why;
  void* handle = OpenPano(&why);
  if (!handle) {
    g_failure = "libpano13 cannot be loaded: " + why;
    return;
  }
  PanoFunctions f{};
  const char* missing = nullptr;
  bool ok = Resolve(handle, "execute_stack_new", &f.execute_stack_new, &missing) &&
            Resolve(handle, "plane_transfer_to_camera", &f.plane_transfer_to_camera, &missing) &&
            Resolve(handle, "rotate_erect", &f.rotate_erect, &missing) &&
            Resolve(handle, "sphere_tp_erect", &f.sphere_tp_erect, &missing) &&
            Resolve(handle, "persp_sphere", &f.persp_sphere, &missing) &&
            Resolve(handle, "resize", &f.resize, &missing) && Resolve(handle, "radial", &f.radial, &missing) &&
            Resolve(handle, "vert", &f.vert, &missing) && Resolve(handle, "horiz", &f.horiz, &missing) &&
            Resolve(handle, "shear", &f.shear, &missing) && Resolve(handle, "SetMatrix", &f.SetMatrix, &missing) &&
            Resolve(handle, "smallestRoot", &f.smallestRoot, &missing);
  if (!ok) {
    g_failure = std::string("libpano13 lacks the entry point ") + missing;
    qor_platform::CloseDynamicLibrary(handle);
    return;
  }
  g_handle.handle = handle;
  g_pano = f;
  g_loaded = &g_pano;
}

MakeParams* Params(unsigned char* storage) { return reinterpret_cast<MakeParams*>(storage); }

constexpr double kPi = 3.14159265358979323846;
double Radians(double degrees) { return degrees * kPi / 180.0; }

}  // namespace

const PanoFunctions* Pano() {
  std::call_once(g_once, LoadPano);
  if (!g_loaded) Log("no lens mesh: %s", g_failure.c_str());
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
  // rotate_erect wraps the shifted point back into the panorama one turn per
  // loop pass, so a yaw of many turns would loop for minutes (an infinite
  // one forever): the shift takes the yaw within one turn, the same rotation.
  // A yaw that is not finite gives NaN, which projects no vertex.
  mp->rot[1] = -std::fmod(lens.yaw, 360.0) * mp->distance * kPi / 180.0;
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
