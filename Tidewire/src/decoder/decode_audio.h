// The live stream's audio decoder: FFmpeg's AAC decoder on its own thread,
// appending every decoded sample to the sample queue of DecodeAudioBase
// (threads and locks: decode_audio_base.h).
#pragma once
#include <cstdint>
#include <thread>
#include <vector>

#include "decoder/decode_audio_base.h"

struct AVPacket;
struct AVCodecContext;
struct AVFrame;

class DecodeAudio : public DecodeAudioBase {
 public:
  // Camera path: sample rate and channel count come from the
  // AudioSpecificConfig in `config`.
  explicit DecodeAudio(const std::vector<uint8_t>& config);
  // FFmpeg reader path: the reader's rate and channel count.
  DecodeAudio(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits);
  ~DecodeAudio() override;

  void run() override;
  // 0 sent and drained; -1 decoder not open; -2 refused; -3 receive failed.
  int decodeOneFrame(NaluPtr item);

 private:
  bool openDecoder();
  int drainFrames();

  AVPacket* mPkt = nullptr;
  AVCodecContext* mContext = nullptr;
  AVFrame* mFrame = nullptr;
  bool mParseConfig;
  bool mReportedFormat = false;  // an unusable sample format was logged
  int64_t mSentPts = 0;          // pts of the frame sent last, for output without one
  std::thread mDecodeThread;
};

namespace tidewire {

// Sample rate and channel configuration of an AudioSpecificConfig (ISO/IEC
// 14496-3): index 13 to 15 and configs shorter than 2 bytes keep 44100 and
// the given channel count.
struct AacConfigFacts {
  int objectType;
  int sampleRate;
  int channels;
};
AacConfigFacts ReadAacConfig(const std::vector<uint8_t>& config, int defaultChannels);

}  // namespace tidewire
