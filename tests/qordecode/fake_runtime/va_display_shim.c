/* A stand-in for the Intel graphics device beneath the ffmpeg command line,
 * preloaded (LD_PRELOAD) into ffmpeg when it checks the test runtime as an
 * independent client. ffmpeg's QSV decoder insists on a VA display on Linux
 * before it opens its Media SDK session: it opens the first DRM render node
 * of the "i915" kernel driver and initialises VA-API on it, then hands the
 * display to the session. Machines without Intel graphics have neither, so
 * this library answers for "/dev/dri/renderD128" (backed by /dev/null), for
 * the kernel driver's name and for the handful of VA-API calls made while
 * the display is set up and torn down. The test runtime only stores the
 * display; frames stay in system memory, so no other VA-API call is made.
 *
 * The declarations below are this file's own, for the few structures of
 * libdrm and libva it fills. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#define SHIM_API __attribute__((visibility("default")))

static const char kRenderNode[] = "/dev/dri/renderD128";
static int g_render_fd = -1;
static int g_display; /* its address is the display handle */

struct shim_drm_version {
  int version_major, version_minor, version_patchlevel;
  int name_len;
  char* name;
  int date_len;
  char* date;
  int desc_len;
  char* desc;
};

struct shim_va_image_format {
  uint32_t fourcc, byte_order, bits_per_pixel, depth;
  uint32_t red_mask, green_mask, blue_mask, alpha_mask;
  uint32_t va_reserved[4];
};

typedef int (*open_fn)(const char*, int, ...);

static int open_with(const char* name, const char* path, int flags, mode_t mode) {
  if (path && strcmp(path, kRenderNode) == 0) {
    int fd = ((open_fn)dlsym(RTLD_NEXT, name))("/dev/null", flags & ~O_CREAT, 0);
    if (fd >= 0) g_render_fd = fd;
    return fd;
  }
  return ((open_fn)dlsym(RTLD_NEXT, name))(path, flags, mode);
}

/* open and open64: the mode argument is there only with O_CREAT. */
#define SHIM_OPEN(fn)                                   \
  SHIM_API int fn(const char* path, int flags, ...) {   \
    mode_t mode = 0;                                    \
    if (flags & O_CREAT) {                              \
      va_list ap;                                       \
      va_start(ap, flags);                              \
      mode = (mode_t)va_arg(ap, int);                   \
      va_end(ap);                                       \
    }                                                   \
    return open_with(#fn, path, flags, mode);           \
  }
SHIM_OPEN(open)
SHIM_OPEN(open64)

SHIM_API struct shim_drm_version* drmGetVersion(int fd) {
  if (fd < 0 || fd != g_render_fd) return NULL;
  struct shim_drm_version* v = calloc(1, sizeof(*v));
  if (!v) return NULL;
  v->version_major = 1;
  v->name = strdup("i915");
  v->name_len = 4;
  v->date = strdup("0");
  v->date_len = 1;
  v->desc = strdup("stand-in");
  v->desc_len = 8;
  return v;
}

SHIM_API void drmFreeVersion(struct shim_drm_version* v) {
  if (!v) return;
  free(v->name);
  free(v->date);
  free(v->desc);
  free(v);
}

SHIM_API void* vaGetDisplayDRM(int fd) { return fd >= 0 && fd == g_render_fd ? &g_display : NULL; }
SHIM_API int vaDisplayIsValid(void* dpy) { return dpy == &g_display; }
SHIM_API void* vaSetErrorCallback(void* dpy, void* callback, void* context) { return NULL; }
SHIM_API void* vaSetInfoCallback(void* dpy, void* callback, void* context) { return NULL; }
SHIM_API int vaSetDriverName(void* dpy, char* name) { return dpy == &g_display ? 0 : 1; }

SHIM_API int vaInitialize(void* dpy, int* major, int* minor) {
  if (dpy != &g_display) return 1;
  if (major) *major = 1;
  if (minor) *minor = 17;
  return 0;
}

SHIM_API int vaTerminate(void* dpy) { return dpy == &g_display ? 0 : 1; }
SHIM_API const char* vaQueryVendorString(void* dpy) { return "stand-in VA display"; }
SHIM_API const char* vaErrorStr(int status) { return status == 0 ? "success" : "stand-in VA display error"; }
SHIM_API int vaMaxNumImageFormats(void* dpy) { return 1; }

SHIM_API int vaQueryImageFormats(void* dpy, struct shim_va_image_format* list, int* count) {
  if (dpy != &g_display || !list || !count) return 1;
  memset(&list[0], 0, sizeof(list[0]));
  list[0].fourcc = 0x3231564E; /* NV12 */
  list[0].bits_per_pixel = 12;
  *count = 1;
  return 0;
}
