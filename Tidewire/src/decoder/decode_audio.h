// The live stream's audio decoder: FFmpeg's decoder of the stream's own
// codec (AAC on the camera path; AAC, MP3, AC-3... on the FFmpeg reader's
// path) on its own thread. Every decoded frame goes through libswresample to
// interleaved float at the rate the host was told, in the stream's own
// channel layout (streams of more than kMaxQueuedChannels are downmixed to
// stereo), and into the sample queue of DecodeAudioBase (threads and locks:
// decode_audio_base.h).
#pragma once
#include <cstdint>
#include <thread>
#include <vector>

#include "decoder/decode_audio_base.h"

struct AVPacket;
struct AVCodecContext;
struct AVFrame;
struct SwrContext;
struct AVChannelLayout;

class DecodeAudio : public DecodeAudioBase {
 public:
  // FFmpeg's id of the AAC decoder, the camera path's codec and the default.
  static const int kAacCodecId;

  // Camera path: AAC; sample rate and channel count come from the
  // AudioSpecificConfig in `config`.
  explicit DecodeAudio(const std::vector<uint8_t>& config);
  // FFmpeg reader path: the reader's rate, channel count and codec (FFmpeg's
  // codec id; 0 or below: AAC). `config` is the stream's codec extradata.
  DecodeAudio(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits,
              int codecId = kAacCodecId);
  ~DecodeAudio() override;

  void run() override;
  // 0 sent and drained; -1 decoder not open; -2 refused; -3 receive failed.
  int decodeOneFrame(NaluPtr item);

 private:
  bool openDecoder();
  int drainFrames();
  // Converts mFrame and queues it; false when it cannot be converted.
  bool queueFrame();
  // (Re)configures mSwr for mFrame's format, rate and layout.
  bool configureResampler();

  AVPacket* mPkt = nullptr;
  AVCodecContext* mContext = nullptr;
  AVFrame* mFrame = nullptr;
  const int mCodecId;
  bool mParseConfig;
  int mOutputRate = 0;           // decode thread: the rate the host was told
  bool mReportedFormat = false;  // a frame that could not be converted was logged
  int64_t mSentPts = 0;          // pts of the frame sent last, for output without one

  // Decode thread: the converter and what it was made for.
  SwrContext* mSwr = nullptr;
  int mSwrFormat = -1, mSwrRate = 0, mSwrChannels = 0;
  uint64_t mSwrLayout = 0;
  int mOutChannels = 0;
  uint64_t mOutLayout = 0;
  std::vector<float> mConverted;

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

// The layout of `channels` channels with FFmpeg's channel `mask`, or the
// default layout of that count when the mask does not describe them.
void LayoutOfFrame(uint64_t mask, int channels, AVChannelLayout* layout);

}  // namespace tidewire
