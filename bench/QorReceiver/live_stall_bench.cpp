// The delay of live play through a failing link: the player core beside
// ffplay -fflags nobuffer -flags low_delay on the same stream through the
// same faults, each on its own connection through one loopback proxy
// (qortest::TcpProxy): a stall, then a bandwidth cap below the stream's
// rate. Stream, stamps and ffplay's hook: live_stamp.h.
//
//   qorreceiver_live_stall_bench [av|video] [WxH=640x360] [video kbit/s=2400] [cap kbit/s=2000]
//                                [stall s=4] [cap s=20]
//
// Phases: 15 s of play, the stall, 15 s, the cap, 15 s. For each fault and
// each player: the delay before it (median of its last 5 s); the worst delay
// from the fault to 10 s after the link's return; for the stall, the first
// picture after the link's return (how long after, and how late); how long
// after the link's return the delay was back within 300 ms of its value
// before (and stayed so for a second); the median delay 5 to 10 s after.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "live_stamp.h"
#include "qortest/tcp_proxy.h"

namespace {

using qorbench::WallUs;
using qortest::DelaySample;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kBackMarginUs = 300000;

void OnState(void*, int, int state, int code) { std::printf("player state callback: state=%d code=%d\n", state, code); }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(s * kSecond))); }

double Ms(int64_t us) { return us < 0 ? -1.0 : static_cast<double>(us) / 1000.0; }

struct Fault {
  const char* name;
  int64_t startUs;     // the link went bad
  int64_t backUs;      // the link was good again
  bool firstPicture;   // a stall: no picture came meanwhile
};

void Report(const char* who, const std::vector<DelaySample>& s, const Fault& f) {
  const int64_t before = qortest::MedianDelay(s, f.startUs - 5 * kSecond, f.startUs);
  const int64_t worst = qortest::WorstDelay(s, f.startUs, f.backUs + 10 * kSecond);
  const int64_t back = qortest::BackWithin(s, before, kBackMarginUs, f.backUs, kSecond);
  const int64_t after = qortest::MedianDelay(s, f.backUs + 5 * kSecond, f.backUs + 10 * kSecond);
  std::printf("%-8s %-44s before %7.1f ms  worst %7.1f ms", f.name, who, Ms(before), Ms(worst));
  if (f.firstPicture) {
    const DelaySample* first = nullptr;
    for (const DelaySample& d : s)
      if (d.atUs >= f.backUs) {
        first = &d;
        break;
      }
    if (first)
      std::printf("  first picture %6.1f ms after, %7.1f ms late", Ms(first->atUs - f.backUs), Ms(first->delayUs));
  }
  if (back >= 0)
    std::printf("  back within 300 ms %6.1f ms after", Ms(back - f.backUs));
  else
    std::printf("  never back within 300 ms");
  std::printf("  after %7.1f ms\n", Ms(after));
}

}  // namespace

int main(int argc, char** argv) {
  const bool videoOnly = argc > 1 && std::strcmp(argv[1], "video") == 0;
  const std::string size = argc > 2 ? argv[2] : "640x360";
  const int videoKbps = argc > 3 ? std::atoi(argv[3]) : 2400;
  const int capKbps = argc > 4 ? std::atoi(argv[4]) : 2000;
  const double stallSeconds = argc > 5 ? std::atof(argv[5]) : 4.0;
  const double capSeconds = argc > 6 ? std::atof(argv[6]) : 20.0;
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  qorbench::StampedStream stream("live_stall");
  qorbench::StampedStreamOptions options;
  options.size = size;
  options.audio = !videoOnly;
  options.seconds = static_cast<int>(60 + stallSeconds + capSeconds + 30);
  const std::string rate = std::to_string(videoKbps) + "k";
  options.videoArgs = {"-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(videoKbps / 2) + "k"};
  if (!stream.Start("stall", options)) return 1;
  qortest::TcpProxy proxy(stream.RtmpPort());
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live/stall";
  qorbench::StampSink sink(stream.Base());
  const std::string hookOut = stream.Root() / "ffplay_stamps.txt";
  qortest::Child ffplay;
  qorbench::StartFfplay(ffplay, url, stream.Root(), hookOut);
  void* player = nullptr;
  if (MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, qorbench::StampSink::OnVideo, nullptr,
                         nullptr, nullptr, nullptr, &sink, 0, 1, 0, 0) != 0) {
    std::fprintf(stderr, "MediaPlayer_Create failed\n");
    return 1;
  }
  std::printf("%s 25 fps, video %d kbit/s%s, through a proxy: stall %.1f s, then %.1f s capped at %d kbit/s; "
              "load %.2f %.2f %.2f\n",
              size.c_str(), videoKbps, videoOnly ? "" : " + audio 64 kbit/s", stallSeconds, capSeconds, capKbps,
              load[0], load[1], load[2]);
  std::fflush(stdout);

  SleepSeconds(15);
  Fault stall{"stall", WallUs(), 0, true};
  proxy.Stall();
  SleepSeconds(stallSeconds);
  stall.backUs = WallUs();
  proxy.Resume();
  SleepSeconds(15);
  Fault cap{"cap", WallUs(), 0, false};
  proxy.CapRate(static_cast<int64_t>(capKbps) * 1000 / 8);
  SleepSeconds(capSeconds);
  cap.backUs = WallUs();
  proxy.CapRate(0);
  SleepSeconds(15);

  MediaPlayer_Stop(player);
  ffplay.Stop(2000);
  getloadavg(load, 3);
  const std::vector<DelaySample> mine = sink.Samples();
  const std::vector<DelaySample> reference = qorbench::FfplaySamples(hookOut, stream.Base());
  std::printf("\n");
  for (const Fault& f : {stall, cap}) {
    Report("player core", mine, f);
    Report("ffplay -fflags nobuffer -flags low_delay", reference, f);
  }
  std::printf("load at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
