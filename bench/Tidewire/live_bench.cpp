// libTidewire.so played through the test host (dlopen, a render thread with
// a real OpenGL context, audio pulls) against live servers on loopback, each
// figure beside its reference from the same run:
//
//   tidewire_live_bench startup [rtmp|httpflv|rtsp|camera|onertmp|onecamera] [runs=10] [WxH=1280x800 for camera]
//     first picture: Init to the first uploaded frame (for the camera's
//       stream every sub-stream has one), median and worst of the runs,
//       which start at phases spread over the streams' key frame interval;
//       onertmp and onecamera play the same streams from a one-client RTMP
//       server of the tests (tests/Tidewire/server), as a camera that is its
//       own server: it answers a second connection only once the first has
//       ended ("-refuse" after the road: it closes it at once), and starts a
//       new player's video at the next key frame;
//     delay: how far the picture shown lies behind the newest frame
//       received, read from a frame number drawn into the pictures, sampled
//       over the last four seconds of each run;
//     beside: ffplay -fflags nobuffer on the same stream (SDL's dummy video
//       and audio drivers): first clock, and its clock behind the newest
//       frame received (not for the camera's format, which ffplay cannot
//       play).
//   tidewire_live_bench cpu [rtmp|camera] [seconds=20] [fps=30] [WxH=3648x2280]
//     CPU seconds per second of stream of the plug-in's own threads (every
//     thread of this process but the host's and the benchmark's), beside
//     ffmpeg -i <url> -f null - on the same RTMP stream, or four ffmpeg
//     processes decoding the camera's four sub-streams at their own rate.
//   tidewire_live_bench release [cycles=10]
//     the render thread during releases of a receiver that plays four
//     sub-streams: the longest render event while a teardown runs, beside
//     the teardown's own duration.
//
// Times of "received" come from a bare librtmp subscriber of the same nginx
// stream (RTMP, the camera), from the newest picture the one-client RTMP
// server sent, or from the server's start (FLV over HTTP from ffmpeg's
// one-client server, which starts the clip at the connection).
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include "camera_publisher.h"
#include "engine_host.h"
#include "live_program.h"
#include "one_client_rtmp_server.h"
#include "platform/sigpipe_guard.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tidewire_host::EngineHost;
using tidewire_host::EngineHostOptions;

constexpr int kCodeBits = 16;   // the frame number drawn into each picture's top rows
constexpr int kCodeRows = 64;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The lavfi filter that draws the frame number n of a 'rate' stream as 16
// stripes (white for a set bit, lowest bit left) into the top rows.
std::string CodeStrip(int width, int fps) {
  const int stripe = width / kCodeBits;
  return "color=c=black:size=" + std::to_string(width) + "x" + std::to_string(kCodeRows) + ":rate=" +
         std::to_string(fps) + ",format=gray,geq=lum='16+219*mod(floor(N/pow(2\\,floor(X/" + std::to_string(stripe) +
         ")))\\,2)'";
}

// H.264 and AAC at 48 kHz stereo, a key frame every second, noise over the
// test pictures so that the rate is a camera's, the frame number on top.
std::string CodedClip(int width, int height, int fps, int seconds, const char* rate) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return qortest::MediaFixture(
      "twlive_" + size + "_" + std::to_string(fps) + "_" + std::to_string(seconds) + "s_" + rate + ".flv",
      {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(fps), "-f", "lavfi", "-i",
       CodeStrip(width, fps), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-filter_complex",
       "[0:v]noise=alls=12:allf=t[n];[1:v]format=yuv420p[c];[n][c]overlay=0:0,format=yuv420p[v]", "-map", "[v]",
       "-map", "2:a", "-ac", "2", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-b:v",
       rate, "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(fps), "-bf", "0", "-c:a", "aac", "-b:a",
       "128k", "-f", "flv"});
}

// One camera sub-stream: HEVC with the frame number on top.
std::string CodedHevc(int pattern, int width, int height, int fps, int frames) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const char* sources[] = {"testsrc2", "smptebars", "rgbtestsrc", "mandelbrot"};
  return qortest::MediaFixture(
      "twlive_hevc_" + std::to_string(pattern) + "_" + size + "_" + std::to_string(frames) + ".hevc",
      {"-f", "lavfi", "-i", std::string(sources[pattern % 4]) + "=size=" + size + ":rate=" + std::to_string(fps),
       "-f", "lavfi", "-i", CodeStrip(width, fps), "-filter_complex",
       "[0:v]noise=alls=10:allf=t[n];[1:v]format=yuv420p[c];[n][c]overlay=0:0,format=yuv420p[v]", "-map", "[v]",
       "-frames:v", std::to_string(frames), "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=" + std::to_string(fps) + ":min-keyint=" + std::to_string(fps) +
           ":scenecut=0:bframes=0:info=0:log-level=error:bitrate=20000",
       "-f", "hevc"});
}

// The camera's stream of four coded sub-streams of 60 pictures (WxH, 30 fps
// pictures sent at `fps`), with a sine as its sound when `audio` is given.
// The paths of the sub-streams go to *paths.
bool CameraOptions(int width, int height, int fps, tidewire_pub::AacStream* audio, std::vector<std::string>* paths,
                   tidewire_pub::CameraStreamOptions* out) {
  tidewire_pub::CameraStreamOptions& options = *out;
  options.fps = fps;
  options.keepSentBytes = false;
  for (int i = 0; i < 4; ++i) {
    const std::string path = CodedHevc(i, width, height, 30, 60);
    tidewire_pub::HevcStream s;
    if (!tidewire_pub::LoadHevcFile(path, &s)) return false;
    options.subStreams.push_back(std::move(s));
    if (paths) paths->push_back(path);
  }
  if (audio) {
    if (!tidewire_pub::LoadAdtsFile(
            qortest::MediaFixture("twlive_sine_60s.aac", {"-f", "lavfi", "-i",
                                                          "sine=frequency=440:sample_rate=48000:duration=60", "-ac",
                                                          "2", "-c:a", "aac", "-f", "adts"}),
            audio))
      return false;
    options.audio = audio;
  }
  return true;
}

// That stream published to `url`.
bool PublishCamera(tidewire_pub::CameraPublisher& camera, const std::string& url, int width, int height, int fps,
                   tidewire_pub::AacStream* audio, std::vector<std::string>* paths = nullptr) {
  tidewire_pub::CameraStreamOptions options;
  if (!CameraOptions(width, height, fps, audio, paths, &options)) return false;
  options.url = url;
  std::string error;
  if (!camera.Start(options, &error)) {
    std::fprintf(stderr, "camera publisher: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The frame number read back from a Y plane of `width` columns.
int ReadCode(const std::vector<uint8_t>& y, int width) {
  const int stripe = width / kCodeBits;
  const size_t row = static_cast<size_t>(kCodeRows / 2) * static_cast<size_t>(width);
  if (y.size() < row + static_cast<size_t>(width)) return -1;
  int n = 0;
  for (int k = 0; k < kCodeBits; ++k) {
    if (y[row + static_cast<size_t>(stripe * k + stripe / 2)] > 128) n |= 1 << k;
  }
  return n;
}

std::vector<uint8_t> ReadTexture(unsigned int texture, int* width) {
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
  *width = w;
  return pixels;
}

// The newest video frame time received by a bare librtmp subscriber.
class Edge {
 public:
  explicit Edge(const std::string& url) : m_url(url) { m_thread = std::thread([this] { Run(); }); }
  ~Edge() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Newest video tag time (ms), or -1 before the first.
  int64_t Newest() const { return m_newest.load(); }

 private:
  void Run() {
    qor_platform::SigpipeGuard sigpipe;
    std::vector<char> text(m_url.begin(), m_url.end());
    text.push_back('\0');
    RTMP* r = RTMP_Alloc();
    RTMP_Init(r);
    r->Link.timeout = 1;
    if (!RTMP_SetupURL(r, text.data()) || !RTMP_Connect(r, nullptr) || !RTMP_ConnectStream(r, 0)) {
      std::fprintf(stderr, "edge: cannot connect to %s\n", m_url.c_str());
      RTMP_Free(r);
      return;
    }
    std::vector<uint8_t> buffer(17 << 20);
    while (!m_stop.load()) {
      const int n = RTMP_Read(r, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()));
      if (n <= 0) {
        if (RTMP_IsTimedout(r) && RTMP_IsConnected(r)) continue;
        break;
      }
      size_t p = buffer[0] == 'F' && buffer[1] == 'L' && buffer[2] == 'V' ? 13 : 0;
      while (p + 11 <= static_cast<size_t>(n)) {
        const uint8_t* t = buffer.data() + p;
        const size_t body = (size_t{t[1]} << 16) | (size_t{t[2]} << 8) | t[3];
        const int64_t time =
            static_cast<int32_t>((uint32_t{t[7]} << 24) | (uint32_t{t[4]} << 16) | (uint32_t{t[5]} << 8) | t[6]);
        if ((t[0] & 0x1F) == 9 && p + 12 < static_cast<size_t>(n) && t[12] == 1 && time > m_newest.load())
          m_newest.store(time);
        p += 11 + body + 4;
      }
    }
    RTMP_Close(r);
    RTMP_Free(r);
  }

  std::string m_url;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_newest{-1};
  std::thread m_thread;
};

// The stream time of a frame number, the one at or below `newest` (the clip
// repeats every `period` ms).
int64_t FrameTime(int code, int fps, int64_t period, int64_t newest, int64_t firstMs) {
  const int64_t within = firstMs + static_cast<int64_t>(code) * 1000 / fps;
  const int64_t loops = (newest + 40 - within) / period;
  return within + std::max<int64_t>(loops, 0) * period;
}

struct RunFigures {
  std::vector<double> firstPicture;  // ms
  std::vector<double> delay;         // ms, samples of every run
};

void Report(const char* who, const RunFigures& f) {
  std::printf("  %-34s first picture median %6.0f ms worst %6.0f ms (%zu runs); ", who, Median(f.firstPicture),
              Worst(f.firstPicture), f.firstPicture.size());
  if (f.delay.empty()) {
    std::printf("delay not measured (no frame numbers in the pictures)\n");
  } else {
    std::printf("delay median %5.0f ms worst %5.0f ms (%zu samples)\n", Median(f.delay), Worst(f.delay),
                f.delay.size());
  }
}

struct StreamSource {
  std::string url;
  int fps = 30;
  int64_t period = 0;       // ms until the frame numbers repeat
  int64_t firstMs = 0;      // stream time of frame number 0
  bool hasCode = true;      // pictures carry the frame number
  bool edgeFromRtmp = true; // received times from a bare subscriber; else from the connection's start
  bool restartPerRun = false;
  std::vector<std::string> serverArgs;  // restarted per run (FLV over HTTP)
  int port = 0;
  // The newest frame received, where neither a subscriber nor the run's
  // start tells it (the one-client server: what it sent).
  std::function<int64_t()> newest;
};

// One Init .. Release of the plug-in: first picture and delay samples.
void PlayOnce(EngineHost& host, const StreamSource& source, Edge* edge, int playSeconds, RunFigures* out) {
  tidewire_host::HostCallbacks::Clear();
  const auto start = Clock::now();
  const int64_t startMs = NowMs();
  host.Script([&] {
    return host.Exports().Init(source.url.c_str(), 0, false, tidewire_host::HostCallbacks::StreamInfo(),
                               tidewire_host::HostCallbacks::Texture(), tidewire_host::HostCallbacks::AudioConfig(),
                               nullptr, nullptr, nullptr, nullptr);
  });
  auto shown = [&] {
    int queue = 0, frames = 0, samples = 0;
    host.Exports().GetDebugInfo(&queue, &frames, &samples);
    return frames;
  };
  if (!qortest::WaitUntil([&] { return shown() > 0; }, 60s, 1ms)) {
    std::fprintf(stderr, "no picture within 60 s\n");
  } else {
    out->firstPicture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto until = Clock::now() + std::chrono::seconds(playSeconds);
  const auto sampleFrom = until - 4s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(97ms);
    if (Clock::now() < sampleFrom || !source.hasCode) continue;
    const auto textures = tidewire_host::HostCallbacks::Snapshot().textures;
    if (textures.empty()) continue;
    int code = -1, width = 0;
    int64_t newest = -1;
    host.OnRenderThread([&] {
      std::vector<uint8_t> y = ReadTexture(static_cast<unsigned int>(textures[0].y), &width);
      newest = edge ? edge->Newest() : source.newest ? source.newest() : NowMs() - startMs;
      code = ReadCode(y, width);
    });
    if (code < 0 || newest < 0) continue;
    const int64_t time = FrameTime(code, source.fps, source.period, newest, source.firstMs);
    out->delay.push_back(static_cast<double>(newest - time));
  }
  host.Script([&] {
    host.Exports().Release();
    return 0;
  });
  qortest::WaitUntil([&] { return host.Exports().GetCurrentVideoCodeId() == 0; }, 30s);
}

// ffplay -fflags nobuffer on the same stream: the time to its first clock
// line, and its clock behind the newest frame received.
void FfplayOnce(const StreamSource& source, Edge* edge, int playSeconds, const std::string& logPath,
                RunFigures* out) {
  qortest::RunOptions options;
  options.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}};
  qortest::Child ffplay;
  std::remove(logPath.c_str());
  const int64_t startMs = NowMs();
  const auto start = Clock::now();
  if (!ffplay.Start({"ffplay", "-hide_banner", "-fflags", "nobuffer", "-autoexit", source.url}, logPath, options)) {
    std::fprintf(stderr, "ffplay did not start\n");
    return;
  }
  const auto until = start + std::chrono::seconds(playSeconds);
  const auto sampleFrom = until - 4s;
  size_t read = 0;
  bool first = false;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(logPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() <= read) continue;
    std::string fresh = text.substr(read);
    read = text.size();
    // Status lines end in '\r': the last complete one is ffplay's clock now.
    double clock = -1;
    std::istringstream lines(fresh);
    std::string line;
    while (std::getline(lines, line, '\r')) {
      double c = 0;
      if (std::sscanf(line.c_str(), " %lf", &c) == 1 && line.find("nan") == std::string::npos) clock = c;
    }
    if (clock < 0) continue;
    if (!first) {
      first = true;
      out->firstPicture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (Clock::now() < sampleFrom || !source.hasCode) continue;
    const int64_t newest = edge ? edge->Newest() : source.newest ? source.newest() : NowMs() - startMs;
    out->delay.push_back(static_cast<double>(newest) - clock * 1000.0);
  }
  ffplay.Stop();
}

EngineHost* StartHost(EngineHost& host) {
  EngineHostOptions options;
  options.pluginPath = qortest::LibDir() + "/libTidewire.so";
  std::string error;
  if (!host.Start(options, &error)) {
    std::fprintf(stderr, "host: %s\n", error.c_str());
    return nullptr;
  }
  return &host;
}

// What every mode runs in: a folder of its own and nginx serving from it.
struct Lab {
  qortest::TempDir root{"twlive"};
  qortest::NginxServer nginx;
};

// The WxH argument at argv[index], or the default.
void SizeArgument(int argc, char** argv, int index, int* w, int* h) {
  if (argc > index) std::sscanf(argv[index], "%dx%d", w, h);
}

int Startup(Lab& lab, int argc, char** argv) {
  const std::string road = argc > 2 ? argv[2] : "rtmp";
  const int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  int cw = 1280, ch = 800;
  SizeArgument(argc, argv, 4, &cw, &ch);
  const qortest::TempDir& root = lab.root;
  qortest::NginxServer& nginx = lab.nginx;
  const int fps = 30;
  StreamSource source;
  source.fps = fps;
  qortest::Child publisher, rtspServer;
  tidewire_pub::CameraPublisher camera;
  tidewire_pub::AacStream audio;
  twserver::OneClientRtmpServer oneClient;
  const bool oneClientRoad = road.rfind("onertmp", 0) == 0 || road.rfind("onecamera", 0) == 0;
  const bool cameraRoad = road == "camera" || road.rfind("onecamera", 0) == 0;
  const std::string clip = CodedClip(1920, 1080, fps, 10, "6M");
  source.period = 10000;
  if (road == "rtmp") {
    source.url = nginx.RtmpUrl("live");
    publisher.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                     "-f", "flv", source.url},
                    root / "publisher.log");
    qortest::WaitForStream(source.url, 60000);
  } else if (road == "httpflv") {
    source.port = qortest::FreePort();
    source.url = "http://127.0.0.1:" + std::to_string(source.port) + "/live.flv";
    source.edgeFromRtmp = false;
    source.restartPerRun = true;
    source.serverArgs = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c",
                         "copy", "-f", "flv", "-listen", "1", source.url};
  } else if (road == "rtsp") {
    const int port = qortest::FreePort();
    source.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    source.hasCode = false;
    source.edgeFromRtmp = false;
    rtspServer.Start({"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/rtsp_server.py",
                      std::to_string(port), "live", "3600", "1920", "1080"},
                     root / "rtsp.log");
    qortest::WaitForPort(port, 60000);
  } else if (road == "camera") {
    source.url = nginx.RtmpUrl("camera");
    const int frames = 60;
    if (!PublishCamera(camera, source.url, cw, ch, fps, &audio)) return 1;
    source.period = static_cast<int64_t>(frames) * 1000 / fps;
  } else if (oneClientRoad) {
    twserver::OneClientServerOptions options;
    options.busy = road.find("-refuse") != std::string::npos ? twserver::OneClientServerOptions::Busy::kRefuse
                                                             : twserver::OneClientServerOptions::Busy::kQueue;
    if (cameraRoad) {
      tidewire_pub::CameraStreamOptions stream;
      if (!CameraOptions(cw, ch, fps, &audio, nullptr, &stream)) return 1;
      options.program = twserver::CameraProgram(stream);
    } else if (!twserver::FlvFileProgram(clip, &options.program)) {
      std::fprintf(stderr, "%s does not read as FLV\n", clip.c_str());
      return 1;
    }
    source.period = options.program.periodMs;
    std::string error;
    if (!oneClient.Start(std::move(options), &error)) {
      std::fprintf(stderr, "one-client server: %s\n", error.c_str());
      return 1;
    }
    source.url = oneClient.Url();
    source.edgeFromRtmp = false;
    source.newest = [&oneClient] { return oneClient.NewestVideoSentMs(); };
  } else {
    std::fprintf(stderr, "road: rtmp, httpflv, rtsp, camera, onertmp[-refuse] or onecamera[-refuse]\n");
    return 2;
  }
  std::unique_ptr<Edge> edge;
  if (source.edgeFromRtmp) edge = std::make_unique<Edge>(source.url);

  EngineHost host;
  if (!StartHost(host)) return 1;
  const int playSeconds = 8;
  RunFigures plugin, reference;
  for (int run = 0; run < runs; ++run) {
    qortest::Child server;
    if (source.restartPerRun) {
      server.Start(source.serverArgs, root / "server.log");
      qortest::WaitListening(source.port, 60000);
    }
    // The runs start at phases spread over a second (the streams' key frame
    // interval), so that the time to the next key frame is not the same
    // in every run.
    std::this_thread::sleep_for(std::chrono::milliseconds(run * 1000 / std::max(runs, 1)));
    PlayOnce(host, source, edge.get(), playSeconds, &plugin);
    if (source.restartPerRun) server.Stop();
    if (cameraRoad) continue;
    if (source.restartPerRun) {
      server.Start(source.serverArgs, root / "server.log");
      qortest::WaitListening(source.port, 60000);
    }
    FfplayOnce(source, edge.get(), playSeconds, root / "ffplay.log", &reference);
    if (source.restartPerRun) server.Stop();
  }
  host.Stop();
  std::printf("start-up and delay, %s%s, %d runs of %d s\n", road.c_str(),
              cameraRoad ? (" four sub-streams " + std::to_string(cw) + "x" + std::to_string(ch)).c_str() : "",
              runs, playSeconds);
  Report("libTidewire.so", plugin);
  if (!cameraRoad) Report("ffplay -fflags nobuffer", reference);
  oneClient.Stop();
  camera.Stop();
  publisher.Stop();
  rtspServer.Stop();
  return 0;
}

// CPU time (µs) of the threads of process `pid` ("self" for this one),
// leaving out those whose name starts with one of `skip`.
int64_t ThreadsCpuUs(const std::string& pid, const std::vector<std::string>& skip,
                     std::map<std::string, int64_t>* byName = nullptr) {
  const std::string taskDir = "/proc/" + pid + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (!dir) return 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  int64_t total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(taskDir + "/" + entry->d_name + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = content.find('('), close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = content.substr(open + 1, close - open - 1);
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || name.rfind(s, 0) == 0;
    if (skipped) continue;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    total += (utime + stime) * 1000000 / ticks;
    if (byName) (*byName)[name + "/" + entry->d_name] += (utime + stime) * 1000000 / ticks;
  }
  closedir(dir);
  return total;
}

int Cpu(Lab& lab, int argc, char** argv) {
  const std::string road = argc > 2 ? argv[2] : "rtmp";
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int fps = argc > 4 ? std::atoi(argv[4]) : 30;
  int cw = 3648, ch = 2280;
  SizeArgument(argc, argv, 5, &cw, &ch);
  const qortest::TempDir& root = lab.root;
  qortest::NginxServer& nginx = lab.nginx;
  qortest::Child publisher;
  tidewire_pub::CameraPublisher camera;
  std::vector<std::string> hevcPaths;
  tidewire_pub::AacStream audio;
  std::string url;
  if (road == "rtmp") {
    url = nginx.RtmpUrl("live");
    const std::string clip = CodedClip(1920, 1080, fps, 10, "6M");
    publisher.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                     "-f", "flv", url},
                    root / "publisher.log");
    qortest::WaitForStream(url, 60000);
  } else {
    url = nginx.RtmpUrl("camera");
    // The references decode the same bytes, repeated to outlast the run
    // (the raw HEVC reader cannot loop a file), in Matroska at the sending
    // rate so that ffmpeg's -re paces by it.
    std::vector<std::string> paths;
    if (!PublishCamera(camera, url, cw, ch, fps, &audio, &paths)) return 1;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::ifstream in(paths[i], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string repeated = root / ("repeated_" + std::to_string(i) + ".hevc");
      {
        std::ofstream out(repeated, std::ios::binary);
        for (int r = 0; r < (seconds + 30) * fps / 60 + 1; ++r) out << bytes;
      }
      hevcPaths.push_back(root / ("repeated_" + std::to_string(i) + ".mkv"));
      qortest::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-r", std::to_string(fps), "-i", repeated, "-c",
                    "copy", hevcPaths.back()});
    }
  }

  EngineHost host;
  if (!StartHost(host)) return 1;
  host.Script([&] {
    return host.Exports().Init(url.c_str(), 0, false, nullptr, tidewire_host::HostCallbacks::Texture(), nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  });
  auto shown = [&] {
    int queue = 0, frames = 0, samples = 0;
    host.Exports().GetDebugInfo(&queue, &frames, &samples);
    return frames;
  };
  qortest::WaitUntil([&] { return shown() > 0; }, 120s);
  // The references, decoding what the plug-in decodes, beside it.
  std::vector<std::unique_ptr<qortest::Child>> references;
  if (road == "rtmp") {
    references.push_back(std::make_unique<qortest::Child>());
    references.back()->Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", url, "-f", "null", "-"},
                             root / "reference.log");
  } else {
    for (const std::string& path : hevcPaths) {
      references.push_back(std::make_unique<qortest::Child>());
      references.back()->Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", path, "-f", "null", "-"},
                               root / "reference.log");
    }
  }
  std::this_thread::sleep_for(3s);  // both past their start

  // The host's threads, and Mesa's (the host's OpenGL).
  const std::vector<std::string> notPlugin = {"host-", "bench", "llvmpipe", "tidewir:disk$"};
  auto referencesCpu = [&] {
    int64_t sum = 0;
    for (const auto& child : references) sum += ThreadsCpuUs(std::to_string(child->Pid()), {});
    return sum;
  };
  std::map<std::string, int64_t> byName0, byName1;
  const int64_t plugin0 = ThreadsCpuUs("self", notPlugin, &byName0), reference0 = referencesCpu();
  const int shown0 = shown();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t plugin1 = ThreadsCpuUs("self", notPlugin, &byName1), reference1 = referencesCpu();
  const int shown1 = shown();
  host.Script([&] {
    host.Exports().Release();
    return 0;
  });
  qortest::WaitUntil([&] { return host.Exports().GetCurrentVideoCodeId() == 0; }, 30s);
  host.Stop();
  for (auto& child : references) child->Stop();
  camera.Stop();
  publisher.Stop();

  const double pluginCpu = (plugin1 - plugin0) / 1e6 / elapsed;
  const double referenceCpu = (reference1 - reference0) / 1e6 / elapsed;
  const int subStreams = road == "rtmp" ? 1 : 4;
  std::printf("CPU per second of stream, %s, %.1f s side by side%s\n", road.c_str(), elapsed,
              road == "rtmp" ? " (1920x1080 H.264 30 fps + AAC)"
                             : (" (four " + std::to_string(cw) + "x" + std::to_string(ch) + " HEVC sub-streams at " +
                                std::to_string(fps) + " fps + AAC)").c_str());
  std::printf("  %-40s %6.3f s/s  (%.1f frames shown per second per sub-stream)\n", "libTidewire.so (its threads)",
              pluginCpu, static_cast<double>(shown1 - shown0) / elapsed / subStreams);
  std::printf("  %-40s %6.3f s/s\n", road == "rtmp" ? "ffmpeg -i <url> -f null -" : "4 x ffmpeg -re -i <sub>.hevc -f null -",
              referenceCpu);
  std::printf("  ratio %.2f\n", referenceCpu > 0 ? pluginCpu / referenceCpu : 0.0);
  std::printf("  the plug-in's threads by name (s/s):");
  for (const auto& [name, us] : byName1) std::printf(" %s %.3f", name.c_str(), (us - byName0[name]) / 1e6 / elapsed);
  std::printf("\n");
  return 0;
}

// Threads of this process that are neither the host's nor the benchmark's.
int PluginThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("host-", 0) != 0 && name.rfind("bench", 0) != 0 && name.rfind("llvmpipe", 0) != 0 &&
        name.find("disk$") == std::string::npos)
      ++count;
  }
  closedir(dir);
  return count;
}

int Release(Lab& lab, int argc, char** argv) {
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 10;
  int cw = 1280, ch = 800;
  SizeArgument(argc, argv, 3, &cw, &ch);
  qortest::NginxServer& nginx = lab.nginx;
  tidewire_pub::CameraPublisher camera;
  const std::string url = nginx.RtmpUrl("camera");
  if (!PublishCamera(camera, url, cw, ch, 30, nullptr)) return 1;
  EngineHost host;
  if (!StartHost(host)) return 1;
  std::vector<double> worstEvent, teardown;
  const int baseline = PluginThreads();
  for (int c = 0; c < cycles; ++c) {
    host.Script([&] {
      return host.Exports().Init(url.c_str(), 0, false, nullptr, tidewire_host::HostCallbacks::Texture(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    auto shown = [&] {
      int queue = 0, frames = 0, samples = 0;
      host.Exports().GetDebugInfo(&queue, &frames, &samples);
      return frames;
    };
    qortest::WaitUntil([&] { return shown() > 30; }, 60s);
    host.ClearEventTimings();
    const auto start = Clock::now();
    host.Script([&] {
      host.Exports().Release();
      return 0;
    });
    // The slot empties as soon as the release thread has the plug-in's lock
    // (after the render event under way, an upload); the teardown is over
    // when the receiver's threads (and its decoders' FFmpeg threads) have
    // ended.
    qortest::WaitUntil([&] { return host.Exports().GetCurrentVideoCodeId() == 0; }, 30s, 1ms);
    const auto emptied = Clock::now();
    qortest::WaitUntil([&] { return PluginThreads() <= baseline; }, 30s, 1ms);
    teardown.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The render events that began while the receiver was being torn down.
    double worst = 0;
    for (const EngineHost::EventTiming& event : host.EventTimings())
      if (event.start >= emptied) worst = std::max(worst, event.ms);
    worstEvent.push_back(worst);
  }
  host.Stop();
  camera.Stop();
  std::printf("render events during %d releases of four %dx%d sub-streams\n", cycles, cw, ch);
  std::printf("  longest render event during a teardown:   median %.2f ms, worst %.2f ms\n", Median(worstEvent),
              Worst(worstEvent));
  std::printf("  the teardown itself:                        median %.1f ms, worst %.1f ms\n", Median(teardown),
              Worst(teardown));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The benchmark's own thread, told apart from the plug-in's by name.
  pthread_setname_np(pthread_self(), "bench");
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  if (mode == "startup" || mode == "cpu" || mode == "release") {
    Lab lab;
    if (!lab.nginx.Start(lab.root.Path())) {
      std::fprintf(stderr, "nginx: %s\n", lab.nginx.ErrorLog().c_str());
      return 1;
    }
    if (mode == "startup") return Startup(lab, argc, argv);
    if (mode == "cpu") return Cpu(lab, argc, argv);
    return Release(lab, argc, argv);
  }
  std::fprintf(stderr, "usage: %s startup [rtmp|httpflv|rtsp|camera|onertmp|onecamera] [runs] [WxH] | cpu [rtmp|camera] [seconds] [fps] [WxH] | release [cycles] [WxH]\n", argv[0]);
  return 2;
}
