// The plane upload of one decoded frame into a sub-stream's Y, U and V
// textures: straight from the frame's planes with GL_UNPACK_ROW_LENGTH,
// against FFmpeg's packed copy into one buffer first (the reference).
//
//   tidewire_upload_bench [rounds=120]
//
// Frames are decoded by FFmpeg from HEVC clips made by the ffmpeg command
// line (so the planes carry FFmpeg's own line padding); the context is
// Mesa's headless EGL (llvmpipe without a GPU). Each round uploads one frame
// and waits for glFinish.
#include <GL/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/video_texture.h"
#include "platform/headless_gl.h"
#include "opengl/gl_functions.h"
#include "qortest/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first few frames of a clip, decoded.
std::vector<AVFrame*> DecodeFrames(const std::string& path, int count) {
  // Returns at most count decoded frames, which the caller owns and frees with av_frame_free; an
  // input that cannot be opened gives an empty vector.
  std::vector<AVFrame*> frames;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return frames;
  avformat_find_stream_info(input, nullptr);
  int stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(input->streams[stream]->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, input->streams[stream]->codecpar);
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  // Once av_read_frame fails, one null packet puts the decoder into drain mode, and the frames it
  // still holds are then received one per pass.
  bool draining = false;
  while (static_cast<int>(frames.size()) < count) {
    if (!draining) {
      if (av_read_frame(input, packet) < 0) {
        draining = true;
        avcodec_send_packet(context, nullptr);
      } else {
        if (packet->stream_index == stream) avcodec_send_packet(context, packet);
        av_packet_unref(packet);
      }
    }
    AVFrame* frame = av_frame_alloc();
    // A failed receive while still reading only means the decoder wants more packets, so the loop
    // goes on to read the next one.
    if (avcodec_receive_frame(context, frame) == 0) {
      frames.push_back(frame);
    } else {
      av_frame_free(&frame);
      // After draining, a failed receive means the decoder is empty, so a clip shorter than count
      // ends the loop early.
      if (draining) break;
    }
  }
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&input);
  return frames;
}

// Takes its argument by value, so the sort leaves the caller's vector unchanged.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this picks the upper middle: four values give index 2. An empty vector gives
  // 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which means no rounds run and both medians are 0.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 120;
  std::string error;
  auto context = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &error);
  if (!context || !LoadGlFunctions()) {
    std::fprintf(stderr, "no OpenGL: %s\n", error.c_str());
    return 1;
  }
  std::printf("renderer: %s, load: ", context->Renderer().c_str());
  // The flush sends the printf text out before the output of cat, so the two stay in order.
  std::fflush(stdout);
  std::system("cat /proc/loadavg");
  const GlFunctions& gl = Gl();
  for (const auto& size : std::vector<std::pair<int, int>>{{3648, 2280}, {1920, 1080}, {1002, 566}}) {
    const std::string name = std::to_string(size.first) + "x" + std::to_string(size.second);
    const std::string path = qortest::MediaFixture(
        "twbench_upload_" + name + ".hevc",
        {"-f", "lavfi", "-i", "testsrc2=size=" + name + ":rate=30", "-frames:v", "8", "-pix_fmt", "yuv420p", "-c:v",
         "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-f", "hevc"});
    // Only four of the eight frames are kept; rounds cycle through them with r % frames.size().
    std::vector<AVFrame*> frames = DecodeFrames(path, 4);
    if (frames.empty()) {
      std::fprintf(stderr, "no frames from %s\n", path.c_str());
      return 1;
    }
    // Textures are made once per size and reused in every round and by both modes.
    tidewire::YuvTextures textures = tidewire::CreateYuvTextures(gl, size.first, size.second);
    tidewire::PackBuffer packed;
    std::vector<double> rowLength, packedCopy;
    for (int r = 0; r < rounds; ++r) {
      // Both modes run in each round, so a change in the machine's load reaches both.
      for (tidewire::UploadMode mode : {tidewire::UploadMode::kRowLength, tidewire::UploadMode::kPackedCopy}) {
        const AVFrame* frame = frames[r % frames.size()];
        const auto start = Clock::now();
        tidewire::UploadYuvFrame(gl, frame, textures.y, textures.u, textures.v, mode, &packed);
        // glFinish sits inside the timed span, so each figure includes the upload completing and
        // not only its queuing.
        glFinish();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        (mode == tidewire::UploadMode::kRowLength ? rowLength : packedCopy).push_back(ms);
      }
    }
    // A ratio below 1 means the row-length upload is faster: 2.0 ms against 4.0 ms prints 0.50.
    const double a = Median(rowLength), b = Median(packedCopy);
    // linesize[0] shows the luma row stride with FFmpeg's padding, which can be wider than the
    // frame width.
    std::printf("%-10s linesize %4d: GL_UNPACK_ROW_LENGTH median %7.3f ms, packed copy first (reference) median %7.3f ms, "
                "ratio %.2f\n",
                name.c_str(), frames[0]->linesize[0], a, b, b > 0 ? a / b : 0.0);
    GLuint names[3] = {textures.y, textures.u, textures.v};
    gl.DeleteTextures(3, names);
    // Frames are freed per size, after their textures are deleted.
    for (AVFrame* frame : frames) av_frame_free(&frame);
  }
  return 0;
}
