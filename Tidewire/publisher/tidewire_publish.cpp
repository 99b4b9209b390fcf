// tidewire_publish: publishes a camera live stream to an RTMP server.
//
//   tidewire_publish <rtmp url> <sub-stream .hevc>... [--audio file.aac]
//                    [--fps N] [--frames N] [--fast]
//
// Each .hevc file (Annex B, same size and encoder settings) becomes one
// sub-stream; frames loop over the shortest file until --frames are sent
// (0: until interrupted). --audio adds an ADTS AAC stream. Every frame
// carries the stitch distance, every 30th a command.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera_publisher.h"

namespace {
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }
}  // namespace

int main(int argc, char** argv) {
  using namespace tidewire_pub;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rtmp url> <sub-stream.hevc>... [--audio file.aac] [--fps N] [--frames N] [--fast]\n",
                 argv[0]);
    return 2;
  }
  CameraStreamOptions options;
  options.url = argv[1];
  options.keepSentBytes = false;
  AacStream audio;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--audio" && i + 1 < argc) {
      if (!LoadAdtsFile(argv[++i], &audio)) {
        std::fprintf(stderr, "cannot read ADTS AAC from %s\n", argv[i]);
        return 1;
      }
      options.audio = &audio;
    } else if (arg == "--fps" && i + 1 < argc) {
      options.fps = std::atoi(argv[++i]);
    } else if (arg == "--frames" && i + 1 < argc) {
      options.frames = std::atoi(argv[++i]);
    } else if (arg == "--fast") {
      options.realtime = false;
    } else {
      HevcStream stream;
      if (!LoadHevcFile(arg, &stream)) {
        std::fprintf(stderr, "cannot read HEVC from %s\n", arg.c_str());
        return 1;
      }
      options.subStreams.push_back(std::move(stream));
    }
  }
  options.sideData = [](int frame) {
    std::vector<SideRecord> records = {StitchDistanceRecord(1.5f + static_cast<float>(frame / 30) * 0.01f)};
    if (frame % 30 == 0) records.push_back(PayloadRecord(-10, {'c', 'm', 'd'}));
    return records;
  };
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  CameraPublisher publisher;
  std::string error;
  if (!publisher.Start(options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  while (!publisher.Finished() && !g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  publisher.Stop();
  std::printf("%d frames sent\n", publisher.FramesSent());
  return publisher.Failed() ? 1 : 0;
}
