// The live stream's audio decoder: AAC frames in, a queue of float samples
// out, pulled by the host through CopyAudioData.
//
// Threads:
//   - the decode thread (started by the DecodeAudio constructor, joined by its
//     destructor) decodes and appends samples;
//   - the receiver's read thread hands frames in with addData;
//   - the host's audio thread takes samples with copyData and dropDataBuff
//     (through the receiver's audio pull);
//   - any host thread may read getSampleCount.
// The packet lock and the sample lock are never held together, and neither
// is held while decoding or sleeping. No call waits for the decode thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decode/stream_item_stand_in.h"

struct AVPacket;
struct AVCodecContext;
struct AVFrame;

namespace tidewire {

struct AudioSample {
  int64_t timestamp;  // pts (ms) of the decoded frame that held the sample
  float value;
};

// Pure rule of the sample hand-over: how many queued values a request of
// `count` host values on `hostChannels` channels consumes when the queue
// holds `queuedChannels` (1 or 2) values per sample frame. Every host frame
// is served by one queued frame; a partial last host frame still takes a
// whole queued frame. 0 for a request that cannot be served.
int QueuedValuesForRequest(int count, int hostChannels, int queuedChannels);

// Writes `count` host values from `queued` (at least QueuedValuesForRequest
// values): a mono host gets the mean of left and right; the first two
// channels of a wider host get left and right (mono feeds both); channels
// beyond the second are silent.
void MapSamplesToHost(const AudioSample* queued, int queuedChannels, float* buffer, int count, int hostChannels);

class DecodeAudioBase {
 public:
  // Packets waiting for the decode thread; the oldest go beyond this.
  static constexpr size_t kMaxQueuedPackets = 200;
  // Decoded audio waiting for the host; the oldest values go beyond this
  // many seconds, so a host that never pulls does not grow the queue.
  static constexpr int kMaxQueuedSeconds = 10;
  // Values removed by one dropDataBuff (384 ms of 48 kHz stereo).
  static constexpr int kDropValues = 36864;

  DecodeAudioBase(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits);
  virtual ~DecodeAudioBase();
  DecodeAudioBase(const DecodeAudioBase&) = delete;
  DecodeAudioBase& operator=(const DecodeAudioBase&) = delete;

  virtual void run() = 0;

  // Read thread. Takes the frame; keeps at most kMaxQueuedPackets.
  void addData(std::unique_ptr<NaluInfo> item);
  // Host audio thread. Fills `count` values of a `channels`-channel buffer
  // and sets lastTimestamp to the pts of the last queued value taken.
  // 0 when served; -1 when fewer values are queued than the request needs,
  // or for a null buffer or a count or channel count below 1 (nothing is
  // taken and the buffer is not written).
  int copyData(float* buffer, int count, int channels, int64_t& lastTimestamp);
  // Host audio thread. Removes up to kDropValues values from the head.
  void dropDataBuff();
  int getSampleCount();
  int getPacketCount();

 protected:
  // Decode thread: appends one decoded frame's samples (at most the first
  // two channels; `planes` are float planes, or one interleaved plane when
  // `interleaved`), trimming the queue to the cap.
  void queueSamples(const float* const* planes, bool interleaved, int channels, int samples, int sampleRate,
                    int64_t timestamp);
  std::unique_ptr<NaluInfo> takePacket();

  std::vector<uint8_t> mConfig;
  std::atomic<bool> mRunning{true};

  std::mutex mPacketLock;  // guards mAudioPacketQueue
  std::deque<std::unique_ptr<NaluInfo>> mAudioPacketQueue;

  std::mutex mSampleLock;  // guards mSampleQueue, mQueuedChannels, mOverflowing
  std::deque<AudioSample> mSampleQueue;
  int mQueuedChannels = 2;    // values per sample frame in mSampleQueue: 1 or 2
  bool mOverflowing = false;  // the cap dropped values since the queue last had room

  int32_t mSimpleRate;
  std::atomic<int32_t> mChannels;  // written by the decode thread during set-up
  int32_t mBits;
};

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
  int decodeOneFrame(std::unique_ptr<NaluInfo> item);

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
