// Decoding throughput of the player core's input path (CQorFFReader into
// CFFmpegDecoder, pictures copied into a frame record) beside the ffmpeg
// command line decoding the same video stream with the same thread count.
//
//   qorreceiver_input_bench [media folder]
//
// The clips are made with the ffmpeg command line into the folder on first
// use (default: ./input_bench_media). Each figure is the best of 3 runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench_process.h"
#include "decoder/ffmpeg_decoder.h"
#include "reader/ff_reader.h"
#include "tamrel_logger.h"

namespace {

using qorbench::Exists;
using qorbench::RunCommand;
using qorbench::Seconds;

// Reads every packet and decodes the video stream to the end; the number of
// pictures, or -1.
int DecodeAll(const std::string& path) {
  CQorFFReader reader;
  if (reader.Open(path.c_str(), 10) < 0) return -1;
  QorStreamInfo video;
  int videoIndex = -1;
  for (int i = 0; i < reader.GetStreamCount(); ++i) {
    QorStreamInfo info;
    reader.GetStreamInfo(&info, i);
    if (info.type == 1 && videoIndex < 0) {
      video = info;
      videoIndex = i;
    }
  }
  if (videoIndex < 0) return -1;
  CFFmpegDecoder decoder;
  QorDecoderConfig config;
  config.streamType = 1;
  config.codecId = video.codecId;
  config.width = video.width;
  config.height = video.height;
  config.fps = video.fps;
  config.extradata = video.extradata;
  config.extradataSize = video.extradataSize;
  if (decoder.Init(&config) < 0) return -1;
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, static_cast<int>(video.width), static_cast<int>(video.height));
  QorPacket* packet = CreatePacket();
  int pictures = 0;
  while (reader.Read(packet) == 0) {
    if (packet->streamIndex != videoIndex) continue;
    int r;
    do {
      r = decoder.Decode(frame, packet->data, packet->size, packet->pts);
      if (r == 0) ++pictures;
    } while (r == 1);
  }
  for (;;) {
    int r = decoder.Decode(frame, nullptr, 0, -1);
    if (r == 0) ++pictures;
    if (r == 1 || r < 0) break;
  }
  DeletePacket(packet);
  DeleteFrame(frame);
  decoder.Close();
  reader.Close();
  return pictures;
}

struct Clip {
  const char* name;
  std::vector<std::string> make;
};

}  // namespace

int main(int argc, char** argv) {
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  av_log_set_level(AV_LOG_QUIET);
  std::string folder = argc > 1 ? argv[1] : "input_bench_media";
  ::mkdir(folder.c_str(), 0755);
  const Clip clips[] = {
      {"h264_1080p.mp4",
       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264", "-preset", "veryfast",
        "-pix_fmt", "yuv420p"}},
      {"hevc_2160p.mp4",
       {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=3", "-c:v", "libx265", "-preset",
        "ultrafast", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none"}},
  };
  std::printf("%-16s %8s %12s %12s %8s\n", "clip", "frames", "reader+dec s", "ffmpeg s", "ratio");
  for (const Clip& clip : clips) {
    std::string path = folder + "/" + clip.name;
    if (!Exists(path)) {
      std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error"};
      args.insert(args.end(), clip.make.begin(), clip.make.end());
      args.push_back(path);
      if (RunCommand(args) != 0) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
      }
    }
    double ours = 1e9, theirs = 1e9;
    int frames = 0;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      frames = DecodeAll(path);
      ours = std::min(ours, Seconds(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      RunCommand({"ffmpeg", "-v", "error", "-threads", "4", "-i", path, "-map", "0:v", "-f", "null", "-"});
      theirs = std::min(theirs, Seconds(std::chrono::steady_clock::now() - start));
    }
    std::printf("%-16s %8d %12.3f %12.3f %8.3f\n", clip.name, frames, ours, theirs, ours / theirs);
  }
  return 0;
}
