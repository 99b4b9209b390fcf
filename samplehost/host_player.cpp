// Sample-host part of the media player core: create a player through the
// MediaPlayer_* exports, print the state codes it reports, query it while it
// runs, and stop it, as the host's scripts do.
#include <dlfcn.h>
#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using StateCb = void (*)(void*, int, int, int);
using VideoCb = void (*)(void*, int, uint8_t*, int, int, int, int, int);
using AudioCb = void (*)(void*, int, uint8_t*, int, int, int);
using LastPtsCb = void (*)(void*, int, int, int);
using SeiCb = void (*)(void*, int, const uint8_t*, int);
using CreateFn = int (*)(void**, const char*, int, StateCb, void*, VideoCb, AudioCb, LastPtsCb, SeiCb, const char*,
                         void*, uint8_t, int, uint8_t, uint8_t);
using HandleFn = int (*)(void*);
using IntOutFn = int (*)(void*, int*);
using VideoInfoFn = int (*)(void*, int*, int*, double*);
using AudioInfoFn = int (*)(void*, int*, int*, int*);

void* Library() {
  static void* library = samplehost::OpenLibrary("QorReceiver");
  return library;
}

// Playback figures gathered on the player's callback threads.
struct Figures {
  std::mutex lock;  // protects everything below
  int videoFrames = 0;
  long long audioBytes = 0;
  bool haveFirst = false;
  std::chrono::steady_clock::time_point firstAt;
  int64_t firstPts = 0;
  double sumDeviationMs = 0, worstDeviationMs = 0;
  bool haveAudio = false;
  int64_t lastAudioPts = 0;  // pts of the newest audio block handed to the host
  double sumAvMs = 0, worstAvMs = 0;
  int avSamples = 0;
  std::atomic<bool> finished{false};
};
Figures g_figures;

void OnState(void* user, int sdkObject, int state, int code) {
  std::printf("  state callback: object=%d state=%d code=%d%s\n", sdkObject, state, code,
              code == 100 ? " (first frame)" : code == 101 ? " (play finished)" : "");
  std::fflush(stdout);
  if (code == 101 || code < 0) g_figures.finished = true;
}

// Callback times against the ideal schedule (first callback + pts distance),
// and the video pts against the newest audio block handed over.
void OnVideo(void*, int, uint8_t*, int, int, int, int pts, int) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(g_figures.lock);
  Figures& f = g_figures;
  f.videoFrames++;
  if (!f.haveFirst) {
    f.haveFirst = true;
    f.firstAt = now;
    f.firstPts = pts;
    return;
  }
  double actualMs = std::chrono::duration<double, std::milli>(now - f.firstAt).count();
  double idealMs = (static_cast<int64_t>(pts) - f.firstPts) / 1000.0;
  double deviation = std::abs(actualMs - idealMs);
  f.sumDeviationMs += deviation;
  f.worstDeviationMs = std::max(f.worstDeviationMs, deviation);
  if (f.haveAudio) {
    double av = std::abs((static_cast<int64_t>(pts) - f.lastAudioPts) / 1000.0);
    f.sumAvMs += av;
    f.worstAvMs = std::max(f.worstAvMs, av);
    f.avSamples++;
  }
}

void OnAudio(void*, int, uint8_t*, int size, int pts, int) {
  std::lock_guard<std::mutex> guard(g_figures.lock);
  g_figures.audioBytes += size;
  g_figures.haveAudio = true;
  g_figures.lastAudioPts = pts;
}

double CpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Chooses SDL's audio driver the way a desktop host would: the default one
// when a device opens, else the "dummy" driver, saying so. SDL is probed
// through its own library so that the player's use of it is unchanged.
void ChooseAudioDriver() {
  if (std::getenv("SDL_AUDIODRIVER")) return;
  void* sdl = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!sdl) return;
  using InitFn = int (*)(uint32_t);
  using QuitFn = void (*)(uint32_t);
  using CountFn = int (*)(int);
  auto init = reinterpret_cast<InitFn>(::dlsym(sdl, "SDL_InitSubSystem"));
  auto quit = reinterpret_cast<QuitFn>(::dlsym(sdl, "SDL_QuitSubSystem"));
  auto count = reinterpret_cast<CountFn>(::dlsym(sdl, "SDL_GetNumAudioDevices"));
  const uint32_t kInitAudio = 0x10;
  bool ok = init && quit && count && init(kInitAudio) == 0 && count(0) > 0;
  if (init && quit && ok) quit(kInitAudio);
  if (!ok) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::printf("  no sound device opens here: audio plays through SDL's dummy driver\n");
  }
}

// Plays `url` for at most `seconds` (until play finishes for files),
// printing what the getters say every 500 ms and the playback figures.
int Play(const std::string& url, int seconds) {
  void* lib = Library();
  if (!lib) return 1;
  auto create = samplehost::ExportAs<CreateFn>(lib, "MediaPlayer_Create");
  auto stop = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_Stop");
  auto state = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetCurrentState");
  auto duration = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetFileDuration");
  auto position = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetCurrentPosition");
  auto videoInfo = samplehost::ExportAs<VideoInfoFn>(lib, "MediaPlayer_GetVideoInfo");
  auto audioInfo = samplehost::ExportAs<AudioInfoFn>(lib, "MediaPlayer_GetAudioInfo");
  auto videoCodec = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_GetVideoCodeId");
  auto audioCodec = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_GetAudioCodeId");
  if (!create || !stop || !state || !duration || !position || !videoInfo || !audioInfo || !videoCodec || !audioCodec)
    return 1;

  ChooseAudioDriver();
  double cpuStart = CpuSeconds();
  void* player = nullptr;
  int rc = create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                  nullptr, 0 /* play through the sound device */, 1, 0, 0);
  std::printf("  MediaPlayer_Create(%s) = %d\n", url.c_str(), rc);
  if (rc != 0) return 1;
  auto start = std::chrono::steady_clock::now();
  for (int step = 0; step <= seconds * 2 && !g_figures.finished; ++step) {
    int s = -1, dur = 0, pos = 0, w = 0, h = 0, sr = 0, ch = 0, bits = 0;
    double fps = 0;
    state(player, &s);
    duration(player, &dur);
    position(player, &pos);
    int vi = videoInfo(player, &w, &h, &fps);
    audioInfo(player, &sr, &ch, &bits);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    int frames;
    long long audioBytes;
    {
      std::lock_guard<std::mutex> guard(g_figures.lock);
      frames = g_figures.videoFrames;
      audioBytes = g_figures.audioBytes;
    }
    std::printf(
        "  t=%lldms state=%d video=%s%dx%d@%.3f codec=%d audio=%dHz/%dch/%dbit codec=%d duration=%dms "
        "position=%dms frames=%d audioBytes=%lld\n",
        ms, s, vi == 0 ? "" : "(unknown)", w, h, fps, videoCodec(player), sr, ch, bits, audioCodec(player), dur, pos,
        frames, audioBytes);
    std::fflush(stdout);
    for (int i = 0; i < 50 && !g_figures.finished && step < seconds * 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto stopStart = std::chrono::steady_clock::now();
  rc = stop(player);
  long long stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart)
                         .count();
  double playSeconds = std::chrono::duration<double>(stopStart - start).count();
  std::printf("  MediaPlayer_Stop = %d after %lldms\n", rc, stopMs);
  {
    std::lock_guard<std::mutex> guard(g_figures.lock);
    const Figures& f = g_figures;
    int paced = f.videoFrames > 1 ? f.videoFrames - 1 : 1;
    std::printf("  figures: %d frames, %lld audio bytes in %.2f s; CPU %.2f s\n", f.videoFrames, f.audioBytes,
                playSeconds, CpuSeconds() - cpuStart);
    std::printf("  pacing: mean deviation %.2f ms, worst %.2f ms from the pts schedule\n", f.sumDeviationMs / paced,
                f.worstDeviationMs);
    if (f.avSamples > 0) {
      std::printf("  video pts against the newest audio block: mean %.2f ms, worst %.2f ms\n",
                  f.sumAvMs / f.avSamples, f.worstAvMs);
    }
  }
  return rc == 0 ? 0 : 1;
}

int RunPlay(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qor_samplehost play <url|path> [seconds]\n");
    return 2;
  }
  std::string url = args[0];
  // A bare path is played as a local file.
  if (url.find("://") == std::string::npos) {
    char resolved[PATH_MAX];
    if (::realpath(url.c_str(), resolved)) url = std::string("file://") + resolved;
  }
  int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 30;
  if (seconds < 0) seconds = 0;
  return Play(url, seconds);
}

// The demo plays the generated clip to its end (code 101).
int Demo(const samplehost::DemoContext& context) {
  if (Play("file://" + context.clipPath, 15) != 0) return 1;
  return g_figures.finished ? 0 : 1;
}

const bool kRegistered = samplehost::RegisterCommand(
    {"play", "<url|path> [seconds]  play (files to their end, at most `seconds`), print codes, queries and figures", 30, RunPlay, Demo});

}  // namespace
