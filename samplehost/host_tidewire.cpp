// The "tidewire" command: plays a stream through the live-stream plug-in
// with the test engine host (render thread with an OpenGL context, audio
// pulls, script thread), and prints what the plug-in reports each second.
//
//   qor_samplehost tidewire URL [seconds]
//       any URL the plug-in reads (rtmp, rtsp, http(s), or a local file)
//   qor_samplehost tidewire --camera RTMP_URL SUBSTREAM.hevc... [seconds]
//       publishes a camera live stream made of the given HEVC files to an
//       RTMP server and plays it back
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera_publisher.h"
#include "engine_host.h"
#include "host.h"
#include "platform/module_path.h"

namespace {

using tidewire_host::EngineHost;
using tidewire_host::HostCallbacks;

int Play(const std::string& url, int seconds) {
  EngineHost host;
  tidewire_host::EngineHostOptions options;
  options.pluginPath = qor_platform::ExecutableDir() + "/../lib/libTidewire.so";
  std::string error;
  if (!host.Start(options, &error)) {
    std::fprintf(stderr, "  engine host: %s\n", error.c_str());
    return 1;
  }
  std::printf("  OpenGL: %s\n", host.GlRenderer().c_str());
  const auto& e = host.Exports();
  HostCallbacks::Clear();
  int rc = host.Script([&] {
    int r = e.Init(url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                   HostCallbacks::AudioConfig(), HostCallbacks::Watermark(), HostCallbacks::StitchDistance(),
                   HostCallbacks::Pause(), nullptr);
    e.SetOnCommandCallback(HostCallbacks::Command());
    e.SetDiyDataCallback(HostCallbacks::DiyData());
    return r;
  });
  std::printf("  Init: %d\n", rc);
  if (rc != 0) return 1;
  int worstError = 0;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    host.Script([&] {
      int state = 0, err = 0, queue = 0, shown = -1, samples = -1;
      e.GetState(&state, &err);
      e.GetDebugInfo(&queue, &shown, &samples);
      if (err != 0) worstError = err;
      std::printf("  %2ds: state=%d error=%d rate=%d B/s codec=%d decoding=%d queue=%d shown=%d samples=%d\n", s,
                  state, err, e.GetCurrentStreamBitrate(), e.GetCurrentVideoCodeId(), e.IsDecoding() ? 1 : 0, queue,
                  shown, samples);
      return 0;
    });
    std::fflush(stdout);
  }
  const auto record = HostCallbacks::Snapshot();
  std::printf("  callbacks: stream info %zu, textures %zu, audio config %zu, stitch distances %zu, commands %zu\n",
              record.streamInfo.size(), record.textures.size(), record.audioConfig.size(),
              record.stitchDistances.size(), record.commands.size());
  std::printf("  render events %lld, audio pulls %lld (%lld with data)\n", static_cast<long long>(host.RenderEvents()),
              static_cast<long long>(host.AudioPulls()), static_cast<long long>(host.AudioPullsFilled()));
  const auto start = std::chrono::steady_clock::now();
  host.Script([&] {
    e.Release();
    return 0;
  });
  std::printf("  Release returned after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  host.Stop();
  return worstError == -28 || worstError == 0 ? 0 : 1;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: tidewire URL [seconds] | tidewire --camera RTMP_URL SUBSTREAM.hevc... [seconds]\n");
    return 2;
  }
  if (args[0] != "--camera") return Play(args[0], args.size() > 1 ? std::atoi(args[1].c_str()) : 10);
  if (args.size() < 3) return 2;
  tidewire_pub::CameraStreamOptions options;
  options.url = args[1];
  options.keepSentBytes = false;
  int seconds = 10;
  for (size_t i = 2; i < args.size(); ++i) {
    tidewire_pub::HevcStream stream;
    if (tidewire_pub::LoadHevcFile(args[i], &stream)) {
      options.subStreams.push_back(std::move(stream));
    } else {
      seconds = std::atoi(args[i].c_str());
    }
  }
  options.sideData = [](int frame) {
    return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.5f + frame / 60 * 0.01f)};
  };
  tidewire_pub::CameraPublisher publisher;
  std::string error;
  if (!publisher.Start(options, &error)) {
    std::fprintf(stderr, "  publisher: %s\n", error.c_str());
    return 1;
  }
  int rc = Play(args[1], seconds);
  publisher.Stop();
  std::printf("  published %d camera frames\n", publisher.FramesSent());
  return rc;
}

// The demo plays the generated clip as a local file (FFmpeg path).
int Demo(const samplehost::DemoContext& context) { return Play(context.clipPath, 3); }

const bool kRegistered =
    samplehost::RegisterCommand({"tidewire", "URL [seconds] | --camera RTMP_URL SUBSTREAM.hevc... [seconds]", 45,
                                 Run, Demo});

}  // namespace
