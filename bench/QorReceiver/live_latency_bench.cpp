// Live latency of the player core on loopback RTMP, through the exports,
// beside ffplay's low-delay floor on the same stream at the same time.
//
//   qorreceiver_live_latency_bench [seconds=60] [window seconds=10] [av|av-quiet|video] [max delay ms]
//                                  [WxH=320x180]
//
// "video": the stream carries no audio. "av-quiet": the player is created
// with no audio output (its audio thread keeps to real time by itself), which
// takes the clock of SDL's device out of the figure: on a machine without a
// sound card SDL's dummy device plays slower than real time, and a player
// that follows the audio clock falls behind until its drop rules catch it
// (ffplay's own figure shows the same with audio). A fourth argument above 0
// is handed to MediaPlayer_SetLiveMaxDelay.
//
// The stream, its stamps and ffplay's hook are live_stamp.h's: a picture's
// delay is the wall time at which it reaches the host less the time it was
// made, for the player (its video callback) and for ffplay (its
// SDL_RenderPresent), on the same stream from the same moment. The figures
// include encoding and nginx, the same for both. They are printed per window
// (mean, 95th percentile, worst), so that growth over a long run shows, and
// the steady figures side by side in frame intervals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "live_stamp.h"

namespace {

using qorbench::WallUs;
using Sample = qortest::DelaySample;

constexpr int kFps = 25;

std::atomic<int> g_errors{0};

void OnState(void*, int, int state, int code) {
  std::printf("state callback: state=%d code=%d\n", state, code);
  if (code < 0) ++g_errors;
}

struct Figures {
  double mean = 0;
  int64_t p95 = 0;
  int64_t worst = 0;
  size_t count = 0;
};

Figures Summarise(std::vector<int64_t> delays) {
  Figures f;
  if (delays.empty()) return f;
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (int64_t d : delays) sum += static_cast<double>(d);
  f.count = delays.size();
  f.mean = sum / static_cast<double>(delays.size());
  f.p95 = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
  f.worst = delays.back();
  return f;
}

void Print(const char* label, const Figures& f) {
  std::printf("%-34s frames=%5zu mean=%7.1f ms p95=%7.1f ms worst=%7.1f ms\n", label, f.count, f.mean / 1000.0,
              static_cast<double>(f.p95) / 1000.0, static_cast<double>(f.worst) / 1000.0);
}

// The delays of the samples taken from `fromUs` on (wall time).
std::vector<int64_t> DelaysFrom(const std::vector<Sample>& samples, int64_t fromUs, int64_t toUs) {
  std::vector<int64_t> delays;
  for (const Sample& s : samples)
    if (s.atUs >= fromUs && s.atUs < toUs) delays.push_back(s.delayUs);
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(15, std::atoi(argv[1])) : 60;
  int window = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  bool videoOnly = argc > 3 && std::strcmp(argv[3], "video") == 0;
  bool quiet = argc > 3 && std::strcmp(argv[3], "av-quiet") == 0;
  int maxDelayMs = argc > 4 ? std::atoi(argv[4]) : 0;
  std::string size = argc > 5 ? argv[5] : "320x180";
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);

  qorbench::StampedStream stream("live_latency");
  qorbench::StampedStreamOptions options;
  options.size = size;
  options.fps = kFps;
  options.audio = !videoOnly;
  options.seconds = seconds + 40;
  if (!stream.Start("latency", options)) return 1;
  const std::string url = stream.Url();
  qorbench::StampSink sink(stream.Base());

  // ffplay on the same stream from the same moment.
  const std::string hookOut = stream.Root() / "ffplay_stamps.txt";
  qortest::Child ffplay;
  qorbench::StartFfplay(ffplay, url, stream.Root(), hookOut);

  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, qorbench::StampSink::OnVideo, nullptr,
                             nullptr, nullptr, nullptr, &sink, quiet ? 1 : 0, 1, 0, 0);
  if (r != 0) {
    std::fprintf(stderr, "MediaPlayer_Create: %d\n", r);
    return 1;
  }
  if (maxDelayMs > 0) MediaPlayer_SetLiveMaxDelay(player, maxDelayMs);
  std::printf("%s %d fps on %s for %d s, %s, maximum delay %s\n", size.c_str(), kFps, url.c_str(), seconds,
              videoOnly ? "video only" : quiet ? "video and audio, no audio output" : "video and audio",
              maxDelayMs > 0 ? (std::to_string(maxDelayMs) + " ms").c_str() : "the default");
  int64_t start = WallUs();
  int64_t windowStart = start;
  Figures steady;
  Figures last;
  while (WallUs() - start < static_cast<int64_t>(seconds) * 1000000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t now = WallUs();
    if (now - windowStart < static_cast<int64_t>(window) * 1000000) continue;
    Figures f = Summarise(DelaysFrom(sink.Samples(), windowStart, now));
    char label[64];
    std::snprintf(label, sizeof label, "player, window at %4" PRId64 " s", (windowStart - start) / 1000000);
    Print(label, f);
    last = f;
    windowStart = now;
  }
  int64_t end = WallUs();
  MediaPlayer_Stop(player);
  ffplay.Stop(2000);

  // The first window holds both start-ups; the rest is the steady figure.
  int64_t steadyFrom = start + static_cast<int64_t>(window) * 1000000;
  steady = Summarise(DelaysFrom(sink.Samples(), steadyFrom, end));
  std::vector<Sample> ffplaySamples = qorbench::FfplaySamples(hookOut, stream.Base());
  Figures reference = Summarise(DelaysFrom(ffplaySamples, steadyFrom, end));
  std::printf("\n");
  Print("player core, steady", steady);
  Print("player core, last window", last);
  Print("ffplay -fflags nobuffer -flags low_delay", reference);
  if (steady.count > 0 && reference.count > 0) {
    const double interval = 1000000.0 / kFps;
    std::printf("player minus ffplay: %.1f ms mean (%.2f frame intervals), %.1f ms p95\n",
                (steady.mean - reference.mean) / 1000.0, (steady.mean - reference.mean) / interval,
                static_cast<double>(steady.p95 - reference.p95) / 1000.0);
  }
  std::printf("state errors: %d\n", g_errors.load());
  return 0;
}
