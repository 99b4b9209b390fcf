// Live latency of the player core on loopback RTMP, through the exports.
//
//   qorreceiver_live_latency_bench [seconds=60] [window seconds=10] [av|av-quiet|video] [max delay ms]
//
// "video": the stream carries no audio. "av-quiet": the player is created
// with no audio output (its audio thread keeps to real time by itself), which
// takes the clock of SDL's device out of the figure: on a machine without a
// sound card SDL's dummy device plays slower than real time, and a player
// that follows the audio clock falls behind until its drop rules catch it
// (ffplay's own figure shows the same with audio). A fourth argument is
// handed to MediaPlayer_SetLiveMaxDelay.
//
// nginx (rtmp module) runs on 127.0.0.1; ffmpeg publishes a generated
// 320x180 25 fps H.264 + AAC stream with -re, its timestamps rewritten to
// the wall clock at the moment each picture is made (setpts with RTCTIME
// minus a base time K taken here). A picture with pts p was therefore made at
// K + p, and its delay is the wall time of its video callback minus K + p.
// The figure includes encoding, nginx and the player; it is printed per
// window (mean, 95th percentile, worst) so that growth over a long run shows.
// Afterwards ffplay -fflags nobuffer plays the same stream for a short while
// (SDL dummy drivers); its showinfo filter line for each picture is taken as
// its display time, which is at most a frame interval early.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Sample {
  int64_t atUs;     // wall time of the callback
  int64_t delayUs;  // callback time minus the picture's making time
};

std::mutex g_lock;
std::vector<Sample> g_samples;
int64_t g_base = 0;  // K
std::atomic<int> g_errors{0};

void OnVideo(void*, int, uint8_t*, int, int, int, int pts, int) {
  int64_t now = WallUs();
  int64_t made = g_base + static_cast<int64_t>(static_cast<uint32_t>(pts));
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
  std::printf("%-28s frames=%5zu mean=%7.1f ms p95=%7.1f ms worst=%7.1f ms\n", label, f.count, f.mean / 1000.0,
              static_cast<double>(f.p95) / 1000.0, static_cast<double>(f.worst) / 1000.0);
}

// ffplay -fflags nobuffer on `url` for `seconds`: delays from its showinfo lines.
std::vector<int64_t> FfplayDelays(const std::string& url, int seconds, const std::string& folder) {
  std::vector<int64_t> delays;
  int fds[2];
  if (::pipe(fds) != 0) return delays;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (::chdir(folder.c_str()) != 0) _exit(127);
    std::string limit = std::to_string(seconds);
    ::execlp("timeout", "timeout", limit.c_str(), "ffplay", "-hide_banner", "-fflags", "nobuffer", "-vf", "showinfo",
             "-i", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    int64_t now = WallUs();
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      size_t at = line.find("pts_time:");
      if (at == std::string::npos) continue;
      double pts = std::strtod(line.c_str() + at + 9, nullptr);
      delays.push_back(now - (g_base + static_cast<int64_t>(pts * 1e6)));
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(15, std::atoi(argv[1])) : 60;
  int window = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  bool videoOnly = argc > 3 && std::strcmp(argv[3], "video") == 0;
  bool quiet = argc > 3 && std::strcmp(argv[3], "av-quiet") == 0;
  int maxDelayMs = argc > 4 ? std::atoi(argv[4]) : 0;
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
  std::string stamp = "(RTCTIME-" + base + ")/(TB*1000000)";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=320x180:rate=25"};
  if (!videoOnly) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  args.insert(args.end(), {"-vf", "setpts=" + stamp, "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-g", "25"});
  if (!videoOnly) args.insert(args.end(), {"-af", "asetpts=" + stamp, "-c:a", "aac", "-b:a", "64k"});
  args.insert(args.end(), {"-t", std::to_string(seconds + 40), "-f", "flv", url});
  if (!publisher.Start(args, root / "publisher.log")) {
    std::fprintf(stderr, "publisher did not start\n");
    return 1;
  }

  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, nullptr, nullptr, nullptr,
                             nullptr, nullptr, quiet ? 1 : 0, 1, 0, 0);
  if (r != 0) {
    std::fprintf(stderr, "MediaPlayer_Create: %d\n", r);
    return 1;
  }
  if (maxDelayMs > 0) MediaPlayer_SetLiveMaxDelay(player, maxDelayMs);
  std::printf("player core on %s for %d s, %s, maximum delay %s\n", url.c_str(), seconds,
              videoOnly ? "video only" : quiet ? "video and audio, no audio output" : "video and audio",
              maxDelayMs > 0 ? (std::to_string(maxDelayMs) + " ms").c_str() : "the default (5000 ms)");
  int64_t start = WallUs();
  int64_t windowStart = start;
  Figures steady;
  Figures last;
  size_t taken = 0;
  while (WallUs() - start < static_cast<int64_t>(seconds) * 1000000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (WallUs() - windowStart < static_cast<int64_t>(window) * 1000000) continue;
    std::vector<int64_t> delays;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      for (size_t i = taken; i < g_samples.size(); ++i) delays.push_back(g_samples[i].delayUs);
      taken = g_samples.size();
    }
    Figures f = Summarise(delays);
    char label[64];
    std::snprintf(label, sizeof label, "window at %4" PRId64 " s", (windowStart - start) / 1000000);
    Print(label, f);
    // The first window holds the start-up; the second is the steady figure.
    if (windowStart > start && steady.count == 0) steady = f;
    last = f;
    windowStart = WallUs();
  }
  MediaPlayer_Stop(player);

  std::printf("\n");
  Print("player core, steady", steady);
  Print("player core, last window", last);
  std::vector<int64_t> ffplay = FfplayDelays(url, 20, root.Path());
  // ffplay's first seconds are its start-up; keep the second half.
  if (ffplay.size() > 10) ffplay.erase(ffplay.begin(), ffplay.begin() + static_cast<long>(ffplay.size() / 2));
  Print("ffplay -fflags nobuffer", Summarise(ffplay));
  std::printf("state errors: %d\n", g_errors.load());
  publisher.Stop(2000);
  nginx.Stop();
  return 0;
}
