#include "common/live_describe.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "common/ffmpeg_input.h"
#include "tamrel_logger.h"

namespace qor_common {

namespace {

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// The first H.264 SPS (NAL type 7) after a 3- or 4-byte start code in
// Annex-B data: its NAL header's position, or -1.
int FindAnnexBH264Sps(const uint8_t* data, int size) {
  for (int i = 3; i < size; ++i) {
    if (data[i - 3] == 0 && data[i - 2] == 0 && data[i - 1] == 1 && (data[i] & 0x1F) == 7) return i;
  }
  return -1;
}

}  // namespace

bool AacConfigRateAndChannels(const uint8_t* asc, int size, int* rate, int* channels) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  if (!asc || size < 2) return false;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | (i < size ? asc[i] : 0);
  int used = 0;
  auto take = [&](int n) {
    used += n;
    return static_cast<int>((bits >> (64 - used)) & ((1u << n) - 1));
  };
  int objectType = take(5);
  if (objectType == 31) objectType = 32 + take(6);
  const int index = take(4);
  int sampleRate = 0;
  if (index == 15) {
    sampleRate = take(24);
  } else if (index < 13) {
    sampleRate = kRates[index];
  }
  const int config = take(4);
  if ((used + 7) / 8 > size || objectType == 5 || objectType == 29 || sampleRate <= 0 || config < 1 || config > 7)
    return false;
  *rate = sampleRate;
  *channels = config == 7 ? 8 : config;
  return true;
}

const uint8_t* FindH264SpsInCodecData(const uint8_t* data, int size, int* length) {
  if (!data || size <= 0) return nullptr;
  if (size >= 8 && data[0] == 1) {
    // avcC: five bytes, the SPS count, then each SPS after its 2-byte length.
    if ((data[5] & 0x1F) == 0) return nullptr;
    const int n = static_cast<int>(Be16(data + 6));
    if (n < 1 || 8 + n > size) return nullptr;
    *length = n;
    return data + 8;
  }
  const int at = FindAnnexBH264Sps(data, size);
  if (at < 0) return nullptr;
  *length = size - at;
  return data + at;
}

bool SizeFromCodecData(int codecId, const uint8_t* data, int size, H264SpsSize h264, int* width, int* height) {
  if (!data || size <= 0) return false;
  int w = 0, h = 0;
  if (codecId == AV_CODEC_ID_HEVC) {
    if (!HevcPictureSize(data, size, &w, &h)) return false;
  } else if (codecId == AV_CODEC_ID_H264 && h264) {
    int length = 0;
    const uint8_t* sps = FindH264SpsInCodecData(data, size, &length);
    if (!sps || !h264(sps, length, &w, &h)) return false;
  } else {
    return false;
  }
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
  *width = w;
  *height = h;
  return true;
}

bool CompleteFromCodecData(AVStream* stream, H264SpsSize h264) {
  AVCodecParameters* pars = stream->codecpar;
  if (pars->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (pars->codec_id != AV_CODEC_ID_H264 && pars->codec_id != AV_CODEC_ID_HEVC) return false;
    if (pars->width > 0 && pars->height > 0) return true;
    return SizeFromCodecData(pars->codec_id, pars->extradata, pars->extradata_size, h264, &pars->width,
                             &pars->height);
  }
  if (pars->codec_type == AVMEDIA_TYPE_AUDIO) {
    int rate = 0, channels = 0;
    if (pars->codec_id != AV_CODEC_ID_AAC ||
        !AacConfigRateAndChannels(pars->extradata, pars->extradata_size, &rate, &channels))
      return false;
    pars->sample_rate = rate;
    av_channel_layout_uninit(&pars->ch_layout);
    av_channel_layout_default(&pars->ch_layout, channels);
    return true;
  }
  return true;  // neither: not described
}

namespace {

bool HasStreamOf(const AVFormatContext* ctx, AVMediaType type) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == type) return true;
  return false;
}

bool HasCameraVideo(const AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* pars = ctx->streams[i]->codecpar;
    if (pars->codec_type == AVMEDIA_TYPE_VIDEO && HasZerinLiveSignature(pars->extradata, pars->extradata_size))
      return true;
  }
  return false;
}

// Reads a FLV input up to its first video packet (then, by the limits, on
// until its audio shows); false when the input fails meanwhile.
bool PreReadToVideo(AVFormatContext* ctx, std::deque<AVPacket*>* preRead, const LiveDescribeLimits& limits) {
  int64_t firstAudioMs = AV_NOPTS_VALUE;
  int64_t firstVideoMs = AV_NOPTS_VALUE;
  while (static_cast<int>(preRead->size()) < limits.maxPackets) {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    if (av_read_frame(ctx, packet) < 0) {
      av_packet_free(&packet);
      return false;
    }
    preRead->push_back(packet);
    // The camera's stream is told by its video sequence header alone, which
    // the demuxer takes in before any packet after it: a server that starts
    // a new player's video at the next key frame sends its sound first.
    if (HasCameraVideo(ctx)) return true;
    const AVStream* stream = ctx->streams[packet->stream_index];
    const AVMediaType type = stream->codecpar->codec_type;
    const int64_t ms =
        packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000});
    if (type == AVMEDIA_TYPE_VIDEO) {
      if (firstVideoMs == AV_NOPTS_VALUE) firstVideoMs = ms == AV_NOPTS_VALUE ? 0 : ms;
      if (limits.lateAudioMs <= 0 || HasStreamOf(ctx, AVMEDIA_TYPE_AUDIO)) return true;
      if (ms != AV_NOPTS_VALUE && ms - firstVideoMs >= limits.lateAudioMs) return true;
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      if (firstVideoMs != AV_NOPTS_VALUE) return true;
      if (ms != AV_NOPTS_VALUE) {
        if (firstAudioMs == AV_NOPTS_VALUE) firstAudioMs = ms;
        if (ms - firstAudioMs >= limits.audioOnlyMs) return true;
      }
    }
  }
  return true;
}

}  // namespace

bool DescribeLiveInput(AVFormatContext* ctx, std::deque<AVPacket*>* preRead, H264SpsSize h264,
                       const LiveDescribeLimits& limits) {
  if (!ctx || !ctx->iformat || !preRead) return false;
  const std::string name = ctx->iformat->name;
  const bool flv = name == "flv" || name == "live_flv";
  if (!flv && name != "rtsp") return false;
  if (flv && !PreReadToVideo(ctx, preRead, limits)) return false;
  bool described = ctx->nb_streams > 0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* stream = ctx->streams[i];
    const AVCodecParameters* pars = stream->codecpar;
    if (pars->codec_type == AVMEDIA_TYPE_VIDEO && HasZerinLiveSignature(pars->extradata, pars->extradata_size))
      return true;  // the camera's stream: the caller's description answers for it
    if (!CompleteFromCodecData(stream, h264)) described = false;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, "DescribeLiveInput", "streams described %s",
             described ? "from their codec data" : "by probing");
  return described;
}

int ReadNextPacket(AVFormatContext* ctx, std::deque<AVPacket*>* preRead, AVPacket* out) {
  if (preRead->empty()) return av_read_frame(ctx, out);
  AVPacket* early = preRead->front();
  preRead->pop_front();
  av_packet_move_ref(out, early);
  av_packet_free(&early);
  return 0;
}

}  // namespace qor_common
