// QorAtomscope_Create on a one-hour MP4 beside the two tools a host would
// otherwise run for the same facts: mediainfo and ffprobe -show_streams.
// The media is made once with the ffmpeg command line (tiny picture, one
// encoded minute looped with -c copy) and kept in the build tree.
//
//   atomscope_bench [--benchmark_filter=...]
// Counters: max_rss_kb of the child tools; heap bytes of one analysis.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "atomscope/atomscope.h"

extern char** environ;

// Heap use of the analysis (the library's allocations resolve to these).
static std::atomic<size_t> g_heapBytes{0};
void* operator new(size_t n) {
  g_heapBytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct ChildResult {
  int status = -1;
  long maxRssKb = 0;
};

// Runs argv with its output discarded; waits and reports its peak memory.
ChildResult RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ChildResult r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage {};
    int status = 0;
    if (wait4(pid, &status, 0, &usage) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.maxRssKb = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes <dir>/<name>: `seconds` of 64x36 H.264 + AAC, from one encoded minute.
std::string Media(const std::string& name, int seconds) {
  const std::string dir = QOR_BENCH_MEDIA_DIR;
  const std::string out = dir + "/" + name;
  if (Exists(out)) return out;
  ::mkdir(dir.c_str(), 0755);
  const std::string minute = dir + "/atomscope_minute.mp4";
  if (!Exists(minute)) {
    RunQuiet({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc2=size=64x36:rate=25:duration=60", "-f", "lavfi", "-i", "sine=duration=60", "-c:v", "libx264",
              "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-b:a", "32k", minute});
  }
  const std::string tmp = out + ".part.mp4";
  RunQuiet({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-stream_loop", std::to_string(seconds / 60 - 1), "-i",
            minute, "-c", "copy", tmp});
  std::rename(tmp.c_str(), out.c_str());
  return out;
}

std::string HourFile() {
  static const std::string path = Media("atomscope_hour.mp4", 3600);
  return path;
}
std::string MinuteFile() {
  static const std::string path = Media("atomscope_one_minute.mp4", 60);
  return path;
}

void Analyze(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    void* handle = nullptr;
    size_t before = g_heapBytes;
    if (QorAtomscope_Create(&handle, path.c_str()) != 0) {
      state.SkipWithError("analysis failed");
      break;
    }
    uint32_t frames = 0;
    QorAtomscope_GetFrameCount(handle, &frames);
    benchmark::DoNotOptimize(frames);
    QorAtomscope_Release(handle);
    state.counters["heap_bytes"] = double(g_heapBytes - before);
  }
}

void BM_Atomscope_OneHour(benchmark::State& state) { Analyze(state, HourFile()); }
void BM_Atomscope_OneMinute(benchmark::State& state) { Analyze(state, MinuteFile()); }

void Tool(benchmark::State& state, std::vector<std::string> argv) {
  long rss = 0;
  for (auto _ : state) {
    auto r = RunQuiet(argv);
    if (r.status != 0) {
      state.SkipWithError("tool failed");
      break;
    }
    rss = r.maxRssKb;
  }
  state.counters["max_rss_kb"] = double(rss);
}

void BM_Mediainfo_OneHour(benchmark::State& state) { Tool(state, {"mediainfo", HourFile()}); }
void BM_FfprobeShowStreams_OneHour(benchmark::State& state) {
  Tool(state, {"ffprobe", "-v", "error", "-show_streams", HourFile()});
}
void BM_Mediainfo_OneMinute(benchmark::State& state) { Tool(state, {"mediainfo", MinuteFile()}); }
void BM_FfprobeShowStreams_OneMinute(benchmark::State& state) {
  Tool(state, {"ffprobe", "-v", "error", "-show_streams", MinuteFile()});
}

BENCHMARK(BM_Atomscope_OneHour)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Atomscope_OneMinute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mediainfo_OneHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfprobeShowStreams_OneHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mediainfo_OneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfprobeShowStreams_OneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The analyzer prints its diagnostics to standard output; the figures go
  // to standard error so that they stay readable.
  std::fflush(stdout);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
  benchmark::Initialize(&argc, argv);
  HourFile();
  MinuteFile();
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
