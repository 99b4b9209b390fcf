#include "decoder/ffmpeg_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "core/components.h"
#include "decoder/hevc_config.h"
#include "tamrel_logger.h"

namespace {
constexpr int kHevcConfigCapacity = 200;
// Live inputs: slice threads, as many as the player's other decoders use.
constexpr int kLiveSliceThreads = 4;
constexpr int kFFmpegHevc = 173;  // AV_CODEC_ID_HEVC

bool IsPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }
}  // namespace

bool PackedPlanesFit(int width, int height) {
  // Rows of every plane at a multiple of 64 bytes (the decoders' SIMD row
  // alignment) and a height of whole 32-row pairs of macroblocks, so that the
  // decoder's own layout needs no padding between the planes.
  return width >= 64 && height >= 32 && width % 128 == 0 && height % 32 == 0;
}

namespace {

// Bytes after the V plane of a packed picture: the decoders' reads past a
// plane's last row (motion compensation reads two rows more, SIMD a block).
size_t PackedBytes(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2 + 2 * static_cast<size_t>(width) + 4096;
}

// get_buffer2 of a video decoder whose pictures fit PackedPlanesFit: one
// buffer per picture with Y, U and V packed in the frame record's layout;
// FFmpeg's own allocator for every other picture. Called from FFmpeg's
// decoding threads: the buffer pool is thread-safe.
int GetPackedBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const bool planar = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
  const auto* packed = static_cast<const CFFmpegDecoder::PackedPool*>(context->opaque);
  const int w = frame->width, h = frame->height;
  // Only pictures of the pool's size, whose coded size is their size.
  if (!packed || !packed->pool || !planar || w != packed->width || h != packed->height || context->width != w ||
      context->height != h)
    return avcodec_default_get_buffer2(context, frame, flags);
  frame->buf[0] = av_buffer_pool_get(packed->pool);
  if (!frame->buf[0]) return AVERROR(ENOMEM);
  uint8_t* base = frame->buf[0]->data;
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  frame->data[0] = base;
  frame->data[1] = base + luma;
  frame->data[2] = base + luma + luma / 4;
  frame->linesize[0] = w;
  frame->linesize[1] = frame->linesize[2] = w / 2;
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace

QorVideoThreading VideoThreadingFor(bool lowDelay) {
  // Slice threads work on the picture of the packet just sent; frame threads
  // keep one picture in flight per extra thread. A file takes as many as
  // FFmpeg finds cores for (0: its own count).
  if (lowDelay) return {kLiveSliceThreads, FF_THREAD_SLICE};
  return {0, FF_THREAD_FRAME | FF_THREAD_SLICE};
}

int CFFmpegDecoder::SetSkip(QorDecodeSkip skip) {
  if (!m_pCodecCtx || m_config.streamType != QOR_STREAM_VIDEO) return -1;
  // Read by FFmpeg when the next packet is sent (frame threads copy it into
  // the thread that takes that packet).
  m_pCodecCtx->skip_frame = skip == QorDecodeSkip::kNonReference ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  return 0;
}

IQorDecoder* CreateFFmpegDecoderObject() { return new CFFmpegDecoder(); }

CFFmpegDecoder::~CFFmpegDecoder() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CFFmpegDecoder::~CFFmpegDecoder", "~CFFmpegDecoder");
  Release();
}

int CFFmpegDecoder::Init(const QorDecoderConfig* config) {
  static const char kFunc[] = "CFFmpegDecoder::Init";
  m_drainStarted = false;
  if (!config) return -10;
  Release();  // a second Init starts from nothing
  CQorBaseDecoder::Init(config);

  int ffmpegId = GetFFmpegCodecID(static_cast<int>(m_config.codecId));
  const AVCodec* codec = ffmpegId ? avcodec_find_decoder(static_cast<AVCodecID>(ffmpegId)) : nullptr;
  if (!codec) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "find decoder failed, can't support %d", ffmpegId);
    return -1;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return AVERROR(ENOMEM);

  if (m_config.streamType == QOR_STREAM_VIDEO) {
    ctx->width = static_cast<int>(m_config.width);
    ctx->height = static_cast<int>(m_config.height);
    const QorVideoThreading threading = VideoThreadingFor(m_config.lowDelay != 0);
    ctx->thread_count = threading.threadCount;
    ctx->thread_type = threading.threadType;
    // Pictures of a size whose planes pack without padding are decoded
    // straight into the frame record's layout: a frame that takes the
    // picture by reference then hands the host its bytes without a copy.
    const int w = static_cast<int>(m_config.width), h = static_cast<int>(m_config.height);
    if (PackedPlanesFit(w, h)) {
      m_packed.pool = av_buffer_pool_init(PackedBytes(w, h), av_buffer_allocz);
      m_packed.width = w;
      m_packed.height = h;
      if (m_packed.pool) {
        ctx->opaque = &m_packed;
        ctx->get_buffer2 = GetPackedBuffer;
      }
    }
  } else if (m_config.streamType == QOR_STREAM_AUDIO) {
    ctx->sample_rate = static_cast<int>(m_config.samplerate);
    AVChannelLayout layout = {};
    switch (m_config.channels) {
      case 1:
        layout = AV_CHANNEL_LAYOUT_MONO;
        break;
      case 2:
        layout = AV_CHANNEL_LAYOUT_STEREO;
        break;
      case 4:
        layout = AV_CHANNEL_LAYOUT_4POINT0;
        break;
      default:
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "don't support %d channels", static_cast<int>(m_config.channels));
        break;
    }
    if (layout.nb_channels > 0) {
      av_channel_layout_copy(&ctx->ch_layout, &layout);
      ctx->request_sample_fmt = AV_SAMPLE_FMT_S16;
      ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    }
  }

  if (m_config.extradata && m_config.extradataSize > 0) {
    const uint8_t* bytes = m_config.extradata;
    int length = m_config.extradataSize;
    uint8_t converted[kHevcConfigCapacity];
    if (ffmpegId == kFFmpegHevc && bytes[0] == 1) {
      if (!FixHEVC_VpsSpsPPs(bytes, length, converted, kHevcConfigCapacity, &length)) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "FixHEVC_VpsSpsPPs() fail");
        avcodec_free_context(&ctx);
        return -2;
      }
      bytes = converted;
    }
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) {
      avcodec_free_context(&ctx);
      return AVERROR(ENOMEM);
    }
    std::memcpy(ctx->extradata, bytes, static_cast<size_t>(length));
    ctx->extradata_size = length;
  }

  int r = avcodec_open2(ctx, codec, nullptr);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "codec open failed: %d", r);
    avcodec_free_context(&ctx);
    return r;
  }
  m_pCodecCtx = ctx;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "decodeStreamType = %d, m_pCodecCtx = %p", static_cast<int>(m_config.streamType),
             static_cast<void*>(m_pCodecCtx));
  m_packet = av_packet_alloc();
  m_frame = av_frame_alloc();
  if (!m_packet || !m_frame) return AVERROR(ENOMEM);
  if (m_config.streamType != QOR_STREAM_AUDIO) return 0;

  // Resampler: the decoder's layout, format and rate to signed 16-bit
  // interleaved at the configured channel count and rate. The output stays
  // so for the decoder's life; a stream that changes its layout, rate or
  // sample format on the way only changes the resampler's input.
  if (ctx->ch_layout.nb_channels < 1 && m_config.channels > 0)
    av_channel_layout_default(&ctx->ch_layout, static_cast<int>(m_config.channels));
  if (m_config.channels > 0 && ctx->ch_layout.nb_channels != static_cast<int>(m_config.channels)) {
    av_channel_layout_default(&m_outLayout, static_cast<int>(m_config.channels));
  } else {
    av_channel_layout_copy(&m_outLayout, &ctx->ch_layout);
  }
  m_outRate = m_config.samplerate > 0 ? static_cast<int>(m_config.samplerate) : ctx->sample_rate;
  r = MakeResampler(&ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create audio resampler failed");
    return r;
  }
  int64_t bytes = static_cast<int64_t>(m_outLayout.nb_channels) * m_outRate * 2;
  if (bytes <= 0 || bytes > INT32_MAX) return AVERROR(EINVAL);
  m_resampleBufferSize = static_cast<int>(bytes);
  m_resampleBuffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(m_resampleBufferSize)));
  if (!m_resampleBuffer) return AVERROR(ENOMEM);
  return 0;
}

int CFFmpegDecoder::MakeResampler(const AVChannelLayout* inLayout, int inFormat, int inRate) {
  SwrContext* swr = nullptr;
  // swr_alloc_set_opts2 only reads the layouts it is given.
  int r = swr_alloc_set_opts2(&swr, &m_outLayout, AV_SAMPLE_FMT_S16, m_outRate,
                              const_cast<AVChannelLayout*>(inLayout), static_cast<AVSampleFormat>(inFormat), inRate, 0,
                              nullptr);
  if (r >= 0) r = swr_init(swr);
  if (r < 0) {
    swr_free(&swr);
    return r;
  }
  swr_free(&m_resampler);
  m_resampler = swr;
  av_channel_layout_uninit(&m_inLayout);
  av_channel_layout_copy(&m_inLayout, inLayout);
  m_inFormat = inFormat;
  m_inRate = inRate;
  return 0;
}

namespace {

// Copies `rows` rows of `cols` bytes. Where both sides are packed rows of the
// same width (FFmpeg's row pitch is the width for most picture sizes), the
// plane is one copy: a copy that large lets memcpy stream past the cache
// instead of reading every destination line first.
void CopyPlane(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int cols, int rows) {
  if (rows <= 0 || cols <= 0) return;
  if (cols == dstPitch && srcPitch == dstPitch) {
    std::memcpy(dst, src, static_cast<size_t>(cols) * rows);
    return;
  }
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * dstPitch, src + static_cast<ptrdiff_t>(r) * srcPitch,
                static_cast<size_t>(cols));
}

}  // namespace

int CFFmpegDecoder::WritePicture(QorFrame* out) {
  static const char kFunc[] = "CFFmpegDecoder::Decode";
  // The picture the frame held before (and bytes it pointed into) goes.
  ReleaseFrameReference(out);
  // The decoded frame's own format decides (a stream may change format).
  const bool byReference = out->takesReference && out->width == m_frame->width && out->height == m_frame->height;
  if (out->format != QOR_FRAME_YUV420P || !IsPlanar420(m_frame->format) || (!out->data && !byReference)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "format is not match: reqire frame type:%d, real pixel fmt:%d", out->format,
               m_frame->format);
    av_frame_unref(m_frame);
    return -1;
  }
  out->pts = m_frame->pts;
  out->colorMatrix = m_frame->colorspace == AVCOL_SPC_BT709 ? QOR_COLOR_BT709 : QOR_COLOR_BT601;
  out->fullRange = m_frame->color_range == AVCOL_RANGE_JPEG || m_frame->format == AV_PIX_FMT_YUVJ420P;
  if (byReference) {
    // The picture stays in the decoder's buffer: the frame holds it until
    // it goes back to the pool.
    if (!out->reference) out->reference = av_frame_alloc();
    if (out->reference) {
      av_frame_move_ref(out->reference, m_frame);
      return QOR_DECODE_PICTURE;
    }
    if (!out->data) {
      av_frame_unref(m_frame);
      return AVERROR(ENOMEM);
    }
  }
  // Rows are packed at out's width. Only the part that both the picture and
  // the frame record hold is copied.
  const int w = out->width;
  const int h = out->height;
  const int rows = std::min(m_frame->height, h);
  const int cols = std::min(m_frame->width, w);
  const int cw = w / 2;
  const int ch = h / 2;
  const int crows = std::min((m_frame->height + 1) / 2, ch);
  const int ccols = std::min((m_frame->width + 1) / 2, cw);
  uint8_t* y = out->data;
  uint8_t* u = out->data + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  CopyPlane(y, w, m_frame->data[0], m_frame->linesize[0], cols, rows);
  CopyPlane(u, cw, m_frame->data[1], m_frame->linesize[1], ccols, crows);
  CopyPlane(v, cw, m_frame->data[2], m_frame->linesize[2], ccols, crows);
  av_frame_unref(m_frame);
  return QOR_DECODE_PICTURE;
}

int CFFmpegDecoder::Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) {
  static const char kFunc[] = "CFFmpegDecoder::Decode";
  if (!out) return QOR_DECODE_NOT_TAKEN;
  if (!m_pCodecCtx) return -1;
  const bool audio = m_config.streamType == QOR_STREAM_AUDIO;
  if (data) {
    if (size < 0) return -1;
    // An empty packet has nothing to decode; FFmpeg would refuse it.
    if (size == 0) return audio ? QOR_DECODE_PICTURE : QOR_DECODE_NEED_MORE;
    AVPacket* packet = av_packet_alloc();
    int r = packet ? av_new_packet(packet, size) : AVERROR(ENOMEM);
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "alloc new packet failed: size=%d, ret=%d", size, r);
      av_packet_free(&packet);
      return -1;
    }
    if (size > 0) std::memcpy(packet->data, data, static_cast<size_t>(size));
    packet->pts = pts;
    packet->dts = pts;
    if (audio) {
      r = DecodeAudio(out, packet);
      av_packet_free(&packet);
      return r;
    }
    if (m_drainStarted) {
      m_drainStarted = false;
      avcodec_flush_buffers(m_pCodecCtx);  // decoding restarts after a drain
    }
    r = avcodec_send_packet(m_pCodecCtx, packet);
    av_packet_free(&packet);
    bool taken = false;
    if (r == AVERROR(EAGAIN)) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "1----avcodec_send_packet() = AVERROR(EAGAIN)");
    } else if (r == AVERROR_EOF) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "1----avcodec_send_packet() = AVERROR_EOF");
    } else if (r == AVERROR_INVALIDDATA) {
      return QOR_DECODE_NEED_MORE;  // dropped
    } else if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "error: m_pCodecCtx = %p", static_cast<void*>(m_pCodecCtx));
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error sending a packet for decoding ret[%d]", r);
      return r;
    } else {
      taken = true;
    }
    r = avcodec_receive_frame(m_pCodecCtx, m_frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return taken ? QOR_DECODE_NEED_MORE : QOR_DECODE_NOT_TAKEN;
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding[%d]", r);
      return r;
    }
    return WritePicture(out);
  }

  if (audio) return DecodeAudio(out, nullptr);
  if (!m_drainStarted) {
    m_drainStarted = true;
    int r = avcodec_send_packet(m_pCodecCtx, nullptr);
    if (r == AVERROR(EAGAIN)) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "avcodec_send_packet() = AVERROR(EAGAIN)");
    } else if (r == AVERROR_EOF) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "avcodec_send_packet() = AVERROR_EOF");
    } else if (r == AVERROR_INVALIDDATA) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "avcodec_send_packet() = AVERROR_INVALIDDATA");
      return QOR_DECODE_EMPTY;
    } else if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "2---error: m_pCodecCtx = %p", static_cast<void*>(m_pCodecCtx));
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "2---Error sending a packet for decoding ret[%d]", r);
      return r;
    }
  }
  int r = avcodec_receive_frame(m_pCodecCtx, m_frame);
  if (r == AVERROR_EOF) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "avcodec_receive_frame() = AVERROR_EOF");
    return QOR_DECODE_EMPTY;
  }
  if (r == AVERROR(EAGAIN)) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "wait decode frame sucess. again");
    return QOR_DECODE_NEED_MORE;
  }
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding[%d]", r);
    return r;
  }
  return WritePicture(out);
}

int CFFmpegDecoder::DecodeAudio(QorFrame* out, AVPacket* packet) {
  static const char kFunc[] = "CFFmpegDecoder::DecodeAudio";
  if (!out || !m_pCodecCtx) return -1;
  if (packet) {
    int r = avcodec_send_packet(m_pCodecCtx, packet);
    if (r < 0) return r;
  }
  // out's buffer is the audio thread's one second of 16-bit samples at the
  // stream's rate and channel count; no block is copied beyond it.
  const int64_t capacity = static_cast<int64_t>(m_config.channels) * m_config.samplerate * 2;
  while (true) {
    int r = avcodec_receive_frame(m_pCodecCtx, m_frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return QOR_DECODE_PICTURE;
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding");
      return r;
    }
    // The frame's own layout, format and rate (a layout the decoder leaves
    // unspecified is taken as the usual one for its channel count).
    AVChannelLayout layout = {};
    if (m_frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || m_frame->ch_layout.nb_channels < 1) {
      av_channel_layout_default(&layout, std::max(m_frame->ch_layout.nb_channels, 1));
    } else {
      av_channel_layout_copy(&layout, &m_frame->ch_layout);
    }
    const int outChannels = m_outLayout.nb_channels;
    if (out->format == QOR_FRAME_PCM_S16 && m_frame->format == AV_SAMPLE_FMT_S16 &&
        av_channel_layout_compare(&layout, &m_outLayout) == 0 && m_frame->sample_rate == m_outRate) {
      // Already what is handed out: samples x channels x 2 bytes, not the
      // padded line size.
      int64_t bytes = static_cast<int64_t>(m_frame->nb_samples) * outChannels * 2;
      bytes = std::min(bytes, capacity);
      if (out->data && bytes > 0) std::memcpy(out->data, m_frame->data[0], static_cast<size_t>(bytes));
      out->size = static_cast<int32_t>(std::max<int64_t>(bytes, 0));
    } else {
      bool ready = true;
      if (!m_resampler || av_channel_layout_compare(&layout, &m_inLayout) != 0 || m_frame->format != m_inFormat ||
          m_frame->sample_rate != m_inRate) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio input now %d channels, %d Hz, sample format %d: new resampler",
                   layout.nb_channels, m_frame->sample_rate, m_frame->format);
        int made = MakeResampler(&layout, m_frame->format, m_frame->sample_rate);
        if (made < 0) {
          TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create audio resampler failed: %d, the frame is dropped", made);
          ready = false;
        }
      }
      uint8_t* outPlanes[1] = {m_resampleBuffer};
      int maxSamples = outChannels > 0 ? m_resampleBufferSize / (outChannels * 2) : 0;
      int n = ready ? swr_convert(m_resampler, outPlanes, maxSamples,
                                  const_cast<const uint8_t**>(m_frame->extended_data), m_frame->nb_samples)
                    : 0;
      if (n >= 1) {
        int64_t bytes = static_cast<int64_t>(n) * outChannels * 2;
        bytes = std::min(bytes, capacity);
        if (out->data && bytes > 0) std::memcpy(out->data, m_resampleBuffer, static_cast<size_t>(bytes));
        out->size = static_cast<int32_t>(std::max<int64_t>(bytes, 0));
      }
    }
    av_channel_layout_uninit(&layout);
    av_frame_unref(m_frame);
  }
}

int CFFmpegDecoder::ParseStreamInfo(QorVideoStreamDesc* out, const uint8_t* data, int size) {
  static const char kFunc[] = "CFFmpegDecoder::ParseStreamInfo";
  if (!m_pCodecCtx || !m_packet) return -1;
  if (!data || size <= 0) return -1;
  int r = av_packet_from_data(m_packet, const_cast<uint8_t*>(data), size);
  if (r < 0) return r;
  if (m_config.streamType == QOR_STREAM_AUDIO) {
    av_packet_unref(m_packet);
    return -1;
  }
  r = avcodec_send_packet(m_pCodecCtx, m_packet);
  av_packet_unref(m_packet);
  if (r < 0) return r;
  r = avcodec_receive_frame(m_pCodecCtx, m_frame);
  if (r < 0) return r;
  av_frame_unref(m_frame);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "parse video info success: w=%d, h=%d", m_pCodecCtx->width, m_pCodecCtx->height);
  if (out) {
    out->width = m_pCodecCtx->width;
    out->height = m_pCodecCtx->height;
    out->fps = m_pCodecCtx->framerate.den > 0
                   ? static_cast<double>(m_pCodecCtx->framerate.num) / m_pCodecCtx->framerate.den
                   : 25.0;
    out->format = 0;
  }
  return 0;
}

void CFFmpegDecoder::Release() {
  if (m_packet) av_packet_free(&m_packet);
  if (m_frame) av_frame_free(&m_frame);
  if (m_pCodecCtx) avcodec_free_context(&m_pCodecCtx);
  // Pictures still held by frames keep their buffers: the pool goes once
  // the last of them is given back.
  if (m_packed.pool) av_buffer_pool_uninit(&m_packed.pool);
  if (m_resampler) swr_free(&m_resampler);
  if (m_resampleBuffer) av_freep(&m_resampleBuffer);
  m_resampleBufferSize = 0;
  av_channel_layout_uninit(&m_outLayout);
  av_channel_layout_uninit(&m_inLayout);
  m_outRate = 0;
  m_inFormat = -1;
  m_inRate = 0;
  m_drainStarted = false;
}

int CFFmpegDecoder::Close() {
  CQorBaseDecoder::Close();
  Release();
  return 0;
}
