// Playback figures of the player core, through the MediaPlayer_* exports.
//
//   qorreceiver_playback_bench [work folder] [pacing seconds]
//
// 1. CPU: a 1080p H.264 + AAC clip played to its end at normal pace (SDL's
//    dummy driver), the process's CPU time beside `ffmpeg -threads 4 -i f
//    -f null -` decoding the same file (the player's video decoder runs 4
//    FFmpeg threads too).
// 2. Pacing: a longer clip played with SDL's disk driver. Each video
//    callback's wall time against the ideal schedule (first callback plus the
//    pts distance), and the A/V offset: the shown frame's pts minus the sound
//    the device had played by then (the capture's size, placed on the
//    audio timeline by finding ffmpeg's own decode of the first samples in
//    it; the disk driver writes one 1024-sample period at a time, so the
//    audio clock has a granularity of about 21 ms).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds(int who) {
  struct rusage u;
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a command line (no shell) and waits; its exit code.
int Run(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      if (!std::freopen(stdoutPath.c_str(), "wb", stdout)) ::_exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Record {
  int64_t pts;
  int64_t wallUs;
  long long played;  // capture size when the callback ran
};

struct Host {
  std::mutex lock;
  std::vector<Record> frames;
  std::atomic<int> finished{0};
  std::string capture;
};

void OnState(void* user, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) static_cast<Host*>(user)->finished = 1;
}
void OnVideo(void* user, int, uint8_t*, int, int, int, int pts, int) {
  auto* h = static_cast<Host*>(user);
  Record r{pts, NowUs(), h->capture.empty() ? 0 : SizeOf(h->capture)};
  std::lock_guard<std::mutex> l(h->lock);
  h->frames.push_back(r);
}
void OnAudio(void*, int, uint8_t*, int, int, int) {}

// Plays `path` to its end; false when it does not finish within the limit.
bool Play(const std::string& path, Host& host, int limitSeconds) {
  void* player = nullptr;
  std::string url = "file://" + path;
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, &host, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                         &host, 0, 1, 0, 0) != 0)
    return false;
  int64_t deadline = NowUs() + static_cast<int64_t>(limitSeconds) * 1000000;
  while (!host.finished.load() && NowUs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MediaPlayer_Stop(player);
  return host.finished.load() != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "qorreceiver_bench_media";
  int pacingSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  ::mkdir(dir.c_str(), 0755);

  // --- CPU beside ffmpeg ---
  std::string hd = dir + "/hd_1080p_10s.mp4";
  if (!Exists(hd) &&
      Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
           "yuv420p", "-c:a", "aac", "-ac", "2", hd}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", hd.c_str());
    return 1;
  }
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  double ffBefore = CpuSeconds(RUSAGE_CHILDREN);
  Run({"ffmpeg", "-v", "error", "-threads", "4", "-i", hd, "-f", "null", "-"});
  double ffCpu = CpuSeconds(RUSAGE_CHILDREN) - ffBefore;
  Host hdHost;
  double before = CpuSeconds(RUSAGE_SELF);
  int64_t wall0 = NowUs();
  bool ok = Play(hd, hdHost, 60);
  double playerCpu = CpuSeconds(RUSAGE_SELF) - before;
  std::printf("cpu: 1080p30 H.264+AAC 10 s: player %.2f s CPU (%.1f s wall, %zu frames%s), ffmpeg -threads 4 -f null "
              "%.2f s CPU, ratio %.2f\n",
              playerCpu, (NowUs() - wall0) / 1e6, hdHost.frames.size(), ok ? "" : ", did not finish", ffCpu,
              ffCpu > 0 ? playerCpu / ffCpu : 0.0);

  // --- Pacing of a video-only clip (the frame clock alone) ---
  std::string silent = dir + "/pacing_video_" + std::to_string(pacingSeconds) + "s.mp4";
  if (!Exists(silent) &&
      Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001", "-t",
           std::to_string(pacingSeconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", silent}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", silent.c_str());
    return 1;
  }
  {
    Host videoOnly;
    ok = Play(silent, videoOnly, pacingSeconds + 30);
    std::vector<Record> f = videoOnly.frames;
    double meanAbs = 0, worst = 0, head = 0, tail = 0;
    size_t tenth = std::max<size_t>(1, f.size() / 10);
    for (size_t i = 0; i < f.size(); ++i) {
      double d = static_cast<double>((f[i].wallUs - f[0].wallUs) - (f[i].pts - f[0].pts));
      meanAbs += std::fabs(d);
      worst = std::max(worst, std::fabs(d));
      if (i < tenth) head += d;
      if (i >= f.size() - tenth) tail += d;
    }
    if (!f.empty())
      std::printf("pacing, video only (29.97 fps): %zu frames over %.1f s%s: deviation from the ideal schedule mean "
                  "%.2f ms, worst %.2f ms, drift (last tenth minus first tenth) %.2f ms\n",
                  f.size(), (f.back().wallUs - f.front().wallUs) / 1e6, ok ? "" : " (did not finish)",
                  meanAbs / f.size() / 1000, worst / 1000, (tail - head) / tenth / 1000);
  }

  // --- Pacing and A/V offset ---
  std::string clip = dir + "/pacing_" + std::to_string(pacingSeconds) + "s.mp4";
  if (!Exists(clip) &&
      Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", std::to_string(pacingSeconds), "-c:v", "libx264",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", clip}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", clip.c_str());
    return 1;
  }
  std::string ref = dir + "/pacing_ref.s16";
  Run({"ffmpeg", "-y", "-v", "error", "-i", clip, "-map", "0:a", "-t", "1", "-f", "s16le", "-ac", "2", "-ar", "48000",
       ref});
  Host host;
  host.capture = dir + "/pacing_capture.s16";
  std::remove(host.capture.c_str());
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", host.capture.c_str(), 1);
  ok = Play(clip, host, pacingSeconds + 30);
  std::vector<Record> frames = host.frames;
  if (frames.size() < 10) {
    std::fprintf(stderr, "pacing: too few frames\n");
    return 1;
  }
  std::vector<double> dev;
  for (const Record& r : frames)
    dev.push_back(static_cast<double>((r.wallUs - frames[0].wallUs) - (r.pts - frames[0].pts)));
  double meanAbs = 0, worst = 0;
  for (double d : dev) {
    meanAbs += std::fabs(d);
    worst = std::max(worst, std::fabs(d));
  }
  meanAbs /= dev.size();
  size_t tenth = std::max<size_t>(1, dev.size() / 10);
  double headDev = 0, tailDev = 0;
  for (size_t i = 0; i < tenth; ++i) {
    headDev += dev[i];
    tailDev += dev[dev.size() - 1 - i];
  }
  std::printf("pacing, with sound (following the audio clock): %zu frames over %.1f s%s: deviation from the ideal schedule mean %.2f ms, worst %.2f ms, "
              "drift (last tenth minus first tenth) %.2f ms\n",
              frames.size(), (frames.back().wallUs - frames.front().wallUs) / 1e6, ok ? "" : " (did not finish)",
              meanAbs / 1000, worst / 1000, (tailDev - headDev) / tenth / 1000);

  std::string played = ReadAll(host.capture);
  std::string want = ReadAll(ref);
  size_t refStart = 0;
  while (refStart < want.size() && want[refStart] == 0) ++refStart;
  refStart &= ~static_cast<size_t>(3);
  size_t at = want.size() > refStart + 4096 ? played.find(want.substr(refStart, 4096)) : std::string::npos;
  if (at == std::string::npos) {
    std::printf("a/v: the start of the sound was not found in the capture\n");
    return 0;
  }
  const double bytesPerUs = 48000.0 * 4 / 1e6;
  std::vector<double> offsets;
  for (const Record& r : frames) {
    if (r.played <= static_cast<long long>(at)) continue;  // no sound yet
    double audioUs = (static_cast<double>(r.played) - at + refStart) / bytesPerUs;
    offsets.push_back(r.pts - audioUs);
  }
  if (offsets.empty()) {
    std::printf("a/v: no frame shown while sound played\n");
    return 0;
  }
  double mean = 0, worstAv = 0;
  for (double o : offsets) {
    mean += o;
    worstAv = std::max(worstAv, std::fabs(o));
  }
  mean /= offsets.size();
  size_t n = std::max<size_t>(1, offsets.size() / 10);
  double head = 0, tail = 0;
  for (size_t i = 0; i < n; ++i) {
    head += offsets[i];
    tail += offsets[offsets.size() - 1 - i];
  }
  std::printf("a/v: video pts minus played audio over %zu frames: mean %.1f ms, worst %.1f ms, drift (last tenth "
              "minus first tenth) %.1f ms (audio clock granularity about 21 ms)\n",
              offsets.size(), mean / 1000, worstAv / 1000, (tail - head) / n / 1000);
  return 0;
}
