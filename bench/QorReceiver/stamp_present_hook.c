/* Preloaded into ffplay by qorreceiver_live_latency_bench: reads the stamp
 * that the bench's publisher draws into every picture (the wall-clock
 * milliseconds of its making, as kStampBits blocks of 8 x 16 luma pixels at
 * the top left, least significant bit first, bright for 1) from the planes
 * ffplay uploads, and notes each presented picture's stamp with the wall
 * time of its SDL_RenderPresent. QOR_STAMP_HOOK_OUT names the file of
 * "wall_microseconds stamp_milliseconds" lines. The real SDL calls are
 * reached through RTLD_NEXT; the hooks are exported whatever the build's
 * default visibility. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "stamp.h"

typedef int (*update_yuv_fn)(void*, const void*, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int);
typedef int (*update_fn)(void*, const void*, const void*, int);
typedef void (*present_fn)(void*);

static long long g_stamp = -1; /* of the picture uploaded last, until presented */

__attribute__((visibility("default"))) int SDL_UpdateYUVTexture(void* texture, const void* rect, const uint8_t* y,
                                                                 int ypitch, const uint8_t* u, int upitch,
                                                                 const uint8_t* v, int vpitch) {
  static update_yuv_fn real;
  if (!real) real = (update_yuv_fn)dlsym(RTLD_NEXT, "SDL_UpdateYUVTexture");
  if (y && ypitch > 0) g_stamp = QorReadStamp(y, ypitch, 1);
  return real(texture, rect, y, ypitch, u, upitch, v, vpitch);
}

/* Packed pictures (a renderer without YUV textures): 4 bytes a pixel, the
 * green byte stands for the luma. */
__attribute__((visibility("default"))) int SDL_UpdateTexture(void* texture, const void* rect, const void* pixels,
                                                              int pitch) {
  static update_fn real;
  if (!real) real = (update_fn)dlsym(RTLD_NEXT, "SDL_UpdateTexture");
  if (pixels && pitch > 0) g_stamp = QorReadStamp((const uint8_t*)pixels + 1, pitch, 4);
  return real(texture, rect, pixels, pitch);
}

__attribute__((visibility("default"))) void SDL_RenderPresent(void* renderer) {
  static present_fn real;
  if (!real) real = (present_fn)dlsym(RTLD_NEXT, "SDL_RenderPresent");
  real(renderer);
  if (g_stamp < 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* out = getenv("QOR_STAMP_HOOK_OUT");
  FILE* f = out ? fopen(out, "a") : NULL;
  if (f) {
    fprintf(f, "%lld %lld\n", (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000, g_stamp);
    fclose(f);
  }
  g_stamp = -1;
}
