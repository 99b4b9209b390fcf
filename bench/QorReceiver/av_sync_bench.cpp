// A/V offset of file playback, the player beside ffplay on the same clip.
//
//   qorreceiver_av_sync_bench [work folder] [seconds]
//
// The clip (default 60 s, 320x180 at 30 fps, AAC 48 kHz stereo) is black
// with one white picture at the start of each second, and silent with a
// 50 ms beep at the start of each second. Both players sound through SDL's
// disk driver, each into a capture file of its own. Whenever a flash is put
// on screen (the player's video callback; for ffplay, its SDL_RenderPresent
// seen through a preloaded hook) the capture's size is noted: the beep
// nearest to that point of the capture gives the offset, audio minus video
// (positive: the beep came before the flash). The disk driver writes one
// device period at once (1024 samples, 21 ms, for the player; 2048 samples,
// 43 ms, for ffplay), so each figure has that granularity.
//
// ffplay's own status line (its A-V value, its audio clock minus its video
// clock) is summarised beside the measured figures.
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
#include "bench_process.h"

namespace {

constexpr double kBytesPerMs = 48000.0 * 4 / 1000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Flash {
  int64_t wallUs;
  long long captured;
};

struct Host {
  std::mutex lock;
  std::vector<Flash> flashes;
  std::atomic<int> finished{0};
  std::string capture;
  int width = 320;
};

void OnState(void* user, int, int, int code) {
  if (code == QOR_CODE_PLAY_FINISHED) static_cast<Host*>(user)->finished = 1;
}
void OnVideo(void* user, int, uint8_t* data, int format, int width, int, int, int) {
  auto* h = static_cast<Host*>(user);
  if (format != 0 || !data || data[0] <= 128 || data[8 * width + 8] <= 128) return;
  Flash f{NowUs(), SizeOf(h->capture)};
  std::lock_guard<std::mutex> l(h->lock);
  h->flashes.push_back(f);
}
void OnAudio(void*, int, uint8_t*, int, int, int) {}

// Byte positions in a 48 kHz stereo s16 capture where a beep starts: a loud
// sample after at least 50 ms of near silence.
std::vector<long long> BeepOnsets(const std::string& capture) {
  std::vector<long long> onsets;
  const size_t frames = capture.size() / 4;
  size_t quiet = 0;
  for (size_t i = 0; i < frames; ++i) {
    int16_t left;
    std::memcpy(&left, capture.data() + i * 4, 2);
    if (std::abs(left) > 2000) {
      if (quiet >= 2400) onsets.push_back(static_cast<long long>(i) * 4);
      quiet = 0;
    } else if (std::abs(left) < 200) {
      ++quiet;
    }
  }
  return onsets;
}

struct Summary {
  size_t count = 0;
  double start = 0;  // the flash at 0 s, shown before the sound starts
  double mean = 0, worst = 0, drift = 0;  // from the flash at 1 s on
  size_t worstAt = 0;                     // which flash (second of the clip)
};

// Offsets in ms, audio minus video, of each flash against its nearest beep.
// The first flash is shown before any sound: the sound starts with the first
// picture of 50 ms or later (the player) or once its device opens (ffplay),
// so it is given apart and the rest are summed up from the second flash on.
Summary Offsets(const std::vector<Flash>& flashes, const std::string& captureFile) {
  Summary s;
  std::vector<long long> onsets = BeepOnsets(ReadAll(captureFile));
  std::vector<double> offsets;
  for (const Flash& f : flashes) {
    if (f.captured <= 0 || onsets.empty()) continue;
    long long best = onsets[0];
    for (long long b : onsets)
      if (std::llabs(b - f.captured) < std::llabs(best - f.captured)) best = b;
    double ms = static_cast<double>(f.captured - best) / kBytesPerMs;
    if (std::fabs(ms) < 500) offsets.push_back(ms);
  }
  s.count = offsets.size();
  if (offsets.size() < 2) return s;
  s.start = offsets[0];
  offsets.erase(offsets.begin());
  for (size_t i = 0; i < offsets.size(); ++i) {
    s.mean += offsets[i];
    if (std::fabs(offsets[i]) > s.worst) {
      s.worst = std::fabs(offsets[i]);
      s.worstAt = i + 1;
    }
  }
  s.mean /= static_cast<double>(offsets.size());
  size_t n = std::max<size_t>(1, offsets.size() / 10);
  double head = 0, tail = 0;
  for (size_t i = 0; i < n; ++i) {
    head += offsets[i];
    tail += offsets[offsets.size() - 1 - i];
  }
  s.drift = (tail - head) / static_cast<double>(n);
  return s;
}

void Print(const char* who, const Summary& s, int seconds) {
  std::printf("%-8s %3zu flashes over %d s: offset (audio minus video) from the second flash on: mean %6.1f ms, "
              "worst %6.1f ms (flash %zu), drift (last tenth minus first tenth) %6.1f ms; the first flash %6.1f ms\n",
              who, s.count, seconds, s.mean, s.worst, s.worstAt, s.drift, s.start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "qorreceiver_bench_media";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  ::mkdir(dir.c_str(), 0755);
  std::string clip = dir + "/flash_beep_" + std::to_string(seconds) + "s.mp4";
  if (!qorbench::Exists(clip) &&
      qorbench::RunCommand({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                            "color=c=black:s=320x180:r=30,format=yuv420p,geq=lum='if(lt(mod(N,30),1),235,16)':cb=128:"
                            "cr=128",
                            "-f", "lavfi", "-i",
                            "aevalsrc='if(lt(mod(t,1),0.05),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.05),0.8*sin(2*"
                            "PI*1000*t),0)':s=48000",
                            "-t", std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                            "-b:a", "128k", clip}) != 0) {
    std::fprintf(stderr, "cannot make %s\n", clip.c_str());
    return 1;
  }

  // --- the player ---
  Host host;
  host.capture = dir + "/av_player_capture.s16";
  std::remove(host.capture.c_str());
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", host.capture.c_str(), 1);
  void* player = nullptr;
  std::string url = "file://" + clip;
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, &host, OnVideo, OnAudio, nullptr, nullptr, nullptr,
                         &host, 0, 1, 0, 0) != 0) {
    std::fprintf(stderr, "the player did not start\n");
    return 1;
  }
  int64_t deadline = NowUs() + static_cast<int64_t>(seconds + 30) * 1000000;
  while (!host.finished.load() && NowUs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MediaPlayer_Stop(player);
  Summary ours = Offsets(host.flashes, host.capture);

  // --- ffplay on the same clip ---
  std::string capture = dir + "/av_ffplay_capture.s16";
  std::string hookOut = dir + "/av_ffplay_flashes.txt";
  std::string status = dir + "/av_ffplay_status.txt";
  std::remove(capture.c_str());
  std::remove(hookOut.c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("QOR_AV_HOOK_OUT", hookOut.c_str(), 1);
    ::setenv("LD_PRELOAD", QOR_AV_HOOK, 1);
    if (!std::freopen(status.c_str(), "wb", stderr)) ::_exit(127);
    ::execlp("ffplay", "ffplay", "-autoexit", "-hide_banner", "-loglevel", "info", "-stats", clip.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::vector<Flash> ffFlashes;
  {
    std::ifstream in(hookOut);
    long long us, size;
    while (in >> us >> size) ffFlashes.push_back({us, size});
  }
  Summary theirs = Offsets(ffFlashes, capture);

  // ffplay's status line: "<clock> A-V: <seconds> fd= ..." separated by \r.
  std::string text = ReadAll(status);
  std::vector<double> av;
  for (size_t at = text.find("A-V:"); at != std::string::npos; at = text.find("A-V:", at + 4)) {
    double v = std::atof(text.c_str() + at + 4) * 1000;  // "nan" before both clocks run
    if (std::isfinite(v)) av.push_back(v);
  }
  double avMean = 0, avWorst = 0;
  for (double v : av) {
    avMean += v;
    avWorst = std::max(avWorst, std::fabs(v));
  }
  if (!av.empty()) avMean /= static_cast<double>(av.size());

  Print("player", ours, seconds);
  Print("ffplay", theirs, seconds);
  std::printf("ffplay's status line: %zu A-V values, mean %.1f ms, worst %.1f ms (its audio clock minus its video "
              "clock)\n",
              av.size(), avMean, avWorst);
  return 0;
}
