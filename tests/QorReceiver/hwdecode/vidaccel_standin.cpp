// A stand-in for the NVIDIA decoding library `vidaccel`, for tests on
// machines without NVIDIA hardware: the three entry points the player core
// resolves, decoding H.264 and HEVC with FFmpeg into NV12 pictures.
//
// Environment:
//   QOR_VIDACCEL=create=fail   QorNVDecoder_Create answers -3
//   QOR_VIDACCEL_LOG=<file>    every Create and Destroy is appended to <file>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#define VIDACCEL_API extern "C" __attribute__((visibility("default")))

namespace {

// The decoder codes of the player's interface.
constexpr int kPicture = 0;
constexpr int kEmpty = 1;
constexpr int kNeedMore = 2;
constexpr int kPictureKeep = -1008;
constexpr int kPictureNv12 = 1;

struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int width = 0;
  int height = 0;
  bool draining = false;
};

void Note(const char* fmt, int a = 0, int b = 0, int c = 0, int d = 0, int e = 0) {
  const char* path = std::getenv("QOR_VIDACCEL_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, fmt, a, b, c, d, e);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// The decoded picture as NV12 at the configured width, rows packed.
void WritePicture(const Decoder* d, uint8_t* out) {
  const AVFrame* f = d->frame;
  const int w = std::min(d->width, f->width), h = std::min(d->height, f->height);
  for (int row = 0; row < h; ++row) std::memcpy(out + row * d->width, f->data[0] + row * f->linesize[0], w);
  uint8_t* uv = out + d->width * d->height;
  for (int row = 0; row < h / 2; ++row) {
    const uint8_t* u = f->data[1] + row * f->linesize[1];
    const uint8_t* v = f->data[2] + row * f->linesize[2];
    uint8_t* dst = uv + row * d->width;
    for (int i = 0; i < w / 2; ++i) {
      dst[2 * i] = u[i];
      dst[2 * i + 1] = v[i];
    }
  }
}

// One picture out of FFmpeg into the caller's buffer, if one is ready.
bool Receive(Decoder* d, uint8_t* picture, int64_t* picturePts, int* pictureFormat, int* status) {
  int r = avcodec_receive_frame(d->ctx, d->frame);
  if (r < 0) {
    *status = r;
    return false;
  }
  if (picture) WritePicture(d, picture);
  if (picturePts) *picturePts = d->frame->pts;
  if (pictureFormat) *pictureFormat = kPictureNv12;
  av_frame_unref(d->frame);
  return true;
}

}  // namespace

VIDACCEL_API int QorNVDecoder_Create(void** handle, int isHevc, int width, int height, int fps, int reserved) {
  Note("create isHevc=%d width=%d height=%d fps=%d reserved=%d", isHevc, width, height, fps, reserved);
  const char* faults = std::getenv("QOR_VIDACCEL");
  if (faults && std::string(faults).find("create=fail") != std::string::npos) return -3;
  if (!handle || width <= 0 || height <= 0) return -2;
  const AVCodec* codec = avcodec_find_decoder(isHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  auto* d = new Decoder;
  d->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->ctx || !d->pkt || !d->frame || avcodec_open2(d->ctx, codec, nullptr) < 0) {
    avcodec_free_context(&d->ctx);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    delete d;
    return -1;
  }
  d->width = width;
  d->height = height;
  *handle = d;
  return 0;
}

VIDACCEL_API int QorNVDecoder_Decode(void* handle, const uint8_t* data, int size, int64_t pts, uint8_t* picture,
                                     int64_t* picturePts, int* pictureFormat) {
  auto* d = static_cast<Decoder*>(handle);
  if (!d) return -1;
  int status = 0;
  if (!data || size <= 0) {
    if (pts >= 0) {  // reset after a seek
      avcodec_flush_buffers(d->ctx);
      d->draining = false;
      return kEmpty;
    }
    if (!d->draining) {
      avcodec_send_packet(d->ctx, nullptr);
      d->draining = true;
    }
    if (Receive(d, picture, picturePts, pictureFormat, &status)) return kPicture;
    return status == AVERROR_EOF ? kEmpty : status == AVERROR(EAGAIN) ? kNeedMore : status;
  }
  if (d->draining) {
    avcodec_flush_buffers(d->ctx);
    d->draining = false;
  }
  if (av_new_packet(d->pkt, size) < 0) return -1;
  std::memcpy(d->pkt->data, data, static_cast<size_t>(size));
  d->pkt->pts = pts;
  int r = avcodec_send_packet(d->ctx, d->pkt);
  av_packet_unref(d->pkt);
  if (r == AVERROR(EAGAIN)) {
    // Input full: a picture goes out and the packet comes again.
    if (Receive(d, picture, picturePts, pictureFormat, &status)) return kPictureKeep;
    return status;
  }
  if (r == AVERROR_INVALIDDATA) return kNeedMore;
  if (r < 0) return r;
  if (Receive(d, picture, picturePts, pictureFormat, &status)) return kPicture;
  return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? kNeedMore : status;
}

VIDACCEL_API void QorNVDecoder_Destroy(void* handle) {
  Note("destroy");
  auto* d = static_cast<Decoder*>(handle);
  if (!d) return;
  avcodec_free_context(&d->ctx);
  av_packet_free(&d->pkt);
  av_frame_free(&d->frame);
  delete d;
}

