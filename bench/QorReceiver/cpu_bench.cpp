// CPU and context switches of file playback, the player core beside the
// ffmpeg command line decoding the same clip, idle and under load.
//
//   qorreceiver_cpu_bench [work folder] [seconds=30] [rounds=1]
//
// The clip: 1080p30 H.264 + AAC (stereo, 48 kHz) of the given length, made
// once in the work folder. The player plays it to its end at normal pace
// through MediaPlayer_Create with the video callback only (sound through
// SDL's dummy driver); the reference is `ffmpeg -threads 4 -i clip -f null -`
// (the player's decoder runs 4 FFmpeg threads too), and beside it the same
// command with -re, which decodes at the clip's pace as the player does.
// Each round runs them at two loads, one after the other in alternation:
// idle, and a load of twice the cores made here (busy child processes,
// stopped by their process ids).
//
// Figures per media second: CPU seconds (the player's from getrusage of this
// process around the play, ffmpeg's from wait4), voluntary context switches
// (the process's total, and per thread from /proc/<pid>/task/*/status, read
// just before the player stops and, for ffmpeg, at its last sample before it
// ends), and the ratios player / ffmpeg.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "bench_process.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct ThreadCount {
  std::string name;
  long long voluntary = 0;
};

// tid -> name and voluntary context switches, of every thread of `pid`.
std::map<int, ThreadCount> ThreadSwitches(int pid) {
  std::map<int, ThreadCount> out;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    std::ifstream status(folder + "/" + entry->d_name + "/status");
    std::string line;
    ThreadCount count;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        count.name = line.substr(5);
        count.name.erase(0, count.name.find_first_not_of(" \t"));
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        count.voluntary = std::atoll(line.c_str() + 24);
      }
    }
    out[tid] = count;
  }
  ::closedir(dir);
  return out;
}

// The threads' counts less what `before` held for the same thread ids, one
// line per thread name; threads of one name are summed unless
// `eachThread`, which keeps them apart (named "name/tid").
std::map<std::string, std::pair<int, long long>> ByName(const std::map<int, ThreadCount>& now,
                                                       const std::map<int, ThreadCount>& before,
                                                       bool eachThread = false) {
  std::map<std::string, std::pair<int, long long>> out;
  for (const auto& [tid, count] : now) {
    auto was = before.find(tid);
    long long base = was == before.end() ? 0 : was->second.voluntary;
    auto& slot = out[eachThread ? count.name + "/" + std::to_string(tid) : count.name];
    slot.first += 1;
    slot.second += count.voluntary - base;
  }
  return out;
}

struct Figures {
  double cpu = 0;         // CPU seconds
  long long switches = 0; // voluntary context switches, whole process
  std::map<std::string, std::pair<int, long long>> perThread;
  double wall = 0;
  bool ok = true;
};

// Busy children, one per unit of load; stopped by their ids.
class Load {
 public:
  explicit Load(int children) {
    for (int i = 0; i < children; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
};

// `paced`: with -re, ffmpeg reads the clip at its own pace as the player
// plays it, so its decoder too starts each picture after a pause.
Figures RunFfmpeg(const std::string& clip, bool paced) {
  Figures f;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "4"};
  if (paced) args.push_back("-re");
  for (const char* a : {"-i", clip.c_str(), "-f", "null", "-"}) args.push_back(a);
  int64_t t0 = NowUs();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::map<int, ThreadCount> last;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    std::map<int, ThreadCount> now = ThreadSwitches(pid);
    // Keep each thread's latest figure (threads that end keep their last).
    for (const auto& [tid, count] : now) last[tid] = count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  f.wall = (NowUs() - t0) / 1e6;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  f.switches = usage.ru_nvcsw;
  f.perThread = ByName(last, {});
  return f;
}

struct Host {
  std::atomic<int> finished{0};
  std::atomic<long long> frames{0};
};

void OnState(void* user, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) static_cast<Host*>(user)->finished = 1;
}
void OnVideo(void* user, int, uint8_t*, int, int, int, int, int) { ++static_cast<Host*>(user)->frames; }

Figures RunPlayer(const std::string& clip, int seconds) {
  Figures f;
  Host host;
  std::map<int, ThreadCount> before = ThreadSwitches(::getpid());
  rusage u0{};
  ::getrusage(RUSAGE_SELF, &u0);
  int64_t t0 = NowUs();
  void* player = nullptr;
  std::string url = "file://" + clip;
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, &host, OnVideo, nullptr, nullptr, nullptr, nullptr,
                         &host, 0, 1, 0, 0) != 0) {
    f.ok = false;
    return f;
  }
  int64_t deadline = t0 + static_cast<int64_t>(seconds + 30) * 1000000;
  while (!host.finished.load() && NowUs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.ok = host.finished.load() != 0;
  // The player's threads are still there: their counts before the stop.
  std::map<int, ThreadCount> after = ThreadSwitches(::getpid());
  MediaPlayer_Stop(player);
  rusage u1{};
  ::getrusage(RUSAGE_SELF, &u1);
  f.wall = (NowUs() - t0) / 1e6;
  f.cpu = Seconds(u1.ru_utime) + Seconds(u1.ru_stime) - Seconds(u0.ru_utime) - Seconds(u0.ru_stime);
  f.switches = u1.ru_nvcsw - u0.ru_nvcsw;
  f.perThread = ByName(after, before, true);
  return f;
}

void Report(const char* who, const Figures& f, int seconds) {
  std::printf("  %-34s %6.3f CPU-s per media-s (%.2f s CPU, %.1f s wall%s), %7.1f voluntary switches per media-s\n",
              who, f.cpu / seconds, f.cpu, f.wall, f.ok ? "" : ", DID NOT FINISH",
              static_cast<double>(f.switches) / seconds);
  for (const auto& [name, slot] : f.perThread) {
    if (slot.second <= 0) continue;
    std::printf("      thread %-24s x%-2d %9.1f per media-s\n", name.c_str(), slot.first,
                static_cast<double>(slot.second) / seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "qorreceiver_bench_media";
  int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 30;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  ::mkdir(dir.c_str(), 0755);
  std::string clip = dir + "/cpu_1080p30_" + std::to_string(seconds) + "s.mp4";
  if (!qorbench::Exists(clip) &&
      qorbench::RunCommand({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds),
                            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                            clip}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", clip.c_str());
    return 1;
  }
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int round = 1; round <= rounds; ++round) {
    for (int loadChildren : {0, 2 * cores}) {
      Load load(loadChildren);
      double loadAvg[3] = {0, 0, 0};
      std::printf("round %d, %s (%d cores):\n", round,
                  loadChildren ? ("load of " + std::to_string(loadChildren) + " busy processes").c_str() : "idle",
                  cores);
      Figures ff = RunFfmpeg(clip, false);
      Figures pl = RunPlayer(clip, seconds);
      Figures paced = RunFfmpeg(clip, true);
      ::getloadavg(loadAvg, 3);
      Report("ffmpeg -threads 4 -f null", ff, seconds);
      Report("player core (video callback)", pl, seconds);
      Report("ffmpeg -re -threads 4 -f null", paced, seconds);
      std::printf("  ratio player / ffmpeg: CPU %.2f, voluntary switches %.2f (load average %.1f)\n",
                  ff.cpu > 0 ? pl.cpu / ff.cpu : 0.0,
                  ff.switches > 0 ? static_cast<double>(pl.switches) / static_cast<double>(ff.switches) : 0.0,
                  loadAvg[0]);
      std::printf("  ratio player / ffmpeg -re: CPU %.2f\n", paced.cpu > 0 ? pl.cpu / paced.cpu : 0.0);
    }
  }
  return 0;
}
