// CFFmpegEncoder: re-encodes decoded audio as stereo AAC (FFmpeg's AAC
// encoder, 32-bit float planar, 1024 samples per frame) for the host's
// audio callback.
//
// Blocks of any length are taken whole: the PCM is converted to stereo
// float and queued in an audio FIFO, and every complete 1024-sample frame in
// it is encoded (an MP3 block of 1152 samples or an AC3 block of 1536 leaves
// its remainder for the next call). A call can make several AAC packets; the
// first goes into the frame, the others wait in the encoder and come out one
// by one from calls with a null pcm. Times are microseconds: a packet's pts
// is the time of its first sample less the encoder's priming (1024 samples),
// so the first packets of a stream that starts at 0 have a negative pts.
// The timeline runs on by sample count and follows the input's times only
// where they jump (a seek, a gap), not where a container rounded them.
//
// Used by the audio decode thread only; made and closed by the receive
// thread while that thread does not run. No lock.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "core/component_interfaces.h"
#include "tamrel_logger.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CFFmpegEncoder : public CQorBaseEncoder {
 public:
  CFFmpegEncoder() = default;
  ~CFFmpegEncoder() override;
  CFFmpegEncoder(const CFFmpegEncoder&) = delete;
  CFFmpegEncoder& operator=(const CFFmpegEncoder&) = delete;

  // 0; -1 no FFmpeg encoder for the codec; FFmpeg's negative code when the
  // codec does not open (a sample rate AAC does not have), the frame or the
  // FIFO cannot be allocated, or the resampler cannot be made.
  int Init(const QorDecoderConfig* config) override;
  // frame null: 1. Not an audio configuration: 0, nothing done. pcm given
  // (16-bit interleaved, the configured channels, pts of its first sample):
  // queues all of it, encodes every whole frame, and writes the first packet
  // made into frame->data2/size2/pts (size2 0 when none). pcm null: the next
  // packet still waiting, or 0 bytes. pcm null and pts QOR_END_OF_INPUT_PTS:
  // the end of the input, after which the samples still gathering and the
  // encoder's delay come out too (one packet per call, as with pcm null);
  // pcm after that starts the encoder afresh. 0, or FFmpeg's negative code.
  // frame->data2 must hold kMaxPacketBytes.
  int Encode(QorFrame* frame, const uint8_t* pcm, int size, int64_t pts) override;
  int Close() override;

  // The largest packet handed out; AAC frames of two channels stay far
  // below it (at most 1536 bytes).
  static constexpr int kMaxPacketBytes = 8192;

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    int64_t pts;
  };

  // Makes and opens m_pCodecCtx from the configuration.
  int OpenCodec();
  int EncodeAudio(QorFrame* frame, const uint8_t* pcm, int size, int64_t pts);
  // End of the input: encodes the samples still gathering, empties the
  // encoder into the waiting packets and hands out the first.
  int Drain(QorFrame* frame);
  // Sends every whole frame the FIFO holds and collects what comes out.
  int EncodeQueuedFrames();
  int ReceivePackets();
  // Moves the oldest waiting packet into the frame, logged at `level`; false
  // when none waits.
  bool TakePacket(QorFrame* frame, int level = TAMREL_LOG_INFO);
  void Release();

  AVCodecContext* m_pCodecCtx = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;  // 1024 stereo float planar samples, buffers reused
  SwrContext* m_resampler = nullptr;
  AVAudioFifo* m_fifo = nullptr;
  std::vector<float> m_converted[2];  // one block converted, per channel
  int m_inputChannels = 0;
  int m_sampleRate = 0;
  int m_frameSize = 1024;
  // The FIFO's first sample lies m_headSamples after m_anchorPts
  // (microseconds), which was taken from an input block's time.
  int64_t m_anchorPts = 0;
  int64_t m_headSamples = 0;
  bool m_anchored = false;
  std::deque<Packet> m_waiting;
  // The end of the input was signalled; more input reopens the encoder.
  bool m_drained = false;
};
