/*
 * Re-encodes audio through FFmpeg. 16-bit interleaved PCM is converted to stereo float planar,
 * gathered in an audio FIFO and cut into fixed-size frames for the codec, and the packets that
 * come out are queued in m_waiting. Init, through Release and OpenCodec, builds the codec context,
 * packet, reusable frame, resampler and FIFO. Encode sends each call to EncodeAudio or, at the end
 * of the input, to Drain. Both collect output with ReceivePackets and hand out at most one packet
 * per call through TakePacket. m_anchorPts and m_headSamples carry a sample-counted timeline
 * across calls, and m_drained makes the next PCM reopen the codec.
 */
#include "encoder/ffmpeg_encoder.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include "core/components.h"
#include "tamrel_logger.h"

namespace {
constexpr int kOutputChannels = 2;
constexpr int kDefaultFrameSamples = 1024;
constexpr AVRational kMicroseconds = {1, 1000000};
// Input times within this of where the previous blocks end continue the
// timeline (millisecond containers round each block's time).
constexpr int64_t kResyncUs = 20000;
}  // namespace

// nothrow: an allocation failure returns null instead of throwing.
IQorEncoder* CreateFFmpegEncoderObject() { return new (std::nothrow) CFFmpegEncoder(); }

CFFmpegEncoder::~CFFmpegEncoder() { Close(); }

int CFFmpegEncoder::Init(const QorDecoderConfig* config) {
  static const char kFunc[] = "CFFmpegEncoder::Init";
  // -10 for a null configuration, before anything is freed.
  if (!config) return -10;
  // Everything from an earlier Init is freed before the base stores the new configuration.
  Release();  // a second Init starts from nothing
  CQorBaseEncoder::Init(config);

  int r = OpenCodec();
  if (r < 0) return r;
  const bool audio = m_config.streamType == QOR_STREAM_AUDIO;
  AVCodecContext* ctx = m_pCodecCtx;
  m_packet = av_packet_alloc();
  m_frame = av_frame_alloc();
  if (!m_packet || !m_frame) return AVERROR(ENOMEM);
  // A frame_size of 0 means the encoder takes frames of any length, and 1024 is used then.
  m_frameSize = ctx->frame_size > 0 ? ctx->frame_size : kDefaultFrameSamples;
  m_sampleRate = ctx->sample_rate;

  m_frame->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&m_frame->ch_layout, kOutputChannels);
  m_frame->nb_samples = m_frameSize;
  m_frame->sample_rate = m_sampleRate;
  // Buffers sized from format, layout and nb_samples; on failure only the frame is freed here and
  // Release frees the rest later.
  r = av_frame_get_buffer(m_frame, 0);
  if (r < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    std::printf("av_frame_get_buffer failed:%s\n", text);
    av_frame_free(&m_frame);
    return r;
  }
  // Other streams get no resampler or FIFO, and Encode does nothing for them.
  if (!audio) return 0;

  AVChannelLayout input = {};
  av_channel_layout_default(&input, static_cast<int>(m_config.channels));
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  // Output and input rates are the same value, so only layout and sample format change.
  r = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, m_sampleRate, &input, AV_SAMPLE_FMT_S16,
                          ctx->sample_rate, 0, nullptr);
  if (r >= 0) r = swr_init(swr);
  av_channel_layout_uninit(&input);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create audio resampler failed");
    swr_free(&swr);
    return r;
  }
  m_resampler = swr;
  m_inputChannels = static_cast<int>(m_config.channels);
  // Room for four frames at first; av_audio_fifo_write enlarges the FIFO when more is written.
  m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kOutputChannels, 4 * m_frameSize);
  if (!m_fifo) return AVERROR(ENOMEM);
  return 0;
}

int CFFmpegEncoder::OpenCodec() {
  static const char kFunc[] = "CFFmpegEncoder::Init";
  int ffmpegId = GetFFmpegCodecID(static_cast<int>(m_config.codecId), true);
  // An id of 0 is taken as no FFmpeg codec.
  const AVCodec* codec = ffmpegId ? avcodec_find_encoder(static_cast<AVCodecID>(ffmpegId)) : nullptr;
  if (!codec) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "find Encoder failed, can't support %d", ffmpegId);
    return -1;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return AVERROR(ENOMEM);
  if (m_config.streamType == QOR_STREAM_AUDIO) {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&ctx->ch_layout, &stereo);
    ctx->sample_rate = static_cast<int>(m_config.samplerate);
    ctx->bit_rate = m_config.bitRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Microsecond time base, so frame pts in microseconds go in as they are and packet pts come
    // out in the same unit.
    ctx->time_base = kMicroseconds;
  }
  int r = avcodec_open2(ctx, codec, nullptr);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "codec open failed: %d", r);
    avcodec_free_context(&ctx);
    return r;
  }
  m_pCodecCtx = ctx;
  // A freshly opened context takes input again.
  m_drained = false;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "encodeStreamType = %d, m_pCodecCtx = %p", static_cast<int>(m_config.streamType),
             static_cast<void*>(m_pCodecCtx));
  return 0;
}

int CFFmpegEncoder::Encode(QorFrame* frame, const uint8_t* pcm, int size, int64_t pts) {
  if (!frame) return 1;
  if (m_config.streamType != QOR_STREAM_AUDIO) return 0;
  // Cleared first so the caller sees no packet unless TakePacket writes one.
  frame->size2 = 0;
  // The end needs both a null pcm and this pts; a null pcm with another pts only collects output.
  if (!pcm && pts == QOR_END_OF_INPUT_PTS) return Drain(frame);
  return EncodeAudio(frame, pcm, size, pcm ? pts : 0);
}

int CFFmpegEncoder::Drain(QorFrame* frame) {
  static const char kFunc[] = "CFFmpegEncoder::EncodeAudio";
  if (!m_pCodecCtx || !m_fifo) return -1;
  // Nothing fed since the (re)open, or drained already: only what waits.
  if (m_anchored && !m_drained) {
    const int rest = av_audio_fifo_size(m_fifo);
    if (rest > 0) {
      // The last samples as a short frame, which the encoder pads.
      int r = av_frame_make_writable(m_frame);
      if (r < 0) return r;
      if (av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), rest) < rest) return AVERROR_BUG;
      m_frame->nb_samples = rest;
      // Example: anchor 0, 2048 head samples at 48000 Hz gives pts 42667.
      m_frame->pts = m_anchorPts + av_rescale(m_headSamples, 1000000, m_sampleRate);
      m_headSamples += rest;
      r = avcodec_send_frame(m_pCodecCtx, m_frame);
      // Restored so later whole frames go out at full size.
      m_frame->nb_samples = m_frameSize;
      if (r < 0) return r;
    }
    // A null frame starts the encoder's draining; AVERROR_EOF means draining had already begun.
    int r = avcodec_send_frame(m_pCodecCtx, nullptr);
    if (r < 0 && r != AVERROR_EOF) return r;
    r = ReceivePackets();
    if (r < 0) return r;
    // The next pcm now reopens the codec.
    m_drained = true;
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "end of the input: %d samples flushed, %d packets waiting", rest,
               static_cast<int>(m_waiting.size()));
  }
  TakePacket(frame, TAMREL_LOG_DEBUG);
  return 0;
}

int CFFmpegEncoder::EncodeAudio(QorFrame* frame, const uint8_t* pcm, int size, int64_t pts) {
  static const char kFunc[] = "CFFmpegEncoder::EncodeAudio";
  if (!m_pCodecCtx || !m_resampler || !m_fifo) return -1;
  // Only real input reopens; null pcm after the end keeps handing out waiting packets.
  if (pcm && m_drained) {
    // Input after its end (a seek back after the end was played): a drained
    // encoder takes nothing more, so a fresh one goes on with the same
    // settings; packets still waiting are handed out first.
    avcodec_free_context(&m_pCodecCtx);
    int r = OpenCodec();
    if (r < 0) return r;
    // The timeline is unanchored, so the next block sets a new anchor.
    av_audio_fifo_reset(m_fifo);
    m_anchored = false;
    m_headSamples = 0;
  }
  if (!pcm) {
    // Whatever the encoder has made meanwhile, without ending its input.
    int r = ReceivePackets();
    if (r < 0) return r;
    // The packets a block made after its first: a line each at DEBUG only.
    TakePacket(frame, TAMREL_LOG_DEBUG);
    return 0;
  }

  // 2 bytes per sample per channel. Example: 4096 bytes of stereo is 1024 samples; bytes short of
  // a whole sample are ignored.
  const int samples = m_inputChannels > 0 && size > 0 ? size / (m_inputChannels * 2) : 0;
  if (samples > 0) {
    // Same rate in and out: the resampler converts and holds nothing back.
    for (std::vector<float>& plane : m_converted) {
      // Planes only grow, so steady block sizes allocate once.
      if (plane.size() < static_cast<size_t>(samples)) plane.resize(static_cast<size_t>(samples));
    }
    uint8_t* out[kOutputChannels] = {reinterpret_cast<uint8_t*>(m_converted[0].data()),
                                     reinterpret_cast<uint8_t*>(m_converted[1].data())};
    const uint8_t* in[1] = {pcm};
    int converted = swr_convert(m_resampler, out, samples, in, samples);
    if (converted < 0) return converted;
    // The samples already waiting come right before this block. Their
    // timeline follows the input's unless the block is off by more than
    // container rounding (a seek, a gap): then it starts again from the block.
    const int64_t waiting = av_audio_fifo_size(m_fifo);
    // Example: anchor 1,000,000, 1024 head samples and 128 waiting at 48000 Hz expect 1,024,000. A
    // block at 1,500,000 re-anchors to 1,500,000 - 2667 = 1,497,333 with 0 head samples.
    const int64_t expected = m_anchorPts + av_rescale(m_headSamples + waiting, 1000000, m_sampleRate);
    if (!m_anchored || pts - expected > kResyncUs || expected - pts > kResyncUs) {
      m_anchorPts = pts - av_rescale(waiting, 1000000, m_sampleRate);
      m_headSamples = 0;
      m_anchored = true;
    }
    // Fewer samples written than given means the FIFO could not grow.
    if (av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(out), converted) < converted)
      return AVERROR(ENOMEM);
  }
  // Runs even when the block held no whole sample, taking frames left from before.
  int r = EncodeQueuedFrames();
  if (r < 0) return r;
  // The encoder's delay leaves the first calls without a packet.
  if (!TakePacket(frame)) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "ret == AVERROR(EAGAIN) || ret == AVERROR_EOF");
  return 0;
}

int CFFmpegEncoder::EncodeQueuedFrames() {
  static const char kFunc[] = "CFFmpegEncoder::EncodeAudio";
  // The remainder waits. Example: 1152 samples give one frame and leave 128.
  while (av_audio_fifo_size(m_fifo) >= m_frameSize) {
    // The encoder may still hold a reference to the last frame's buffers.
    int r = av_frame_make_writable(m_frame);
    if (r < 0) return r;
    int read = av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), m_frameSize);
    if (read < m_frameSize) return AVERROR_BUG;
    m_frame->nb_samples = m_frameSize;
    // Counted in samples from the anchor: no rounding piles up.
    m_frame->pts = m_anchorPts + av_rescale(m_headSamples, 1000000, m_sampleRate);
    m_headSamples += m_frameSize;
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "swr_convert:%d m_frame->nb_samples:%d m_frame->channels:%d m_frame->pts:%lld",
               read, m_frame->nb_samples, m_frame->ch_layout.nb_channels, static_cast<long long>(m_frame->pts));
    r = avcodec_send_frame(m_pCodecCtx, m_frame);
    if (r < 0) return r;
    r = ReceivePackets();
    if (r < 0) return r;
  }
  return 0;
}

int CFFmpegEncoder::ReceivePackets() {
  static const char kFunc[] = "CFFmpegEncoder::EncodeAudio";
  for (;;) {
    int r = avcodec_receive_packet(m_pCodecCtx, m_packet);
    // EAGAIN means the encoder wants more input and EOF that draining is done; both end the loop
    // without error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding");
      return r;
    }
    // data2 holds kMaxPacketBytes, so larger or empty packets are dropped, not handed out.
    if (m_packet->size > 0 && m_packet->size <= kMaxPacketBytes) {
      m_waiting.push_back({std::vector<uint8_t>(m_packet->data, m_packet->data + m_packet->size), m_packet->pts});
    } else {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "AAC packet of %d bytes dropped", m_packet->size);
    }
    // Unreferenced so m_packet can be reused on the next turn.
    av_packet_unref(m_packet);
  }
}

bool CFFmpegEncoder::TakePacket(QorFrame* frame, int level) {
  static const char kFunc[] = "CFFmpegEncoder::EncodeAudio";
  // With no data2 nothing is taken and the packet keeps waiting.
  if (m_waiting.empty() || !frame->data2) return false;
  const Packet& packet = m_waiting.front();
  // The size fits data2, since ReceivePackets queued nothing above kMaxPacketBytes.
  std::memcpy(frame->data2, packet.bytes.data(), packet.bytes.size());
  frame->size2 = static_cast<int32_t>(packet.bytes.size());
  frame->pts = packet.pts;
  TAMREL_LOG(level, kFunc, "encodeAAC success:%d pts:%lld", frame->size2, static_cast<long long>(frame->pts));
  m_waiting.pop_front();
  return true;
}

void CFFmpegEncoder::Release() {
  // The FFmpeg free calls used here set the pointer to null themselves.
  if (m_packet) av_packet_free(&m_packet);
  if (m_frame) av_frame_free(&m_frame);
  if (m_pCodecCtx) avcodec_free_context(&m_pCodecCtx);
  if (m_resampler) swr_free(&m_resampler);
  if (m_fifo) {
    // av_audio_fifo_free takes the pointer by value, so it is cleared by hand.
    av_audio_fifo_free(m_fifo);
    m_fifo = nullptr;
  }
  // Swapping with an empty vector gives back the memory, not just the size.
  for (std::vector<float>& plane : m_converted) std::vector<float>().swap(plane);
  m_waiting.clear();
  m_drained = false;
  m_inputChannels = 0;
  m_anchorPts = 0;
  m_headSamples = 0;
  m_anchored = false;
}

int CFFmpegEncoder::Close() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CFFmpegEncoder::Close", "CFFmpegEncoder start");
  // Also run by the destructor; Release checks each pointer, so a second Close frees nothing
  // twice.
  CQorBaseEncoder::Close();
  Release();
  TAMREL_LOG(TAMREL_LOG_INFO, "CFFmpegEncoder::Close", "CFFmpegEncoder end");
  return 0;
}
