// Figures of qordecode's hand-off:
//  1. decode throughput of a 3840x1920 H.264 clip through the exports (the
//     Media SDK dispatcher, the test runtime, the decode thread, the copies
//     into a slot and out to the caller) beside the same FFmpeg decode in
//     this process without the hand-off (parser, one-thread decoder, the
//     picture written into an NV12 surface as the runtime does);
//  2. the copies per 3840x1920 NV12 frame: the packed copy out of a surface,
//     and the whole hand-off (that copy and the copy out of the slot), each
//     beside one memcpy of the same bytes.
//
//   qordecode_bench [media folder]     (default ./qordecode_bench_media)
//
// Each figure is the best of its runs (7 interleaved decodes, 50 copies);
// the machine's load still moves them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "decode_media.h"
#include "nv12_pack.h"
#include "qordecode/qordecode.h"
#include "qortest/env.h"
#include "qortest/process.h"
#include "tamrel_logger.h"

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 1920;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reference: what the runtime does for each access unit, in this
// thread, with nothing handed on. The number of pictures.
int DecodeWithFFmpeg(const std::vector<qdtest::Packet>& packets) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  const size_t pitch = kWidth;
  std::vector<uint8_t> surface(pitch * kHeight * 3 / 2);
  int pictures = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (int row = 0; row < frame->height; ++row)
        std::memcpy(&surface[row * pitch], frame->data[0] + row * frame->linesize[0], frame->width);
      uint8_t* uv = &surface[pitch * kHeight];
      for (int row = 0; row < frame->height / 2; ++row) {
        const uint8_t* u = frame->data[1] + row * frame->linesize[1];
        const uint8_t* v = frame->data[2] + row * frame->linesize[2];
        uint8_t* dst = uv + row * pitch;
        for (int i = 0; i < frame->width / 2; ++i) {
          dst[2 * i] = u[i];
          dst[2 * i + 1] = v[i];
        }
      }
      ++pictures;
    }
  };
  auto send = [&](const uint8_t* data, int size) {
    av_new_packet(pkt, size);
    std::memcpy(pkt->data, data, static_cast<size_t>(size));
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    receive();
  };
  for (const qdtest::Packet& p : packets) {
    const uint8_t* data = p.data.data();
    int left = static_cast<int>(p.data.size());
    while (left > 0) {
      uint8_t* out = nullptr;
      int outSize = 0;
      int used = av_parser_parse2(parser, ctx, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      data += used;
      left -= used;
      if (outSize > 0) send(out, outSize);
    }
  }
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser, ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize > 0) send(out, outSize);
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return pictures;
}

// Through the exports, the way the player core calls them. The number of
// frames, or -1 when the handle cannot be opened.
int DecodeWithQordecode(const std::vector<qdtest::Packet>& packets, double* seconds) {
  void* handle = qor_decode_create();
  if (qor_decode_init(0, 0, 1, 0, kWidth, kHeight, 25, nullptr, 0, handle) != 0) {
    qor_decode_deinit(handle);
    return -1;
  }
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  int frames = 0;
  auto take = [&] {
    for (;;) {
      int size = static_cast<int>(frame.size()), format = 0;
      uint64_t pts = 0;
      uint16_t type = 0;
      int r = qor_decode_get_yuv_nv12(frame.data(), &size, &format, pts, type, handle);
      if (r != 0) return r;
      ++frames;
    }
  };
  auto start = std::chrono::steady_clock::now();
  for (const qdtest::Packet& p : packets) {
    qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()), p.ptsUs, handle);
    take();
  }
  qor_decode_put_data(nullptr, 0, -1, handle);
  while (take() != 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  *seconds = Since(start);
  qor_decode_deinit(handle);
  return frames;
}

// Keeps the compiler from dropping a copy whose result nobody reads.
void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Best time of `runs` calls of f, in seconds.
template <class F>
double Best(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, Since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  av_log_set_level(AV_LOG_QUIET);
  std::string folder = argc > 1 ? argv[1] : "qordecode_bench_media";
  ::mkdir(folder.c_str(), 0755);
  std::string clip = folder + "/h264_3840x1920.mp4";
  if (!qortest::FileExists(clip)) {
    qortest::RunResult made = qortest::Run(
        {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x1920:rate=25:duration=2", "-c:v",
         "libx264", "-preset", "veryfast", "-bf", "3", "-pix_fmt", "yuv420p", clip});
    if (made.exitCode != 0) {
      std::fprintf(stderr, "cannot make %s: %s\n", clip.c_str(), made.err.c_str());
      return 1;
    }
  }
  std::vector<qdtest::Packet> packets = qdtest::ReadAnnexB(clip);

  double reference = 1e9, ours = 1e9;
  int referenceFrames = 0, ourFrames = 0;
  // Interleaved, so that a change in the machine's load reaches both sides.
  for (int run = 0; run < 7; ++run) {
    auto start = std::chrono::steady_clock::now();
    referenceFrames = DecodeWithFFmpeg(packets);
    reference = std::min(reference, Since(start));
    double seconds = 0;
    ourFrames = DecodeWithQordecode(packets, &seconds);
    if (ourFrames < 0) {
      std::fprintf(stderr, "no Media SDK session: is the test runtime built?\n");
      return 1;
    }
    ours = std::min(ours, seconds);
  }
  std::printf("decode 3840x1920 H.264, %d frames\n", referenceFrames);
  std::printf("  FFmpeg, no hand-off  %8.3f s  %7.1f fps\n", reference, referenceFrames / reference);
  std::printf("  qordecode exports    %8.3f s  %7.1f fps  (%d frames)\n", ours, ourFrames / ours, ourFrames);
  std::printf("  ratio                %8.3f   (target <= 1.15)\n", ours / reference);

  // The copies of one frame.
  const size_t pitch = 4096;  // a surface row as the allocator aligns it
  std::vector<uint8_t> surface(pitch * kHeight * 3 / 2, 0x80), slot(static_cast<size_t>(kWidth) * kHeight * 3 / 2),
      out(slot.size());
  qordecode::Nv12Region region{0, 0, kWidth, kHeight};
  const int runs = 50;
  double pack = Best(runs, [&] {
    qordecode::PackNv12(surface.data(), surface.data() + pitch * kHeight, pitch, region, slot.data());
    Keep(slot.data());
  });
  double handOff = Best(runs, [&] {
    qordecode::PackNv12(surface.data(), surface.data() + pitch * kHeight, pitch, region, slot.data());
    std::memcpy(out.data(), slot.data(), slot.size());
    Keep(out.data());
  });
  double plain = Best(runs, [&] {
    std::memcpy(out.data(), slot.data(), slot.size());
    Keep(out.data());
  });
  std::printf("copy of one 3840x1920 NV12 frame (%zu bytes)\n", slot.size());
  std::printf("  memcpy               %8.3f ms\n", plain * 1e3);
  std::printf("  surface -> slot      %8.3f ms  (%.2fx memcpy)\n", pack * 1e3, pack / plain);
  std::printf("  whole hand-off       %8.3f ms  (%.2fx memcpy)\n", handOff * 1e3, handOff / plain);
  return 0;
}
