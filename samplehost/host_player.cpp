// Sample-host part of the media player core: create a player through the
// MediaPlayer_* exports, print the state codes it reports, query it while it
// runs, and stop it, as the host's scripts do.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"

namespace {

using samplehost::kExitCannotOpen;
using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;
using samplehost::PlayerCodeIsWarning;
using samplehost::PlayerCodeMeaning;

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

// The exports the host uses, looked up by name.
struct PlayerApi {
  CreateFn create = nullptr;
  HandleFn stop = nullptr;
  IntOutFn state = nullptr;
  IntOutFn duration = nullptr;
  IntOutFn position = nullptr;
  VideoInfoFn videoInfo = nullptr;
  AudioInfoFn audioInfo = nullptr;
  HandleFn videoCodec = nullptr;
  HandleFn audioCodec = nullptr;

  bool Load() {
    // The logger is named before the player core (which logs into it) loads.
    samplehost::LibraryLogFile();
    void* lib = samplehost::OpenLibrary("QorReceiver");
    create = samplehost::ExportAs<CreateFn>(lib, "MediaPlayer_Create");
    stop = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_Stop");
    state = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetCurrentState");
    duration = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetFileDuration");
    position = samplehost::ExportAs<IntOutFn>(lib, "MediaPlayer_GetCurrentPosition");
    videoInfo = samplehost::ExportAs<VideoInfoFn>(lib, "MediaPlayer_GetVideoInfo");
    audioInfo = samplehost::ExportAs<AudioInfoFn>(lib, "MediaPlayer_GetAudioInfo");
    videoCodec = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_GetVideoCodeId");
    audioCodec = samplehost::ExportAs<HandleFn>(lib, "MediaPlayer_GetAudioCodeId");
    return create && stop && state && duration && position && videoInfo && audioInfo && videoCodec && audioCodec;
  }
};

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
  std::atomic<bool> finished{false};   // code 101: the end of the input was shown
  std::atomic<int> failureCode{0};     // the first negative code other than the live warnings
};
Figures g_figures;

// What a code of the state callback (and a result of MediaPlayer_Create)
// means to the host.
void OnState(void* user, int sdkObject, int state, int code) {
  std::printf("  state callback: object=%d state=%d code=%d: %s\n", sdkObject, state, code, PlayerCodeMeaning(code));
  std::fflush(stdout);
  if (code == 101) g_figures.finished = true;
  int none = 0;
  if (code < 0 && !PlayerCodeIsWarning(code)) g_figures.failureCode.compare_exchange_strong(none, code);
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

double CpuSeconds() { return qor_platform::ProcessCpuSeconds(); }

// Chooses SDL's audio driver the way a desktop host would: the default one
// when a device opens, else the "dummy" driver, saying so. SDL is probed
// through its own library so that the player's use of it is unchanged.
void ChooseAudioDriver() {
  if (std::getenv("SDL_AUDIODRIVER")) return;
#ifdef _WIN32
  const char* kSdl = "SDL2.dll";
#else
  const char* kSdl = "libSDL2-2.0.so.0";
#endif
  std::string error;
  void* sdl = qor_platform::LoadDynamicLibrary(kSdl, &error);
  if (!sdl) return;
  using InitFn = int (*)(uint32_t);
  using QuitFn = void (*)(uint32_t);
  using CountFn = int (*)(int);
  auto init = reinterpret_cast<InitFn>(qor_platform::FindSymbol(sdl, "SDL_InitSubSystem"));
  auto quit = reinterpret_cast<QuitFn>(qor_platform::FindSymbol(sdl, "SDL_QuitSubSystem"));
  auto count = reinterpret_cast<CountFn>(qor_platform::FindSymbol(sdl, "SDL_GetNumAudioDevices"));
  const uint32_t kInitAudio = 0x10;
  bool ok = init && quit && count && init(kInitAudio) == 0 && count(0) > 0;
  if (init && quit && ok) quit(kInitAudio);
  if (!ok) {
    qor_platform::SetEnvironment("SDL_AUDIODRIVER", "dummy");
    std::printf("  no sound device opens here: audio plays through SDL's dummy driver\n");
  }
}

void PrintStatus(void* player, std::chrono::steady_clock::time_point start, const PlayerApi& api) {
  int s = -1, dur = 0, pos = 0, w = 0, h = 0, sr = 0, ch = 0, bits = 0;
  double fps = 0;
  api.state(player, &s);
  api.duration(player, &dur);
  api.position(player, &pos);
  int vi = api.videoInfo(player, &w, &h, &fps);
  api.audioInfo(player, &sr, &ch, &bits);
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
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
      ms, s, vi == 0 ? "" : "(unknown)", w, h, fps, api.videoCodec(player), sr, ch, bits, api.audioCodec(player), dur,
      pos, frames, audioBytes);
  std::fflush(stdout);
}

// Plays `url` for at most `seconds` (until play finishes for files),
// printing what the getters say every 500 ms and the playback figures. The
// play fails when the player ends without showing the end of the input or
// reports a failure code; the reason and the player's log file are printed.
int Play(const std::string& url, int seconds) {
  PlayerApi api;
  if (!api.Load()) return kExitNoLibrary;
  const std::string& logFile = samplehost::LibraryLogFile();
  const std::string details = logFile.empty() ? std::string() : "; the player's log: " + logFile;

  ChooseAudioDriver();
  double cpuStart = CpuSeconds();
  void* player = nullptr;
  int rc = api.create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                      nullptr, 0 /* play through the sound device */, 1, 0, 0);
  std::printf("  MediaPlayer_Create(%s) = %d\n", url.c_str(), rc);
  if (rc != 0) {
    samplehost::Report("play", "the player was not created: code " + std::to_string(rc) + ", " + PlayerCodeMeaning(rc) +
                                   details);
    return kExitFailed;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  auto nextStatus = start;
  bool ended = false;  // the player stopped on its own (state ready or stopped)
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextStatus) {
      PrintStatus(player, start, api);
      nextStatus += std::chrono::milliseconds(500);
    }
    int state = -1;
    api.state(player, &state);
    ended = state == 0 || state == 2;
    if (g_figures.finished || g_figures.failureCode != 0 || ended || now >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintStatus(player, start, api);
  auto stopStart = std::chrono::steady_clock::now();
  rc = api.stop(player);
  long long stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart)
                         .count();
  double playSeconds = std::chrono::duration<double>(stopStart - start).count();
  std::printf("  MediaPlayer_Stop = %d after %lldms\n", rc, stopMs);
  int frames;
  {
    std::lock_guard<std::mutex> guard(g_figures.lock);
    const Figures& f = g_figures;
    frames = f.videoFrames;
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
  const int failure = g_figures.failureCode;
  if (failure != 0) {
    samplehost::Report("play", "play failed: code " + std::to_string(failure) + ", " + PlayerCodeMeaning(failure) + details);
    return kExitFailed;
  }
  if (ended && !g_figures.finished) {
    samplehost::Report("play", "the player stopped before the end of the input" + details);
    return kExitFailed;
  }
  if (frames == 0) {
    samplehost::Report("play", "no video frame arrived within " + std::to_string(seconds) + " s" + details);
    return kExitFailed;
  }
  if (rc != 0) {
    samplehost::Report("play", "MediaPlayer_Stop = " + std::to_string(rc) + ", " + PlayerCodeMeaning(rc) + details);
    return kExitFailed;
  }
  return kExitOk;
}

int RunPlay(const std::vector<std::string>& args) {
  std::string url;
  int seconds = 0;
  const int rc = samplehost::ParsePlayArguments("play", args, 30, &url, &seconds);
  return rc == kExitOk ? Play(url, seconds) : rc;
}

// The demo plays the generated clip to its end (code 101), with frames.
// The bound is generous: a loaded machine plays the 5 s clip slower.
int Demo(const samplehost::DemoContext& context) { return Play("file://" + context.clipPath, 60); }

const bool kRegistered = samplehost::RegisterCommand(
    {"play", "URL|FILE [SECONDS]",
     "play through the MediaPlayer_* exports (file://, http(s)://, rtmp://, rtsp://, a.b.c.d:port for the camera's\n"
     "raw TCP stream; a bare path is a file) for at most SECONDS (default 30; files end at their end); prints the\n"
     "state codes with their meaning, the getters every 500 ms and the pacing figures. Fails when the player\n"
     "reports a failure or stops before the end.",
     30, RunPlay, Demo});

}  // namespace
