// The audio decoder's common part: the queue of AAC frames waiting for the
// decode thread and the queue of decoded samples waiting for the host, who
// pulls them through CopyAudioData. DecodeAudio (decode_audio.h) adds the
// decoder and its thread.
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
#include <mutex>
#include <vector>

#include "stream/nalu_info.h"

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

}  // namespace tidewire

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
  void addData(NaluPtr item);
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
  NaluPtr takePacket();

  std::vector<uint8_t> mConfig;
  std::atomic<bool> mRunning{true};

  std::mutex mPacketLock;  // guards mAudioPacketQueue
  NaluQueue mAudioPacketQueue;

  std::mutex mSampleLock;  // guards mSampleQueue, mQueuedChannels, mOverflowing
  std::deque<tidewire::AudioSample> mSampleQueue;
  int mQueuedChannels = 2;    // values per sample frame in mSampleQueue: 1 or 2
  bool mOverflowing = false;  // the cap dropped values since the queue last had room

  int32_t mSimpleRate;
  std::atomic<int32_t> mChannels;  // written by the decode thread during set-up
  int32_t mBits;
};
