// 360-degree clips at 3840x1920, 5760x2880 and 7680x3840 (H.264 and HEVC, 30
// and 60 fps, with AAC) played by the player's two roads beside mpv
// (--vo=null --hwdec=no) and `ffmpeg -threads 0 -f null` on the same cores.
//
//   qorreceiver_hires_bench [FOLDER=/tmp/qor-hires] [SECONDS=10] [CLIPS=all] [CPUS=all]
//
// CLIPS: "all", or a comma-separated list of WIDTHxHEIGHT:codec:fps
// (3840x1920:h264:30,7680x3840:hevc:30). CPUS: the cores every program runs
// on (taskset's list form), default all. Clips are made once into FOLDER
// (testsrc2 with grain, so that the decoder works as on camera footage).
//
// Per clip, two rounds: on CPUS, and on fewer cores, as many as give the
// decoder about half real time (from ffmpeg's rate on one core). In each:
// - ffmpeg: pictures decoded per second, CPU seconds per media second;
// - mpv: first picture (its playback start after launch), pictures dropped,
//   median |A/V offset|, play time, CPU per media second, peak RSS;
// - the player's video callback road (MediaPlayer_*): first picture (from
//   the create call to the first picture handed over), pictures shown and
//   dropped, pictures later than 100 ms behind the sound, median |offset|
//   of the shown pictures against the sound heard (SDL's disk device, paced
//   like a sound card: its bytes written give the sound's clock), play time
//   (create to code 101) against the clip's duration, CPU per media second,
//   peak RSS;
// - the player's texture road (QORReceiveStream_* into an OpenGL texture of
//   Mesa's headless EGL, host loop at 60 Hz): update call median and 95th
//   percentile, the loop's rate, pictures drawn, CPU per media second, peak
//   RSS.
// Every program runs in a process of its own (CPU time and peak RSS from
// its rusage). A timing tool: prints its figures with the load average.
#include <GL/gl.h>
#include <sched.h>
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
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "QorReceiver/receive_stream.h"
#include "bench_process.h"
#include "drawn_marker.h"
#include "platform/headless_gl.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct ClipSpec {
  int width, height;
  std::string codec;  // h264 or hevc
  int fps;
  std::string Name() const {
    return std::to_string(width) + "x" + std::to_string(height) + "_" + codec + "_" + std::to_string(fps);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, int p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// The child processes print one line of "key=value" figures on stdout.
std::string Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  size_t at = line.find(" " + tag);
  if (at == std::string::npos) at = line.rfind(tag, 0) == 0 ? 0 : std::string::npos;
  else ++at;
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size();
  return line.substr(start, line.find(' ', start) - start);
}
double Number(const std::string& line, const std::string& key) {
  const std::string v = Field(line, key);
  return v.empty() ? NAN : std::atof(v.c_str());
}

// Runs argv on `cpus` (taskset's list) with `env` added; its standard output
// (into `out`), wall seconds, CPU seconds of it and its children, peak RSS.
struct RunResult {
  int status = -1;
  std::string out;
  double wall = 0, cpu = 0, peakMb = 0;
};
RunResult Run(const std::vector<std::string>& args, const std::string& cpus,
              const std::vector<std::string>& env = {}) {
  RunResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<std::string> full;
    if (!cpus.empty()) full = {"taskset", "-c", cpus};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.wall = qorbench::Seconds(Clock::now() - t0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  r.peakMb = usage.ru_maxrss / 1024.0;
  return r;
}

std::string MakeClip(const std::string& folder, const ClipSpec& c, int seconds) {
  const std::string path = folder + "/" + c.Name() + "_" + std::to_string(seconds) + "s.mp4";
  if (qorbench::Exists(path)) return path;
  std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                       ":rate=" + std::to_string(c.fps) + ",noise=alls=6:allf=t",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                                   std::to_string(seconds), "-pix_fmt", "yuv420p", "-g", std::to_string(c.fps)};
  if (c.codec == "hevc")
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-tag:v",
                             "hvc1"});
  else
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-level", "6.2"});
  args.insert(args.end(), {"-b:v", std::to_string(c.width / 64) + "M", "-c:a", "aac", "-b:a", "128k", "-shortest",
                           path});
  std::fprintf(stderr, "making %s\n", path.c_str());
  return qorbench::RunCommand(args) == 0 ? path : "";
}

// ---- Children: the player's two roads, each in a process of its own ----

struct CallbackRun {
  std::mutex lock;
  Clock::time_point created;
  double firstMs = -1;
  int shown = 0;
  int64_t firstAudioPts = -1;
  long long writtenAtFirstAudio = 0;  // the device's bytes (silence) before the sound
  std::vector<double> offsets;  // shown picture pts - sound heard, ms
  std::string capture;          // the disk device's file
  int64_t bytesPerSecond = 0;
  std::atomic<int> finished{0};
};
CallbackRun* g_run = nullptr;

void OnState(void*, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) g_run->finished = 1;
}
long long Written(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void OnAudio(void*, int, uint8_t*, int, int pts, int) {
  std::lock_guard<std::mutex> lock(g_run->lock);
  if (g_run->firstAudioPts >= 0) return;
  g_run->firstAudioPts = pts;
  g_run->writtenAtFirstAudio = Written(g_run->capture);
}
void OnVideo(void*, int, uint8_t*, int, int, int, int pts, int) {
  const auto now = Clock::now();
  const long long written = Written(g_run->capture);
  std::lock_guard<std::mutex> lock(g_run->lock);
  if (g_run->firstMs < 0) g_run->firstMs = Ms(now - g_run->created);
  ++g_run->shown;
  // The sound heard: what the device has written since the sound started
  // (it plays at the pace of a sound card, one period at a time).
  const long long heard = written - g_run->writtenAtFirstAudio;
  if (g_run->firstAudioPts >= 0 && g_run->bytesPerSecond > 0 && heard > 0)
    g_run->offsets.push_back((pts - g_run->firstAudioPts - heard * 1e6 / g_run->bytesPerSecond) / 1000.0);
}

int CallbackChild(const std::string& clip, double duration, int frames) {
  CallbackRun run;
  g_run = &run;
  char capture[] = "/tmp/qor_hires_soundXXXXXX";
  int fd = ::mkstemp(capture);
  if (fd >= 0) ::close(fd);
  run.capture = capture;
  // The clips' sound: 48 kHz mono.
  run.bytesPerSecond = 48000 * 2;
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", capture, 1);
  void* player = nullptr;
  const std::string url = "file://" + clip;
  run.created = Clock::now();
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                         nullptr, 0, 1, 0, 0) != 0)
    return 1;
  const auto limit = run.created + std::chrono::duration<double>(duration * 4 + 30);
  while (!run.finished.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double playMs = Ms(Clock::now() - run.created);
  MediaPlayer_Stop(player);
  ::unlink(capture);
  std::lock_guard<std::mutex> lock(run.lock);
  std::vector<double> absolute;
  int late = 0;
  for (double o : run.offsets) {
    absolute.push_back(std::fabs(o));
    late += o < -100 ? 1 : 0;
  }
  std::printf("first=%.0f shown=%d dropped=%d late=%d offset=%.0f play=%.2f finished=%d\n", run.firstMs, run.shown,
              std::max(0, frames - run.shown), late, Median(absolute), playMs / 1000.0 / duration,
              run.finished.load());
  return 0;
}

std::atomic<int> g_textureFinished{0};
void OnTextureState(void*, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) g_textureFinished = 1;
}

int TextureChild(const std::string& clip, double duration) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string error;
  auto gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
  if (!gl) {
    std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
    return 1;
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  const std::string url = "file://" + clip;
  const auto created = Clock::now();
  if (QORReceiveStream_Start(url.c_str(), 10000, nullptr, nullptr, OnTextureState, nullptr) != 0) return 1;
  QORReceiveStream_SetVideoTextureForDisplay(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17);
  qorbench::DrawnMarker marker(texture);
  std::vector<double> calls, drawCalls, loops;
  int draws = 0;
  double firstMs = -1;
  const auto period = std::chrono::microseconds(16667);
  auto next = Clock::now();
  const auto limit = created + std::chrono::duration<double>(duration * 4 + 30);
  while (!g_textureFinished.load() && Clock::now() < limit) {
    const auto l0 = Clock::now();
    marker.Clear();
    const auto c0 = Clock::now();
    QORReceiveStream_UpdateVideoImage();
    const auto c1 = Clock::now();
    // The read waits for the conversion the call queued (the GPU's work):
    // the loop's time holds it, the call's does not.
    const bool drawn = marker.Drawn();
    calls.push_back(Ms(c1 - c0));
    if (drawn) {
      ++draws;
      drawCalls.push_back(Ms(c1 - c0));
      if (firstMs < 0) firstMs = Ms(c1 - created);
    }
    loops.push_back(Ms(Clock::now() - l0));
    next += period;
    if (next < Clock::now()) next = Clock::now();  // a late loop does not run the next ones early
    std::this_thread::sleep_until(next);
  }
  const double playMs = Ms(Clock::now() - created);
  QORReceiveStream_Stop();
  glDeleteTextures(1, &texture);
  std::printf("first=%.0f calls=%zu draws=%d update_median=%.2f update_p95=%.2f draw_median=%.2f loop_rate=%.1f "
              "loop_p95=%.2f play=%.2f finished=%d\n",
              firstMs, calls.size(), draws, Median(calls), Percentile(calls, 95), Median(drawCalls),
              calls.size() * 1000.0 / playMs, Percentile(loops, 95), playMs / 1000.0 / duration,
              g_textureFinished.load());
  return 0;
}

// ---- The references ----

// mpv's figures through a script of ours: when playback first starts (its
// first picture), the pictures it dropped, its A/V offsets.
std::string MpvScript(const std::string& folder) {
  const std::string path = folder + "/hires_stats.lua";
  std::ofstream out(path);
  out << R"(local start = mp.get_time()
local first = nil
local drops, decoderDrops = 0, 0
local offsets = {}
mp.register_event("playback-restart", function() if not first then first = mp.get_time() end end)
mp.observe_property("frame-drop-count", "number", function(_, v) if v then drops = v end end)
mp.observe_property("decoder-frame-drop-count", "number", function(_, v) if v then decoderDrops = v end end)
mp.add_periodic_timer(0.1, function()
  local a = mp.get_property_number("avsync")
  if a then table.insert(offsets, math.abs(a) * 1000) end
end)
mp.register_event("end-file", function()
  table.sort(offsets)
  local median = offsets[math.floor(#offsets / 2) + 1] or -1
  io.stdout:write(string.format("first=%.0f dropped=%d offset=%.0f\n", first and (first - start) * 1000 or -1, drops + decoderDrops, median))
  io.stdout:flush()
end)
)";
  return path;
}

double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

int CpuCount(const std::string& cpus) {
  if (cpus.empty()) return static_cast<int>(std::thread::hardware_concurrency());
  int count = 0;
  std::stringstream in(cpus);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    count += dash == std::string::npos ? 1 : std::atoi(part.c_str() + dash + 1) - std::atoi(part.c_str()) + 1;
  }
  return count;
}

// The first `n` cores of `cpus` (all when empty) as a taskset list.
std::string FirstCores(const std::string& cpus, int n) {
  std::vector<int> list;
  if (cpus.empty()) {
    for (int i = 0; i < static_cast<int>(std::thread::hardware_concurrency()); ++i) list.push_back(i);
  } else {
    std::stringstream in(cpus);
    std::string part;
    while (std::getline(in, part, ',')) {
      const size_t dash = part.find('-');
      const int a = std::atoi(part.c_str());
      const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
      for (int i = a; i <= b; ++i) list.push_back(i);
    }
  }
  std::string out;
  for (int i = 0; i < n && i < static_cast<int>(list.size()); ++i) out += (out.empty() ? "" : ",") + std::to_string(list[static_cast<size_t>(i)]);
  return out;
}

void Round(const std::string& self, const std::string& script, const std::string& clip, const ClipSpec& c,
           double duration, const std::string& cpus, const char* label) {
  const int frames = static_cast<int>(std::lround(duration * c.fps));
  std::printf("\n%s %s on cores %s (load %.1f)\n", c.Name().c_str(), label, cpus.empty() ? "all" : cpus.c_str(),
              LoadAverage());
  RunResult ff = Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "0", "-i", clip, "-map", "0:v", "-f", "null",
                      "-"},
                     cpus);
  std::printf("  ffmpeg -threads 0 -f null: %.1f pictures/s (%.2fx real time), CPU %.2f s per media s, peak %.0f MB\n",
              frames / ff.wall, frames / ff.wall / c.fps, ff.cpu / duration, ff.peakMb);
  // Decoding at the clip's pace, as a player does.
  RunResult paced = Run({"ffmpeg", "-v", "error", "-nostdin", "-re", "-threads", "0", "-i", clip, "-map", "0:v", "-f",
                         "null", "-"},
                        cpus);
  const double pacedCpu = paced.cpu / duration;
  std::printf("  ffmpeg -re -threads 0 -f null (the clip's pace): CPU %.2f s per media s\n", pacedCpu);
  RunResult mpv = Run({"mpv", "--no-config", "--vo=null", "--hwdec=no", "--ao=null", "--really-quiet",
                       "--script=" + script, clip},
                      cpus);
  const std::string& m = mpv.out;
  std::printf("  mpv --vo=null --hwdec=no: first picture %.0f ms, dropped %.0f, median |A/V| %.0f ms, play %.2fx "
              "the clip, CPU %.2f s per media s, peak %.0f MB\n",
              Number(m, "first"), Number(m, "dropped"), Number(m, "offset"), mpv.wall / duration, mpv.cpu / duration,
              mpv.peakMb);
  std::printf("  mpv after its first picture: play %.2fx the clip\n",
              mpv.wall / duration - Number(m, "first") / 1000.0 / duration);
  RunResult cb = Run({self, "--callback", clip, std::to_string(duration), std::to_string(frames)}, cpus);
  const std::string& p = cb.out;
  std::printf("  player, video callback: first picture %.0f ms, shown %.0f, dropped %.0f, later than 100 ms %.0f, "
              "median |A/V| %.0f ms, play %.2fx the clip (%.2fx after the first picture)%s, CPU %.2f s per media s "
              "(%.2fx ffmpeg -re), peak %.0f MB\n",
              Number(p, "first"), Number(p, "shown"), Number(p, "dropped"), Number(p, "late"), Number(p, "offset"),
              Number(p, "play"), Number(p, "play") - Number(p, "first") / 1000.0 / duration,
              Number(p, "finished") == 1 ? "" : " (not finished)", cb.cpu / duration, cb.cpu / duration / pacedCpu,
              cb.peakMb);
  RunResult tex = Run({self, "--texture", clip, std::to_string(duration)}, cpus);
  const std::string& t = tex.out;
  std::printf("  player, OpenGL texture at 60 Hz: first drawn %.0f ms, update call median %.2f ms (drawing calls "
              "%.2f), 95th %.2f ms, loop %.1f Hz (95th %.1f ms), drawn %.0f of %d, play %.2fx the clip%s, CPU %.2f s "
              "per media s, peak %.0f MB\n",
              Number(t, "first"), Number(t, "update_median"), Number(t, "draw_median"), Number(t, "update_p95"),
              Number(t, "loop_rate"), Number(t, "loop_p95"), Number(t, "draws"), frames, Number(t, "play"),
              Number(t, "finished") == 1 ? "" : " (not finished)", tex.cpu / duration, tex.peakMb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--callback") == 0)
    return CallbackChild(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
  if (argc >= 4 && std::strcmp(argv[1], "--texture") == 0) return TextureChild(argv[2], std::atof(argv[3]));

  const std::string folder = argc > 1 ? argv[1] : "/tmp/qor-hires";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string clips = argc > 3 ? argv[3] : "all";
  const std::string cpus = argc > 4 ? argv[4] : "";
  ::mkdir(folder.c_str(), 0755);
  std::vector<ClipSpec> specs;
  if (clips == "all") {
    for (int size : {3840, 5760, 7680})
      for (const char* codec : {"h264", "hevc"})
        for (int fps : {30, 60}) specs.push_back({size, size / 2, codec, fps});
  } else {
    std::stringstream in(clips);
    std::string item;
    while (std::getline(in, item, ',')) {
      ClipSpec c{};
      char codec[16] = {};
      if (std::sscanf(item.c_str(), "%dx%d:%15[^:]:%d", &c.width, &c.height, codec, &c.fps) == 4) {
        c.codec = codec;
        specs.push_back(c);
      }
    }
  }
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  const std::string script = MpvScript(folder);
  std::printf("%d cores given, load average %.1f at the start\n", CpuCount(cpus), LoadAverage());
  for (const ClipSpec& c : specs) {
    const std::string clip = MakeClip(folder, c, seconds);
    if (clip.empty()) {
      std::fprintf(stderr, "cannot make %s\n", c.Name().c_str());
      continue;
    }
    Round(self, script, clip, c, seconds, cpus, "all cores given");
    // Cores for about half real time, from ffmpeg's rate on one core.
    const RunResult one = Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "0", "-i", clip, "-map", "0:v", "-t",
                               "2", "-f", "null", "-"},
                              FirstCores(cpus, 1));
    const double oneCoreFps = std::min(seconds, 2) * c.fps / std::max(one.wall, 0.001);
    const int cores = std::clamp(static_cast<int>(std::lround(0.5 * c.fps / oneCoreFps)), 1, CpuCount(cpus));
    Round(self, script, clip, c, seconds, FirstCores(cpus, cores), "decoder at about half real time");
  }
  return 0;
}
