/* Preloaded into ffplay by qorreceiver_av_sync_bench: notes each presented
 * picture whose luma is bright (a flash of the bench's clip) with the
 * monotonic time and the size of SDL's disk-driver capture at that moment.
 * QOR_AV_HOOK_OUT names the file of "microseconds capture_bytes" lines;
 * SDL_DISKAUDIOFILE the capture. The real SDL calls are reached through
 * RTLD_NEXT; the hooks are exported whatever the build's default visibility. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

typedef int (*update_yuv_fn)(void*, const void*, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int);
typedef void (*present_fn)(void*);

static int g_bright;

__attribute__((visibility("default"))) int SDL_UpdateYUVTexture(void* texture, const void* rect, const uint8_t* y, int ypitch, const uint8_t* u, int upitch,
                         const uint8_t* v, int vpitch) {
  static update_yuv_fn real;
  if (!real) real = (update_yuv_fn)dlsym(RTLD_NEXT, "SDL_UpdateYUVTexture");
  g_bright = y && y[0] > 128 && y[ypitch * 8 + 8] > 128;
  return real(texture, rect, y, ypitch, u, upitch, v, vpitch);
}

typedef int (*update_fn)(void*, const void*, const void*, int);
typedef int (*lock_fn)(void*, const void*, void**, int*);
typedef void (*unlock_fn)(void*);

/* Packed pictures (a renderer without YUV textures): 4 bytes a pixel. */
static int Bright(const uint8_t* p, int pitch) { return p && p[0] > 128 && p[pitch * 8 + 32] > 128; }

__attribute__((visibility("default"))) int SDL_UpdateTexture(void* texture, const void* rect, const void* pixels, int pitch) {
  static update_fn real;
  if (!real) real = (update_fn)dlsym(RTLD_NEXT, "SDL_UpdateTexture");
  g_bright = Bright((const uint8_t*)pixels, pitch);
  return real(texture, rect, pixels, pitch);
}

static uint8_t* g_locked;
static int g_lockedPitch;

__attribute__((visibility("default"))) int SDL_LockTexture(void* texture, const void* rect, void** pixels, int* pitch) {
  static lock_fn real;
  if (!real) real = (lock_fn)dlsym(RTLD_NEXT, "SDL_LockTexture");
  int r = real(texture, rect, pixels, pitch);
  g_locked = r == 0 && pixels ? (uint8_t*)*pixels : NULL;
  g_lockedPitch = r == 0 && pitch ? *pitch : 0;
  return r;
}

__attribute__((visibility("default"))) void SDL_UnlockTexture(void* texture) {
  static unlock_fn real;
  if (!real) real = (unlock_fn)dlsym(RTLD_NEXT, "SDL_UnlockTexture");
  if (g_locked) g_bright = Bright(g_locked, g_lockedPitch);
  g_locked = NULL;
  real(texture);
}

__attribute__((visibility("default"))) void SDL_RenderPresent(void* renderer) {
  static present_fn real;
  if (!real) real = (present_fn)dlsym(RTLD_NEXT, "SDL_RenderPresent");
  real(renderer);
  if (!g_bright) return;
  g_bright = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  struct stat st;
  const char* capture = getenv("SDL_DISKAUDIOFILE");
  long long size = capture && stat(capture, &st) == 0 ? (long long)st.st_size : -1;
  const char* out = getenv("QOR_AV_HOOK_OUT");
  FILE* f = out ? fopen(out, "a") : NULL;
  if (!f) return;
  fprintf(f, "%lld %lld\n", (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000, size);
  fclose(f);
}
