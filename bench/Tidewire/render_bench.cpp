// The plug-in's render and decode side through the exports, while a stream
// plays from nginx on loopback, each figure beside its reference measured in
// the same run:
//
//   tidewire_render_bench [one|four|sync] [seconds=20] [camera fps=30]
//
// one:  H.264 1920x1080 at 30 fps with AAC, published by the ffmpeg command
//       line (the FFmpeg reader's road).
// four: the camera's four 3648x2280 HEVC sub-streams at 30 fps with AAC.
// sync: H.264 320x240 flashes with a beep at each flash and AAC, published
//       by the ffmpeg command line, and ffplay playing the same stream
//       beside the plug-in.
//
// The host's render thread (a real OpenGL core context on Mesa's headless
// EGL) calls the render event every 16 ms and its audio thread calls
// CopyAudioData every 21 ms, as the test host does. One run measures, while
// the stream plays, first the decode side, then the render side:
//   decode CPU per second of stream: the CPU time of the plug-in's decode
//     threads (tw-video*, tw-audio, and FFmpeg's threads they made, which
//     take their names) against the ffmpeg command line decoding the same
//     streams (-threads 4, -re, to a null output) at the same time;
//   render event: the events that uploaded, against a bare player of the
//     same streams on the same render thread at the same time: libavcodec
//     decoding each (4 threads, as the plug-in's decoders) into at most ten
//     frames, and the due frames uploaded with bare glTexSubImage2D calls
//     from the decoder's planes; both timed with glFinish;
//   idle decode threads: their CPU while the publisher stalls;
//   sync: each flash's texture update minus its beep's pull, against the
//     A-V difference ffplay reports for the same stream.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "camera_publisher.h"
#include "engine_host.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using tidewire_host::HostCallbacks;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double mean = 0, median = 0, p95 = 0, worst = 0;
  size_t count = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.worst = v.back();
  s.count = v.size();
  return s;
}
void Print(const char* what, const Stats& s, const char* unit = "ms") {
  std::printf("  %-46s n=%-6zu mean %8.3f %s  median %8.3f %s  p95 %8.3f %s  worst %8.3f %s\n", what, s.count, s.mean,
              unit, s.median, unit, s.p95, unit, s.worst, unit);
}

// CPU time (ms) of this process's threads whose name starts with one of
// `prefixes`, from the scheduler's own count.
double ThreadCpuMs(const std::vector<std::string>& prefixes) {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::ifstream(task + "/comm") >> comm;
    bool match = false;
    for (const std::string& p : prefixes) match = match || comm.compare(0, p.size(), p) == 0;
    if (!match) continue;
    long long runNs = 0;
    std::ifstream(task + "/schedstat") >> runNs;
    total += runNs / 1e6;
  }
  ::closedir(dir);
  return total;
}

double ChildrenCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The reference of the render event: the same streams decoded by
// libavcodec (4 threads a stream, as the plug-in's decoders) into ten
// frames a stream at most, paced by their timestamps from the start, and the
// frames that are due uploaded with bare glTexSubImage2D calls straight from
// the decoder's planes. The plug-in's render event does the same work plus
// its own: pacing, texture housekeeping, the engine's state put back.
class BarePlayer {
 public:
  explicit BarePlayer(const std::vector<std::string>& paths) : m_streams(paths.size()) {
    for (size_t i = 0; i < paths.size(); ++i) m_streams[i].path = paths[i];
  }
  ~BarePlayer() { Stop(); }

  void Start() {
    m_start = Clock::now();
    m_started.store(true);
    for (Stream& s : m_streams) s.thread = std::thread([this, &s] { Decode(s); });
  }
  void Stop() {
    m_stop = true;
    for (Stream& s : m_streams) {
      s.wake.notify_all();
      if (s.thread.joinable()) s.thread.join();
      std::lock_guard<std::mutex> hold(s.lock);
      for (AVFrame* f : s.frames) av_frame_free(&f);
      s.frames.clear();
    }
  }

  // Render thread, context current: uploads the newest due frame of every
  // stream into its textures (made here at the first upload); the time it
  // took, with glFinish, when every stream had one, else -1.
  double UploadDue() {
    if (!m_started.load()) return -1;
    const double nowMs = Ms(Clock::now() - m_start);
    std::vector<AVFrame*> due(m_streams.size(), nullptr);
    for (size_t i = 0; i < m_streams.size(); ++i) {
      Stream& s = m_streams[i];
      std::lock_guard<std::mutex> hold(s.lock);
      while (!s.frames.empty() && s.frames.front()->best_effort_timestamp <= nowMs) {
        av_frame_free(&due[i]);
        due[i] = s.frames.front();
        s.frames.pop_front();
      }
      s.wake.notify_all();
    }
    bool all = true;
    for (AVFrame* f : due) all = all && f;
    double ms = -1;
    if (all) {
      const auto start = Clock::now();
      for (size_t i = 0; i < m_streams.size(); ++i) Upload(m_streams[i], due[i]);
      glFinish();
      ms = Ms(Clock::now() - start);
    }
    for (AVFrame*& f : due) av_frame_free(&f);
    return ms;
  }
  void DeleteTextures() {
    for (Stream& s : m_streams)
      if (s.textures[0]) glDeleteTextures(3, s.textures);
  }

 private:
  struct Stream {
    std::string path;
    std::thread thread;
    std::mutex lock;  // guards frames
    std::condition_variable wake;
    std::deque<AVFrame*> frames;  // decoded, best_effort_timestamp in ms from the start
    GLuint textures[3] = {0, 0, 0};
  };

  void Upload(Stream& s, const AVFrame* f) {
    const int w[3] = {f->width, (f->width + 1) / 2, (f->width + 1) / 2};
    const int h[3] = {f->height, (f->height + 1) / 2, (f->height + 1) / 2};
    if (!s.textures[0]) {
      glGenTextures(3, s.textures);
      for (int p = 0; p < 3; ++p) {
        glBindTexture(GL_TEXTURE_2D, s.textures[p]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w[p], h[p], 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
      }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int p = 0; p < 3; ++p) {
      glBindTexture(GL_TEXTURE_2D, s.textures[p]);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[p]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w[p], h[p], GL_RED, GL_UNSIGNED_BYTE, f->data[p]);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }

  void Decode(Stream& s) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, s.path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(input, nullptr);
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
      avformat_close_input(&input);
      return;
    }
    AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    context->thread_count = 4;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double loopMs = 0, lastMs = 0, firstMs = -1;
    while (!m_stop) {
      if (av_read_frame(input, packet) < 0) {
        // Around again, the timeline going on.
        loopMs = lastMs + 33.0;
        firstMs = -1;
        av_seek_frame(input, index, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(context);
        continue;
      }
      if (packet->stream_index == index) avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        double ms = av_q2d(stream->time_base) * 1000 * static_cast<double>(frame->best_effort_timestamp);
        if (firstMs < 0) firstMs = ms;
        ms = ms - firstMs + loopMs;
        lastMs = ms;
        // Decoded as it arrives: not before its time less a third of a
        // second, as a live stream comes.
        const auto arrives = m_start + std::chrono::microseconds(static_cast<int64_t>((ms - 300) * 1000));
        std::this_thread::sleep_until(arrives);
        AVFrame* kept = av_frame_clone(frame);
        kept->best_effort_timestamp = static_cast<int64_t>(ms);
        std::unique_lock<std::mutex> hold(s.lock);
        s.wake.wait(hold, [&] { return m_stop.load() || s.frames.size() < 10; });
        s.frames.push_back(kept);
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&input);
  }

  std::vector<Stream> m_streams;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_started{false};  // m_start is set
  Clock::time_point m_start;
};

struct Mode {
  int subStreams, width, height;
  bool flashes, ffmpegRoad;
};

std::string HevcFixture(int pattern, int width, int height, int frames) {
  static const char* kSources[4] = {"testsrc2", "smptehdbars", "rgbtestsrc", "testsrc"};
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return qortest::MediaFixture(
      "twbench_" + std::string(kSources[pattern]) + "_" + size + "_" + std::to_string(frames) + ".hevc",
      {"-f", "lavfi", "-i", std::string(kSources[pattern]) + "=size=" + size + ":rate=30", "-frames:v",
       std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=30:min-keyint=30:scenecut=0:bframes=0:info=0:log-level=error", "-f", "hevc"});
}

std::string SoundFixture(int seconds) {
  return qortest::MediaFixture("twbench_sine_" + std::to_string(seconds) + "s.aac",
                               {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" +
                                                         std::to_string(seconds),
                                "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
}

// H.264 320x240 at 30 fps, black with a white frame at the start of every
// second, and AAC with a 50 ms beep at the start of every second, in FLV:
// the muxer's timestamps place the AAC encoder's priming before the sound.
std::string SyncFixture(int seconds) {
  const std::string d = std::to_string(seconds);
  const std::string beep = "if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)";
  return qortest::MediaFixture(
      "twbench_sync_h264_aac_" + d + "s.flv",
      {"-f", "lavfi", "-i", "color=c=black:size=320x240:rate=30:duration=" + d, "-f", "lavfi", "-i",
       "aevalsrc='" + beep + "|" + beep + "':s=48000:d=" + d, "-vf",
       "format=yuv420p,geq=lum='if(eq(mod(N\\,30)\\,0)\\,235\\,16)':cb=128:cr=128", "-pix_fmt", "yuv420p",
       "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-bf", "0", "-c:a", "aac", "-b:a", "128k", "-f", "flv"});
}

// H.264 1080p30 with AAC in FLV, as a publisher's encoder sends it.
std::string OneFixture() {
  return qortest::MediaFixture(
      "twbench_h264_1920x1080_aac.flv",
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-t", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
       "veryfast", "-g", "30", "-b:v", "6M", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-f", "flv"});
}

// ffplay's "A-V" figures (seconds) from its status lines, from `skipS` of
// its clock after its first line on.
std::vector<double> FfplayAv(const std::string& log, double skipS) {
  // Lines before its clocks run say "nan".
  std::vector<double> values;
  std::string text = log;
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::istringstream lines(text);
  std::string line;
  double first = std::nan("");
  while (std::getline(lines, line)) {
    double clock = 0, av = 0;
    const size_t at = line.find("A-V:");
    if (at == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%lf", &clock) != 1 || std::sscanf(line.c_str() + at + 4, "%lf", &av) != 1) continue;
    if (std::isnan(first) && std::isfinite(clock)) first = clock;
    if (clock >= first + skipS && std::isfinite(av)) values.push_back(av);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string modeName = argc > 1 ? argv[1] : "four";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  // The camera's frame rate (four): a machine that cannot decode four large
  // sub-streams at 30 fps twice over measures at a lower rate.
  const int fps = argc > 3 ? std::atoi(argv[3]) : 30;
  Mode mode{4, 3648, 2280, false, false};
  if (modeName == "one") mode = {1, 1920, 1080, false, true};
  if (modeName == "sync") mode = {1, 320, 240, true, true};

  qortest::TempDir root("twbench");
  qortest::NginxServer nginx;
  if (!nginx.Start(root.Path())) {
    std::fprintf(stderr, "nginx: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  const std::string url = nginx.RtmpUrl("bench");

  // The stream and what the reference decodes.
  std::vector<std::string> referenceInputs;  // one ffmpeg -re decode each
  std::vector<tidewire_pub::HevcStream> streams(mode.ffmpegRoad ? 0 : mode.subStreams);
  tidewire_pub::AacStream audio;
  tidewire_pub::CameraPublisher publisher;
  qortest::Child ffmpegPublisher;
  if (mode.ffmpegRoad) {
    const std::string flv = mode.flashes ? SyncFixture(60) : OneFixture();
    referenceInputs.push_back(flv);
    if (!ffmpegPublisher.Start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", flv,
                                "-c", "copy", "-f", "flv", url},
                               root / "publisher.log") ||
        !qortest::WaitForStream(url, 60000)) {
      std::fprintf(stderr, "the ffmpeg publisher did not start\n");
      return 1;
    }
  } else {
    for (int i = 0; i < mode.subStreams; ++i) {
      const std::string path = HevcFixture(i, mode.width, mode.height, 90);
      // The reference loops it: a raw stream cannot be sought, Matroska can;
      // its times are stretched to the camera's frame rate.
      const std::string name = "twbench_" + std::to_string(i) + "_" + std::to_string(mode.width) + "x" +
                               std::to_string(mode.height);
      std::string mkv = qortest::MediaFixture(name + ".mkv", {"-framerate", "30", "-i", path, "-c", "copy"});
      if (fps != 30)
        mkv = qortest::MediaFixture(name + "_" + std::to_string(fps) + "fps.mkv",
                                    {"-itsscale", std::to_string(30.0 / fps), "-i", mkv, "-c", "copy"});
      referenceInputs.push_back(mkv);
      if (!tidewire_pub::LoadHevcFile(path, &streams[i])) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
      }
    }
    const std::string sound = SoundFixture(10);
    referenceInputs.push_back(sound);
    if (!tidewire_pub::LoadAdtsFile(sound, &audio)) return 1;
    tidewire_pub::CameraStreamOptions publish;
    publish.url = url;
    publish.subStreams = streams;
    publish.audio = &audio;
    publish.keepSentBytes = false;
    publish.fps = fps;
    std::string error;
    if (!publisher.Start(publish, &error)) {
      std::fprintf(stderr, "publisher: %s\n", error.c_str());
      return 1;
    }
  }

  tidewire_host::EngineHost host;
  tidewire_host::EngineHostOptions options;
  options.pluginPath = qortest::LibDir() + "/libTidewire.so";
  std::string error;
  if (!host.Start(options, &error)) {
    std::fprintf(stderr, "host: %s\n", error.c_str());
    return 1;
  }
  host.SetRendering(false);
  host.SetAudioPulls(false);
  std::printf("renderer: %s, load: ", host.GlRenderer().c_str());
  std::fflush(stdout);
  std::system("cat /proc/loadavg");
  host.Script([&] {
    return host.Exports().Init(url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                               HostCallbacks::AudioConfig(), nullptr, nullptr, nullptr, nullptr);
  });

  // Render and audio threads, timed.
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::mutex lock;  // guards everything below it
  std::vector<double> uploadEvents, bareRounds, holdEvents, pulls, flashes, beeps;
  const Clock::time_point epoch = Clock::now();
  UnityRenderingEvent event = host.Exports().GetRenderEventFunc();
  auto shown = [&] {
    return host.Script([&] {
      int queue = 0, frames = 0, samples = 0;
      host.Exports().GetDebugInfo(&queue, &frames, &samples);
      return frames;
    });
  };
  BarePlayer bare(referenceInputs.size() > static_cast<size_t>(mode.subStreams)
                      ? std::vector<std::string>(referenceInputs.begin(), referenceInputs.begin() + mode.subStreams)
                      : referenceInputs);
  std::thread render([&] {
    GLuint y = 0;
    bool bright = false;
    int lastShown = 0;
    auto next = Clock::now();
    while (!stop) {
      if (mode.flashes && !y) {
        auto textures = HostCallbacks::Snapshot().textures;
        if (!textures.empty()) y = static_cast<GLuint>(textures[0].y);
      }
      host.OnRenderThread([&] {
        const auto start = Clock::now();
        event(kUpdateTextureEvent);
        glFinish();
        const auto end = Clock::now();
        int frames = 0, queue = 0, samples = 0;
        host.Exports().GetDebugInfo(&queue, &frames, &samples);
        const bool uploaded = frames != lastShown;
        lastShown = frames;
        const double bareMs = bare.UploadDue();
        if (measuring) {
          std::lock_guard<std::mutex> hold(lock);
          (uploaded ? uploadEvents : holdEvents).push_back(Ms(end - start));
          if (bareMs >= 0) bareRounds.push_back(bareMs);
        }
        if (!y) return;
        std::vector<uint8_t> pixels(320 * 240);
        glBindTexture(GL_TEXTURE_2D, y);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
        double sum = 0;
        for (uint8_t v : pixels) sum += v;
        const bool now = sum / pixels.size() > 128;
        if (now && !bright && measuring) {
          std::lock_guard<std::mutex> hold(lock);
          flashes.push_back(Ms(end - epoch));
        }
        bright = now;
      });
      next += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    host.OnRenderThread([&] { bare.DeleteTextures(); });
  });
  std::thread pull([&] {
    std::vector<float> buffer(2048);
    int quiet = 0;
    auto next = Clock::now();
    while (!stop) {
      std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
      const auto start = Clock::now();
      host.Exports().CopyAudioData(buffer.data(), 2048, 2);
      const auto end = Clock::now();
      if (measuring) {
        std::lock_guard<std::mutex> hold(lock);
        pulls.push_back(Ms(end - start));
        if (!std::isnan(buffer[0])) {
          for (int k = 0; k < 1024; ++k) {
            const bool loud = std::fabs(buffer[2 * k]) > 0.2f;
            if (loud && quiet > 19200) beeps.push_back(Ms(start - epoch) + k * 1000.0 / 48000);
            quiet = loud ? 0 : quiet + 1;
          }
        }
      }
      next += std::chrono::milliseconds(21);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  });

  if (!qortest::WaitUntil([&] { return shown() > 10 * mode.subStreams; }, std::chrono::seconds(180))) {
    std::fprintf(stderr, "no frames shown\n");
  }

  // First the decode side beside the ffmpeg command line decoding the same
  // streams, then the render side beside the bare player (the two references
  // at once would starve everything of the four large sub-streams).
  std::vector<qortest::Child> decoders(referenceInputs.size());
  const double childrenBefore = ChildrenCpuMs();
  for (size_t i = 0; i < referenceInputs.size(); ++i) {
    const std::string& input = referenceInputs[i];
    const std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads",
                                           "4", "-re", "-stream_loop", "-1", "-i", input, "-t",
                                           std::to_string(seconds), "-f", "null", "-"};
    decoders[i].Start(argv, root / ("decode" + std::to_string(i) + ".log"));
  }
  const double decodeBefore = ThreadCpuMs({"tw-video", "tw-audio"});
  const auto cpuStart = Clock::now();
  while (Clock::now() - cpuStart < std::chrono::seconds(seconds)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double decodeS = Ms(Clock::now() - cpuStart) / 1000;
  const double decodeMs = ThreadCpuMs({"tw-video", "tw-audio"}) - decodeBefore;
  for (qortest::Child& d : decoders) d.Wait(120000);
  const double referenceMs = ChildrenCpuMs() - childrenBefore;

  qortest::Child ffplay;
  if (mode.flashes) {
    qortest::RunOptions env;
    env.env = {{"SDL_VIDEODRIVER", "offscreen"}, {"SDL_AUDIODRIVER", "disk"},
               {"SDL_DISKAUDIOFILE", root / "ffplay_audio.raw"}};
    ffplay.Start({"ffplay", "-hide_banner", "-autoexit", "-t", std::to_string(seconds + 5), "-i", url},
                 root / "ffplay.log", env);
  }
  bare.Start();
  const int shownBefore = shown();
  const auto measureStart = Clock::now();
  measuring = true;
  while (Clock::now() - measureStart < std::chrono::seconds(seconds)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  measuring = false;
  const double measuredS = Ms(Clock::now() - measureStart) / 1000;
  const int shownAfter = shown();
  bare.Stop();

  // Idle: the publisher stalls (the camera road) or goes (ffmpeg's); the
  // decode threads wait for packets.
  double idleMs = -1;
  if (!mode.ffmpegRoad) {
    publisher.Hold(true);
    // The backlog decodes first.
    qortest::WaitUntil([&] {
      return host.Script([&] {
        int queue = -1, frames = 0, samples = 0;
        host.Exports().GetDebugInfo(&queue, &frames, &samples);
        return queue == 0;
      });
    }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double idleBefore = ThreadCpuMs({"tw-video", "tw-audio"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idleMs = (ThreadCpuMs({"tw-video", "tw-audio"}) - idleBefore) / 3;
    publisher.Hold(false);
  }
  stop = true;
  render.join();
  pull.join();
  if (mode.flashes) ffplay.Wait(30000);

  std::printf("mode %s: %d x %dx%d at %d fps, %.1f s, %.1f sub-stream frames shown per second\n", modeName.c_str(),
              mode.subStreams, mode.width, mode.height, mode.ffmpegRoad ? 30 : fps, measuredS,
              (shownAfter - shownBefore) / measuredS);
  Stats uploading = Summarise(uploadEvents);
  Stats bareUploads = Summarise(bareRounds);
  Print("render event, events that uploaded", uploading);
  Print("reference: bare player's uploads, same streams", bareUploads);
  Print("render event, events that held", Summarise(holdEvents));
  Print("CopyAudioData call", Summarise(pulls));
  std::printf("decode threads: %.1f ms CPU per second of stream; reference ffmpeg -threads 4: %.1f ms\n",
              decodeMs / decodeS, referenceMs / seconds);
  if (idleMs >= 0) std::printf("idle decode threads (publisher stalled): %.2f ms CPU per second\n", idleMs);

  std::printf("\n| figure | Tidewire | reference | ratio | target |\n|---|---|---|---|---|\n");
  if (bareUploads.mean > 0) {
    std::printf("| render event that uploaded, mean ms (%s) | %.3f | %.3f bare glTexSubImage2D | %.2f | <= 1.2 |\n",
                modeName.c_str(), uploading.mean, bareUploads.mean, uploading.mean / bareUploads.mean);
    std::printf("| render event that uploaded, median ms (%s) | %.3f | %.3f bare glTexSubImage2D | %.2f | |\n",
                modeName.c_str(), uploading.median, bareUploads.median, uploading.median / bareUploads.median);
  }
  if (referenceMs > 0)
    std::printf("| decode CPU ms per s of stream (%s) | %.1f | %.1f ffmpeg | %.2f | <= 1.2 |\n", modeName.c_str(),
                decodeMs / decodeS, referenceMs / seconds, (decodeMs / decodeS) / (referenceMs / seconds));

  if (mode.flashes) {
    std::vector<double> offsets;
    for (double f : flashes) {
      double best = std::numeric_limits<double>::max();
      for (double b : beeps)
        if (std::fabs(f - b) < std::fabs(best)) best = f - b;
      if (std::fabs(best) < 500) offsets.push_back(best);
    }
    std::printf("A/V offsets (flash texture update minus beep pull, ms):");
    for (double o : offsets) std::printf(" %.0f", o);
    std::printf("\n");
    std::vector<double> magnitudes;
    for (double o : offsets) magnitudes.push_back(std::fabs(o));
    Stats s = Summarise(offsets);
    Stats m = Summarise(magnitudes);
    std::vector<double> av = FfplayAv(qortest::ReadFile(root / "ffplay.log"), 5.0);
    std::vector<double> avMs;
    for (double v : av) avMs.push_back(std::fabs(v) * 1000);
    Stats f = Summarise(avMs);
    double avMean = 0;
    for (double v : av) avMean += v * 1000;
    if (!av.empty()) avMean /= av.size();
    std::printf("| A/V offset, mean ms | %.1f | %.1f ffplay A-V | | < 15 |\n", s.mean, avMean);
    std::printf("| A/V offset, mean abs ms | %.1f | %.1f ffplay |A-V| | | |\n", m.mean, f.mean);
    std::printf("| A/V offset, worst abs ms | %.1f | %.1f ffplay |A-V| | | < 40 |\n", m.worst, f.worst);
    std::printf("(%zu flashes; ffplay %zu status lines)\n", s.count, av.size());
  }

  publisher.Stop();
  ffmpegPublisher.Stop();
  host.Script([&] {
    host.Exports().Release();
    return 0;
  });
  host.SetRendering(true);
  qortest::WaitUntil([&] { return host.Script([&] { return host.Exports().GetCurrentVideoCodeId(); }) == 0; },
                     std::chrono::seconds(30));
  const int64_t events = host.RenderEvents();
  qortest::WaitUntil([&] { return host.RenderEvents() >= events + 2; }, std::chrono::seconds(30));
  host.Stop();
  return 0;
}
