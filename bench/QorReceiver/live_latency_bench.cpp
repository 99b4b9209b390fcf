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
// nginx (rtmp module) runs on 127.0.0.1; ffmpeg publishes a generated 25 fps
// H.264 (+ AAC) stream with -re. Each picture carries the wall-clock
// milliseconds of its making twice: as its pts (setpts with RTCTIME minus a
// base time K taken here) and drawn into its top rows (stamp.h). A picture
// stamped s was made at K + s; its delay is the wall time at which it reaches
// the host minus K + s: for the player, its video callback (the stamp read
// from the picture handed over); for ffplay -fflags nobuffer -flags
// low_delay, started on the same stream at the same moment (SDL dummy
// drivers), its SDL_RenderPresent after the upload of that picture, seen
// through a preloaded hook (stamp_present_hook.c). The figures include
// encoding and nginx, the same for both. They are printed per window (mean,
// 95th percentile, worst), so that growth over a long run shows, and the
// steady figures side by side in frame intervals.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "stamp.h"

namespace {

constexpr int kFps = 25;

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Sample {
  int64_t atUs;     // wall time at which the picture reached the host
  int64_t delayUs;  // that time minus the picture's making time
};

std::mutex g_lock;
std::vector<Sample> g_samples;
int64_t g_base = 0;  // K
std::atomic<int> g_errors{0};

void OnVideo(void*, int, uint8_t* data, int format, int width, int height, int, int) {
  int64_t now = WallUs();
  // Formats 0 and 3 begin with the luma plane, rows packed at the width.
  if (!data || (format != 0 && format != 3) || width < QOR_STAMP_BITS * QOR_STAMP_BLOCK || height < QOR_STAMP_ROWS)
    return;
  int64_t made = g_base + QorReadStamp(data, width, 1) * 1000;
  std::lock_guard<std::mutex> lock(g_lock);
  g_samples.push_back({now, now - made});
}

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

// ffplay's presented pictures, from its hook's file.
std::vector<Sample> FfplaySamples(const std::string& path) {
  std::vector<Sample> samples;
  std::ifstream in(path);
  long long at = 0, stamp = 0;
  while (in >> at >> stamp) samples.push_back({at, at - (g_base + stamp * 1000)});
  return samples;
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

  qortest::TempDir root("live_latency");
  qortest::NginxServer nginx;
  if (!nginx.Start(root.Path())) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  std::string url = nginx.RtmpUrl("latency");
  g_base = WallUs();
  std::string base = std::to_string(g_base);
  qortest::Child publisher;
  // Milliseconds as the time base, so that the stamp is exact; the stamp is
  // drawn on a crop of the top rows only (geq per pixel is slow).
  std::string stamp = "(RTCTIME-" + base + ")/(TB*1000000)";
  std::string draw = "crop=" + std::to_string(QOR_STAMP_BITS * QOR_STAMP_BLOCK) + ":" +
                     std::to_string(QOR_STAMP_ROWS) + ":0:0,geq=lum='16+219*mod(floor(floor(T*1000+0.5)/pow(2\\,floor(X/" +
                     std::to_string(QOR_STAMP_BLOCK) + ")))\\,2)':cb=128:cr=128";
  std::string graph = "[0:v]settb=1/1000,setpts=" + stamp + ",split[pic][top];[top]" + draw +
                      "[mark];[pic][mark]overlay=0:0[v]";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(kFps)};
  if (!videoOnly) {
    args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    graph += ";[1:a]asetpts=" + stamp + "[a]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-g", std::to_string(kFps), "-pix_fmt", "yuv420p"});
  if (!videoOnly) args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "64k"});
  args.insert(args.end(), {"-t", std::to_string(seconds + 40), "-f", "flv", url});
  if (!publisher.Start(args, root / "publisher.log")) {
    std::fprintf(stderr, "publisher did not start\n");
    return 1;
  }
  if (!qortest::WaitForStream(url, 20000)) {
    std::fprintf(stderr, "the stream did not come up: %s\n", (root / "publisher.log").c_str());
    return 1;
  }

  // ffplay on the same stream from the same moment.
  std::string hookOut = root / "ffplay_stamps.txt";
  qortest::Child ffplay;
  qortest::RunOptions ffplayEnv;
  ffplayEnv.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"LD_PRELOAD", QOR_STAMP_HOOK},
                   {"QOR_STAMP_HOOK_OUT", hookOut}};
  ffplayEnv.cwd = root.Path();
  ffplay.Start({"ffplay", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-i", url},
               root / "ffplay.log", ffplayEnv);

  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, nullptr, nullptr, nullptr,
                             nullptr, nullptr, quiet ? 1 : 0, 1, 0, 0);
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
    std::vector<int64_t> delays;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      delays = DelaysFrom(g_samples, windowStart, now);
    }
    Figures f = Summarise(delays);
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
  {
    std::lock_guard<std::mutex> lock(g_lock);
    steady = Summarise(DelaysFrom(g_samples, steadyFrom, end));
  }
  std::vector<Sample> ffplaySamples = FfplaySamples(hookOut);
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
  publisher.Stop(2000);
  nginx.Stop();
  return 0;
}
