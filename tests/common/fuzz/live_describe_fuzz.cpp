// libFuzzer target of the live input description: any bytes as a FLV
// stream that FFmpeg's demuxer reads from memory, described from its codec
// data instead of the probe (what the players do for rtmp and HTTP-FLV), its
// read-ahead handed out before the packets that follow; and the same bytes as
// codec data to the parsers the description uses (AAC AudioSpecificConfig,
// the H.264 SPS in avcC or Annex B, the HEVC SPS). What must hold: no read
// outside the bytes; a size read from codec data lies within bounds; a
// stream described is described completely (a picture size, an AAC rate and
// channel count); the read-ahead stays
// within its limit and comes out first, oldest first.
#include <cstdint>
#include <cstring>
#include <deque>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "common/ffmpeg_input.h"
#include "common/live_describe.h"
#include "reader/h264_sps.h"
#include "tamrel_logger.h"

namespace {

// The player core's picture size of an H.264 SPS.
bool H264Size(const uint8_t* sps, int length, int* width, int* height) {
  uint32_t w = 0, h = 0;
  if (length <= 0 || !GetH264SpsCroppedSize(sps, static_cast<uint32_t>(length), &w, &h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool ValidSize(int w, int h) { return w >= 1 && h >= 1 && w <= qor_common::kMaxPictureSide && h <= qor_common::kMaxPictureSide; }

void CheckCodecData(const uint8_t* data, int size) {
  int rate = 0, channels = 0;
  if (qor_common::AacConfigRateAndChannels(data, size, &rate, &channels) &&
      (rate <= 0 || rate >= (1 << 24) || channels < 1 || channels > 8))
    __builtin_trap();
  int length = 0;
  if (const uint8_t* sps = qor_common::FindH264SpsInCodecData(data, size, &length)) {
    if (sps < data || length < 1 || sps + length > data + size) __builtin_trap();
  }
  for (int codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    int w = -1, h = -1;
    if (qor_common::SizeFromCodecData(codec, data, size, H264Size, &w, &h) ? !ValidSize(w, h) : (w != -1 || h != -1))
      __builtin_trap();
  }
}

// The input bytes as FFmpeg's I/O reads them.
struct MemoryInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  static int Read(void* opaque, uint8_t* buffer, int wanted) {
    auto* in = static_cast<MemoryInput*>(opaque);
    const size_t n = std::min(static_cast<size_t>(wanted), in->size - in->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return static_cast<int>(n);
  }
};

void Describe(const uint8_t* data, size_t size) {
  MemoryInput input{data, size};
  constexpr int kIoBytes = 4096;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBytes));
  AVIOContext* io = avio_alloc_context(buffer, kIoBytes, 0, &input, MemoryInput::Read, nullptr, nullptr);
  AVFormatContext* ctx = avformat_alloc_context();
  if (!io || !ctx) __builtin_trap();
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The live FLV of rtmp and HTTP-FLV; the demuxer's own probe is not asked.
  if (avformat_open_input(&ctx, nullptr, av_find_input_format("flv"), nullptr) == 0) {
    qor_common::LiveDescribeLimits limits;
    limits.maxPackets = 64;
    limits.lateAudioMs = size % 2 ? 500 : 0;
    std::deque<AVPacket*> preRead;
    const bool described = qor_common::DescribeLiveInput(ctx, &preRead, H264Size, limits);
    if (preRead.size() > static_cast<size_t>(limits.maxPackets)) __builtin_trap();
    if (described) {
      for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* pars = ctx->streams[i]->codecpar;
        if (pars->codec_type == AVMEDIA_TYPE_VIDEO &&
            qor_common::HasZerinLiveSignature(pars->extradata, pars->extradata_size))
          break;  // the camera's stream: its reader describes it
        if (pars->codec_type == AVMEDIA_TYPE_VIDEO &&
            (pars->codec_id == AV_CODEC_ID_H264 || pars->codec_id == AV_CODEC_ID_HEVC) &&
            (pars->width <= 0 || pars->height <= 0))
          __builtin_trap();
        if (pars->codec_type == AVMEDIA_TYPE_AUDIO && pars->codec_id == AV_CODEC_ID_AAC &&
            (pars->sample_rate <= 0 || pars->ch_layout.nb_channels < 1))
          __builtin_trap();
      }
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVCodecParameters* pars = ctx->streams[i]->codecpar;
      if (pars->extradata) CheckCodecData(pars->extradata, pars->extradata_size);
    }
    // What was read ahead comes out first, in order; then the input reads on.
    std::deque<int64_t> ahead;
    for (const AVPacket* p : preRead) ahead.push_back(p->pos);
    AVPacket* packet = av_packet_alloc();
    const size_t reads = ahead.size() + 8;
    for (size_t n = 0; n < reads && qor_common::ReadNextPacket(ctx, &preRead, packet) == 0; ++n) {
      if (!ahead.empty()) {
        if (packet->pos != ahead.front()) __builtin_trap();
        ahead.pop_front();
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    for (AVPacket* p : preRead) av_packet_free(&p);
    avformat_close_input(&ctx);
  } else {
    avformat_free_context(ctx);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  CheckCodecData(data, static_cast<int>(size));
  Describe(data, size);
  return 0;
}
