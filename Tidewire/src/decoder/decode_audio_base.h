// The audio decoder's common part: the queue of coded audio frames waiting
// for the decode thread and the queue of decoded samples waiting for the
// host, who pulls them through CopyAudioData. DecodeAudio (decode_audio.h)
// adds the decoder and its thread.
//
// The sample queue holds the stream's own channels (up to eight, in FFmpeg's
// order for the stream's layout), at the rate the host was told. A pull maps
// them onto the host's channel count: the same count is copied, a host with
// more channels gets the stream's in its first channels (a mono stream feeds
// the first two), and a host with fewer gets libswresample's downmix (the
// centre and surround channels of a 5.1 stream folded into left and right,
// normalised so that no sum passes full scale).
//
// Threads:
//   - the decode thread (started by the DecodeAudio constructor, joined by its
//     destructor) decodes and appends samples; it sleeps on mPacketWake until
//     a frame or the stop comes;
//   - the receiver's read thread hands frames in with addData;
//   - the host's audio thread takes samples with copyData and dropDataBuff
//     (through the receiver's audio pull);
//   - any host thread may read getSampleCount.
// The packet lock and the sample lock are never held together, and neither
// is held while decoding. No call waits for the decode thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "stream/nalu_info.h"

namespace tidewire {

// The queue holds at most this many channels per sample frame; a stream
// with more is downmixed to stereo as it is decoded.
constexpr int kMaxQueuedChannels = 8;

struct AudioSample {
  int64_t timestamp;  // pts (ms) of the decoded frame that held the sample
  float value;
  int32_t offset = 0;  // the sample frame's place in that decoded frame
};

// Pure rule of the sample hand-over: how many queued values a request of
// `count` host values on `hostChannels` channels consumes when the queue
// holds `queuedChannels` (1 to kMaxQueuedChannels) values per sample frame.
// Every host frame is served by one queued frame; a partial last host frame
// still takes a whole queued frame. 0 for a request that cannot be served.
int QueuedValuesForRequest(int count, int hostChannels, int queuedChannels);

// The downmix from `queuedChannels` to `hostChannels` (fewer): host channel o
// is the sum over queued channel i of matrix[o * queuedChannels + i].
// `layoutMask` is the queued frames' FFmpeg channel mask (0: the default
// layout of their count). libswresample builds it, normalised to full scale;
// for layouts it cannot mix, a mono host gets the mean and others the first
// channels.
std::vector<float> DownmixMatrix(uint64_t layoutMask, int queuedChannels, int hostChannels);

// Writes `count` host values from `queued` (at least QueuedValuesForRequest
// values) by the rules above; `downmix` is DownmixMatrix's answer when the
// host has fewer channels than the queue, else unused.
void MapSamplesToHost(const AudioSample* queued, int queuedChannels, float* buffer, int count, int hostChannels,
                      const std::vector<float>& downmix);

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
  // and sets lastTimestamp to the pts of the last queued value taken, and
  // *firstPositionUs (when given) to the stream time of the first one, to the
  // sample. A null buffer takes every queued value (the host throws the
  // backlog away) and writes nothing. 0 when served; -1 when fewer values are
  // queued than the request needs, or for a count or channel count below 1
  // (nothing is taken and the buffer is not written).
  int copyData(float* buffer, int count, int channels, int64_t& lastTimestamp, int64_t* firstPositionUs = nullptr);
  // Any thread: the stream time (µs) of the first queued value and the
  // queue's sample rate; false when nothing is queued.
  bool peekFirst(int64_t* positionUs, int* sampleRate);
  // Host audio thread. Removes up to kDropValues values from the head.
  void dropDataBuff();
  int getSampleCount();
  int getPacketCount();

 protected:
  // Decode thread: appends one decoded frame of `samples` interleaved sample
  // frames of `channels` (1 to kMaxQueuedChannels) values, in the channel
  // order of `layoutMask` (0: the default for the count), at `sampleRate`,
  // trimming the queue to the cap.
  void queueSamples(const float* interleaved, int channels, uint64_t layoutMask, int samples, int sampleRate,
                    int64_t timestamp);
  // Under mSampleLock: the stream time (µs) of a queued value.
  int64_t positionUsLocked(const tidewire::AudioSample& sample) const;
  // Decode thread: the head frame, waiting for one; null once stopping.
  NaluPtr waitForPacket();
  // Read thread (tests): the head frame without waiting, or null.
  NaluPtr takePacket();
  // Destructor: clears mRunning and wakes the decode thread.
  void stopDecodeThread();

  std::vector<uint8_t> mConfig;
  std::atomic<bool> mRunning{true};

  std::mutex mPacketLock;  // guards mAudioPacketQueue; the lock of mPacketWake
  NaluQueue mAudioPacketQueue;
  std::condition_variable mPacketWake;

  // Guards mSampleQueue, the queued layout, mOverflowing and the downmix.
  std::mutex mSampleLock;
  std::deque<tidewire::AudioSample> mSampleQueue;
  int mQueuedChannels = 2;    // values per sample frame in mSampleQueue
  uint64_t mQueuedLayout = 0; // their channel mask; 0: the default for the count
  int mQueuedRate = 0;        // their sample rate
  bool mOverflowing = false;  // the cap dropped values since the queue last had room
  // DownmixMatrix for the queued layout and mDownmixHostChannels.
  std::vector<float> mDownmix;
  int mDownmixHostChannels = 0;

  int32_t mSimpleRate;
  std::atomic<int32_t> mChannels;  // written by the decode thread during set-up
  int32_t mBits;
};
