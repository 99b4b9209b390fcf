#include "demux_harness.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/wait.h"

namespace demuxtest {

namespace {
// No sound card on the test machine: SDL plays into nothing, at real pace.
struct QuietAudio {
  QuietAudio() {
    if (!std::getenv("SDL_AUDIODRIVER")) qor_platform::SetEnvironment("SDL_AUDIODRIVER", "dummy");
  }
} g_quietAudio;
}  // namespace

int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> StampedPublisherArgs(int64_t baseUs, bool audio, int seconds, const std::string& url) {
  const std::string stamp = "setpts=(RTCTIME-" + std::to_string(baseUs) + ")/(TB*1000000)";
  std::vector<std::string> args = {"-re", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25"};
  // -re paces only the input it precedes: without its own, the sine comes as
  // fast as the encoder takes it, thousands of packets a second.
  if (audio) args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  args.insert(args.end(), {"-vf", "settb=1/1000," + stamp, "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"});
  if (audio) args.insert(args.end(), {"-af", "a" + stamp, "-c:a", "aac", "-b:a", "64k"});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-f", "flv", url});
  return args;
}

std::vector<int64_t> ProbeVideoFramePts(const std::string& path, bool keyOnly) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (keyOnly) argv.insert(argv.end(), {"-skip_frame", "nokey"});
  argv.insert(argv.end(), {"-show_entries", "frame=pts_time", "-of", "csv=p=0", path});
  qortest::RunResult r = qortest::Run(argv);
  std::vector<int64_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "N/A") continue;
    out.push_back(static_cast<int64_t>(std::llround(std::strtod(line.c_str(), nullptr) * 1e6)));
  }
  return out;
}

int64_t FirstAtOrAfter(const std::vector<int64_t>& pts, int64_t targetUs) {
  for (int64_t p : pts) {
    if (p >= targetUs) return p;
  }
  return pts.empty() ? -1 : pts.back();
}

int64_t LastAtOrBefore(const std::vector<int64_t>& pts, int64_t targetUs) {
  int64_t best = pts.empty() ? -1 : pts.front();
  for (int64_t p : pts) {
    if (p <= targetUs) best = p;
  }
  return best;
}

namespace {
std::vector<std::string> SmallAv(int seconds, int width, int height, int fps, int gop) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds), "-f",
          "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", std::to_string(gop), "-c:a", "aac", "-b:a", "32k",
          "-shortest"};
}
}  // namespace

std::string Clip60s() {
  auto args = SmallAv(60, 160, 90, 30, 30);
  args.insert(args.end(), {"-movflags", "+faststart"});
  return qortest::MediaFixture("demux_60s_30fps.mp4", args);
}

std::string ClipShort() { return qortest::MediaFixture("demux_3s_30fps.mp4", SmallAv(3, 160, 90, 30, 30)); }

std::string ClipMoovAtEnd() { return qortest::MediaFixture("demux_moov_end.mp4", SmallAv(4, 160, 90, 30, 30)); }

std::string ClipLateVideo() {
  return qortest::MediaFixture(
      "demux_late_video_v2.mp4",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=9", "-itsoffset", "6", "-f", "lavfi", "-i",
       "testsrc2=size=160x90:rate=30:duration=3", "-map", "1:v", "-map", "0:a", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "32k", "-fps_mode", "passthrough"});
}

std::string ClipLateVideoOnly() {
  return qortest::MediaFixture("demux_late_video_only_v2.mp4",
                               {"-itsoffset", "6", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=8",
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-fps_mode",
                                "passthrough"});
}

std::string ClipLive(int width, int height, int gop) {
  std::string name = "demux_live_" + std::to_string(width) + "x" + std::to_string(height) +
                     (gop == 25 ? std::string() : "_g" + std::to_string(gop)) + ".flv";
  auto args = SmallAv(20, width, height, 25, gop);
  args.insert(args.end(), {"-tune", "zerolatency"});
  return qortest::MediaFixture(name, args);
}

std::string ClipShortAudio() {
  return qortest::MediaFixture(
      "demux_short_audio.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=60", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "32k", "-movflags", "+faststart"});
}

std::string ClipFlvLive(bool audioFirst) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100:duration=3"};
  if (audioFirst) {
    args.insert(args.end(), {"-map", "1:a", "-map", "0:v"});
  } else {
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a",
                           "aac", "-b:a", "32k", "-flvflags", "no_duration_filesize"});
  return qortest::MediaFixture(audioFirst ? "demux_live_audio_first.flv" : "demux_live_video_first.flv", args);
}

bool StartHttpServer(qortest::Child& child, int port, int seconds, const std::vector<std::string>& modeArgs,
                     const std::string& logPath) {
  std::vector<std::string> argv = {"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/http_server.py",
                                   std::to_string(port), std::to_string(seconds)};
  argv.insert(argv.end(), modeArgs.begin(), modeArgs.end());
  return child.Start(argv, logPath) && qortest::WaitListening(port, 60000);
}

bool Ffmpeg::Start(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return m_child.Start(argv, logPath);
}

void Ffmpeg::Stop() {
  if (m_child.Pid() > 0) m_child.Stop(2000);
}


}  // namespace demuxtest
