// Peak memory of slow motion against normal speed, through the exports.
//
//   qorreceiver_slowmotion_memory_bench [work folder] [seconds]
//
// A 3840x1920 30 fps H.264 clip of 3 s (with grain, so that decoding costs
// what a real 360-degree clip costs) is played on the callback road twice,
// each time in a child process of its own so that each peak is its own: at
// normal speed, and with one variable-speed range of 0.25 over the whole
// clip (every picture shown four times: 12 s of play). Each child runs on
// one CPU, as on a loaded machine: the decoder is then slower than the
// pictures are shown, which is when slow-motion copies used to pile up. Each child plays for
// at most `seconds` (default 26) or to the end, samples its resident size
// every 100 ms and reports its peak (VmHWM) and the resident size at a few
// points; the parent prints both beside each other and their ratio.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "bench_process.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

std::atomic<int> g_finished{0};
std::atomic<long> g_frames{0};
void OnState(void*, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) g_finished = 1;
}
void OnVideo(void*, int, uint8_t*, int, int, int, int, int) { ++g_frames; }
void OnAudio(void*, int, uint8_t*, int, int, int) {}

// The child: plays and prints "peak_kb rss_at_10s frames seconds finished".
int PlayChild(const std::string& clip, const char* variableMsg, int seconds) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  void* player = nullptr;
  std::string url = "file://" + clip;
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, OnAudio, nullptr, nullptr,
                         variableMsg, nullptr, 0, 1, 0, 0) != 0)
    return 1;
  auto start = std::chrono::steady_clock::now();
  long rssAt10 = -1;
  double elapsed = 0;
  while (!g_finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    elapsed = qorbench::Seconds(std::chrono::steady_clock::now() - start);
    if (rssAt10 < 0 && elapsed >= 10) rssAt10 = StatusKb("VmRSS");
    if (elapsed >= seconds) break;
  }
  long peak = StatusKb("VmHWM");
  MediaPlayer_Stop(player);
  std::printf("%ld %ld %ld %.1f %d\n", peak, rssAt10, g_frames.load(), elapsed, g_finished.load());
  return 0;
}

struct Figures {
  long peakKb = -1, rssAt10Kb = -1, frames = 0;
  double seconds = 0;
  int finished = 0;
};

Figures RunChild(const std::string& self, const std::string& clip, const std::string& mode, int seconds) {
  Figures f;
  int fds[2];
  if (::pipe(fds) != 0) return f;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(self.c_str(), self.c_str(), "--child", clip.c_str(), mode.c_str(), std::to_string(seconds).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::sscanf(out.c_str(), "%ld %ld %ld %lf %d", &f.peakKb, &f.rssAt10Kb, &f.frames, &f.seconds, &f.finished);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    const char* msg = std::strcmp(argv[3], "slow") == 0 ? R"({"speed":[{"startpts":0.0001,"endpts":1.0,"variable":0.25}]})"
                                                         : nullptr;
    return PlayChild(argv[2], msg, std::atoi(argv[4]));
  }
  std::string dir = argc > 1 ? argv[1] : "qorreceiver_bench_media";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 26;
  ::mkdir(dir.c_str(), 0755);
  std::string clip = dir + "/pano_grain_3840x1920_3s.mp4";
  if (!qorbench::Exists(clip) &&
      qorbench::RunCommand({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x1920:rate=30,noise=alls=30:allf=t",
                            "-t", "3", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", clip.c_str());
    return 1;
  }
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  Figures normal = RunChild(self, clip, "normal", seconds);
  Figures slow = RunChild(self, clip, "slow", seconds);
  auto line = [](const char* name, const Figures& f) {
    std::printf("%-6s peak RSS %7.1f MB, RSS at 10 s %7.1f MB, %ld pictures shown in %.1f s%s\n", name,
                f.peakKb / 1024.0, f.rssAt10Kb / 1024.0, f.frames, f.seconds, f.finished ? " (played to the end)" : "");
  };
  line("1x", normal);
  line("0.25x", slow);
  if (normal.peakKb > 0 && slow.peakKb > 0)
    std::printf("slow-motion peak / normal peak: %.2f (target: at most 2)\n",
                static_cast<double>(slow.peakKb) / static_cast<double>(normal.peakKb));
  return 0;
}
