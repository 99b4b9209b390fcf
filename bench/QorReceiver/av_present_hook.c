/* Preloaded into ffplay by qorreceiver_av_sync_bench: notes each presented
 * picture whose luma is bright (a flash of the bench's clip) with the
 * monotonic time and the size of SDL's disk-driver capture at that moment.
 * QOR_AV_HOOK_OUT names the file of "microseconds capture_bytes" lines;
 * SDL_DISKAUDIOFILE the capture. The real SDL calls are reached through
 * RTLD_NEXT. */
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

int SDL_UpdateYUVTexture(void* texture, const void* rect, const uint8_t* y, int ypitch, const uint8_t* u, int upitch,
                         const uint8_t* v, int vpitch) {
  static update_yuv_fn real;
  if (!real) real = (update_yuv_fn)dlsym(RTLD_NEXT, "SDL_UpdateYUVTexture");
  g_bright = y && y[0] > 128 && y[ypitch * 8 + 8] > 128;
  return real(texture, rect, y, ypitch, u, upitch, v, vpitch);
}

void SDL_RenderPresent(void* renderer) {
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
