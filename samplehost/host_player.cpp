// Sample-host part of the media player core: create a player through the
// MediaPlayer_* exports, print the state codes it reports, query it while it
// runs, and stop it, as the host's scripts do.
#include <atomic>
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

std::atomic<int> g_videoFrames{0};
std::atomic<long long> g_audioBytes{0};

void OnState(void* user, int sdkObject, int state, int code) {
  std::printf("  state callback: object=%d state=%d code=%d\n", sdkObject, state, code);
  std::fflush(stdout);
}
void OnVideo(void*, int, uint8_t*, int, int, int, int, int) { g_videoFrames++; }
void OnAudio(void*, int, uint8_t*, int size, int, int) { g_audioBytes += size; }

// Plays `url` for `seconds`, printing what the getters say every 500 ms.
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

  void* player = nullptr;
  int rc = create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                  nullptr, 1 /* no sound device output */, 1, 0, 0);
  std::printf("  MediaPlayer_Create(%s) = %d\n", url.c_str(), rc);
  if (rc != 0) return 1;
  auto start = std::chrono::steady_clock::now();
  for (int step = 0; step <= seconds * 2; ++step) {
    int s = -1, dur = 0, pos = 0, w = 0, h = 0, sr = 0, ch = 0, bits = 0;
    double fps = 0;
    state(player, &s);
    duration(player, &dur);
    position(player, &pos);
    int vi = videoInfo(player, &w, &h, &fps);
    audioInfo(player, &sr, &ch, &bits);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    std::printf(
        "  t=%lldms state=%d video=%s%dx%d@%.3f codec=%d audio=%dHz/%dch/%dbit codec=%d duration=%dms "
        "position=%dms frames=%d audioBytes=%lld\n",
        ms, s, vi == 0 ? "" : "(unknown)", w, h, fps, videoCodec(player), sr, ch, bits, audioCodec(player), dur, pos,
        g_videoFrames.load(), g_audioBytes.load());
    std::fflush(stdout);
    if (step < seconds * 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto stopStart = std::chrono::steady_clock::now();
  rc = stop(player);
  long long stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart)
                         .count();
  std::printf("  MediaPlayer_Stop = %d after %lldms\n", rc, stopMs);
  return rc == 0 ? 0 : 1;
}

int RunPlay(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qor_samplehost play <url|path> [seconds]\n");
    return 2;
  }
  std::string url = args[0];
  // A bare path is played as a local file.
  if (url.find("://") == std::string::npos && !url.empty() && url[0] == '/') url = "file://" + url;
  int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;
  if (seconds < 0) seconds = 0;
  return Play(url, seconds);
}

int Demo(const samplehost::DemoContext& context) { return Play("file://" + context.clipPath, 1); }

const bool kRegistered = samplehost::RegisterCommand(
    {"play", "<url|path> [seconds]  create a player, print its state codes and queries, stop it", 30, RunPlay, Demo});

}  // namespace
