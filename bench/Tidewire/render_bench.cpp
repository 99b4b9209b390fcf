// The plug-in's render event and audio pull, through the exports, while the
// camera's stream plays from nginx on loopback.
//
//   tidewire_render_bench [four|one|sync] [seconds=20]
//
// four: four 3648x2280 HEVC sub-streams at 30 fps with AAC sound.
// one:  one 1920x1080 sub-stream at 30 fps with sound.
// sync: one 320x240 sub-stream of flashes with a beep at each flash.
//
// The host's render thread (a real OpenGL core context on Mesa's headless
// EGL) calls the render event every 16 ms and its audio thread calls
// CopyAudioData every 21 ms, as the test host does; here each call is timed.
// Printed: the render event's duration (mean, 95th percentile, worst) over
// the events that uploaded, beside the reference of the same planes sent
// with bare glTexSubImage2D calls on the same context; CopyAudioData's
// duration (its wait for the plug-in lock and the copy) beside the render
// event it could collide with; in sync mode the offset between each
// flash's texture update and its beep's pull.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_publisher.h"
#include "engine_host.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using tidewire_host::HostCallbacks;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double mean = 0, p95 = 0, worst = 0;
  size_t count = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.worst = v.back();
  s.count = v.size();
  return s;
}
void Print(const char* what, const Stats& s) {
  std::printf("%-44s n=%-6zu mean %7.3f ms  p95 %7.3f ms  worst %7.3f ms\n", what, s.count, s.mean, s.p95, s.worst);
}

struct Mode {
  int subStreams, width, height;
  bool flashes;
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

std::string FlashFixture(int seconds) {
  return qortest::MediaFixture(
      "twbench_flash_" + std::to_string(seconds) + "s.hevc",
      {"-f", "lavfi", "-i", "color=c=black:size=320x240:rate=30:duration=" + std::to_string(seconds), "-vf",
       "format=yuv420p,geq=lum='if(eq(mod(N\\,30)\\,0)\\,235\\,16)':cb=128:cr=128", "-pix_fmt", "yuv420p", "-c:v",
       "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=30:min-keyint=30:scenecut=0:bframes=0:info=0:log-level=error", "-f", "hevc"});
}

std::string SoundFixture(int seconds, bool beeps) {
  const std::string d = std::to_string(seconds);
  const std::string source =
      beeps ? "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)|if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d
            : "sine=frequency=440:sample_rate=48000:duration=" + d;
  return qortest::MediaFixture(std::string("twbench_") + (beeps ? "beep_" : "sine_") + d + "s.aac",
                               {"-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string modeName = argc > 1 ? argv[1] : "four";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  Mode mode{4, 3648, 2280, false};
  if (modeName == "one") mode = {1, 1920, 1080, false};
  if (modeName == "sync") mode = {1, 320, 240, true};

  std::vector<tidewire_pub::HevcStream> streams(mode.subStreams);
  for (int i = 0; i < mode.subStreams; ++i) {
    const std::string path = mode.flashes ? FlashFixture(seconds + 30) : HevcFixture(i, mode.width, mode.height, 90);
    if (!tidewire_pub::LoadHevcFile(path, &streams[i])) {
      std::fprintf(stderr, "cannot load %s\n", path.c_str());
      return 1;
    }
  }
  tidewire_pub::AacStream audio;
  if (!tidewire_pub::LoadAdtsFile(SoundFixture(mode.flashes ? seconds + 31 : 10, mode.flashes), &audio)) return 1;

  qortest::TempDir root("twbench");
  qortest::NginxServer nginx;
  if (!nginx.Start(root.Path())) {
    std::fprintf(stderr, "nginx: %s\n", nginx.ErrorLog().c_str());
    return 1;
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

  const std::string url = nginx.RtmpUrl("bench");
  tidewire_pub::CameraStreamOptions publish;
  publish.url = url;
  publish.subStreams = streams;
  publish.audio = &audio;
  publish.keepSentBytes = false;
  if (mode.flashes) publish.frames = (seconds + 30) * 30;
  tidewire_pub::CameraPublisher publisher;
  if (!publisher.Start(publish, &error)) {
    std::fprintf(stderr, "publisher: %s\n", error.c_str());
    return 1;
  }
  host.Script([&] {
    return host.Exports().Init(url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                               HostCallbacks::AudioConfig(), nullptr, nullptr, nullptr, nullptr);
  });

  // Render and audio threads, timed.
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::mutex lock;  // guards everything below it
  std::vector<double> uploadEvents, holdEvents, pulls, flashes, beeps;
  const Clock::time_point epoch = Clock::now();
  UnityRenderingEvent event = host.Exports().GetRenderEventFunc();
  auto shown = [&] {
    return host.Script([&] {
      int queue = 0, frames = 0, samples = 0;
      host.Exports().GetDebugInfo(&queue, &frames, &samples);
      return frames;
    });
  };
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
        const auto end = Clock::now();
        int frames = 0, queue = 0, samples = 0;
        host.Exports().GetDebugInfo(&queue, &frames, &samples);
        if (measuring) {
          std::lock_guard<std::mutex> hold(lock);
          (frames != lastShown ? uploadEvents : holdEvents).push_back(Ms(end - start));
        }
        lastShown = frames;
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
  const int shownBefore = shown();
  const auto measureStart = Clock::now();
  measuring = true;
  while (Clock::now() - measureStart < std::chrono::seconds(seconds)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  measuring = false;
  const double measuredS = Ms(Clock::now() - measureStart) / 1000;
  const int shownAfter = shown();
  stop = true;
  render.join();
  pull.join();

  std::printf("mode %s: %d x %dx%d, %.1f s, %.1f sub-stream frames shown per second\n", modeName.c_str(),
              mode.subStreams, mode.width, mode.height, measuredS, (shownAfter - shownBefore) / measuredS);
  Stats uploading = Summarise(uploadEvents);
  Print("render event, events that uploaded", uploading);
  Print("render event, events that held", Summarise(holdEvents));
  Stats pulling = Summarise(pulls);
  Print("CopyAudioData call (lock wait and copy)", pulling);

  // Reference: the same planes sent with bare glTexSubImage2D calls.
  std::vector<double> bare;
  host.OnRenderThread([&] {
    const int cw = (mode.width + 1) / 2, ch = (mode.height + 1) / 2;
    std::vector<uint8_t> luma(static_cast<size_t>(mode.width) * mode.height, 90), chroma(static_cast<size_t>(cw) * ch, 60);
    std::vector<GLuint> names(3 * mode.subStreams);
    glGenTextures(static_cast<GLsizei>(names.size()), names.data());
    for (size_t i = 0; i < names.size(); ++i) {
      glBindTexture(GL_TEXTURE_2D, names[i]);
      const bool y = i % 3 == 0;
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, y ? mode.width : cw, y ? mode.height : ch, 0, GL_RED, GL_UNSIGNED_BYTE,
                   nullptr);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int round = 0; round < 60; ++round) {
      const auto start = Clock::now();
      for (size_t i = 0; i < names.size(); ++i) {
        const bool y = i % 3 == 0;
        glBindTexture(GL_TEXTURE_2D, names[i]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, y ? mode.width : cw, y ? mode.height : ch, GL_RED, GL_UNSIGNED_BYTE,
                        y ? luma.data() : chroma.data());
      }
      glFinish();
      bare.push_back(Ms(Clock::now() - start));
    }
    glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  });
  Stats reference = Summarise(bare);
  Print("reference: bare glTexSubImage2D, same planes", reference);
  if (reference.mean > 0)
    std::printf("ratio render event (uploading) / bare upload: mean %.2f, worst %.2f\n", uploading.mean / reference.mean,
                uploading.worst / reference.worst);
  if (uploading.worst > 0)
    std::printf("ratio worst CopyAudioData / worst render event: %.3f\n", pulling.worst / uploading.worst);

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
    std::printf("A/V offset: n=%zu mean %.1f ms, mean |offset| %.1f ms, worst |offset| %.1f ms (target 40 ms)\n", s.count,
                s.mean, m.mean, m.worst);
  }

  publisher.Stop();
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
