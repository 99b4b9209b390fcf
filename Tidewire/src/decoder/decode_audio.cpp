/*
 * Decodes a compressed audio stream on its own thread and queues interleaved float samples for the
 * host to pull. A producer pushes packets into a bounded queue with addData; the thread started by
 * DecodeAudio's constructor takes them with waitForPacket, decodes each with FFmpeg, converts
 * every frame with libswresample to float at the declared output rate, and appends the values to a
 * second bounded queue through queueSamples. The host reads that queue with copyData, which maps
 * the queued channels onto its own count through a cached downmix matrix. Each queue has its own
 * mutex.
 */
#include "decoder/decode_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <pthread.h>

#include <cmath>
#include <cstring>

#include "decoder/ffmpeg_steps.h"
#include "tamrel_logger.h"

namespace tidewire {
namespace {

// The MPEG-4 audio sampling-frequency index table: the 4-bit rate index of an AudioSpecificConfig
// selects an entry here.
constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

AacConfigFacts ReadAacConfig(const std::vector<uint8_t>& config, int defaultChannels) {
  // Defaults are returned unchanged when fewer than two bytes are given. The first 5 bits are the
  // object type, the next 4 the rate index, the next 4 the channel configuration; e.g. bytes 0x12
  // 0x10 give type 2, index 4 (44100 Hz) and 2 channels. An index of 13 or more keeps 44100, and
  // channels are replaced even when the field is 0.
  AacConfigFacts facts{0, 44100, defaultChannels};
  if (config.size() < 2) return facts;
  uint8_t b0 = config[0];
  uint8_t b1 = config[1];
  facts.objectType = b0 >> 3;
  int index = ((b0 & 0x07) << 1) | (b1 >> 7);
  if (index < 13) facts.sampleRate = kSampleRates[index];
  facts.channels = (b1 >> 3) & 0x0F;
  return facts;
}

// Rounds the host's value count up to whole host frames, then counts the queued values those
// frames use; e.g. 1024 values for 2 host channels are 512 frames, which is 3072 values at 6
// queued channels. Returns 0 for any non-positive input, too many queued channels or an int
// overflow, which copyData treats as not enough data.
int QueuedValuesForRequest(int count, int hostChannels, int queuedChannels) {
  if (count < 1 || hostChannels < 1 || queuedChannels < 1 || queuedChannels > kMaxQueuedChannels) return 0;
  int64_t hostFrames = (static_cast<int64_t>(count) + hostChannels - 1) / hostChannels;
  int64_t values = hostFrames * queuedChannels;
  return values > INT32_MAX ? 0 : static_cast<int>(values);
}

// The layout of `channels` channels with FFmpeg's `mask`, or the default
// layout of that count when the mask does not describe them.
void LayoutOfFrame(uint64_t mask, int channels, AVChannelLayout* layout) {
  // The default layout is used when there is no mask, when its bit count disagrees with the
  // channel count, or when FFmpeg rejects the mask, so the layout has `channels` channels either
  // way.
  if (mask == 0 || av_popcount64(mask) != channels || av_channel_layout_from_mask(layout, mask) < 0)
    av_channel_layout_default(layout, channels);
}

std::vector<float> DownmixMatrix(uint64_t layoutMask, int queuedChannels, int hostChannels) {
  // The result is hostChannels rows of queuedChannels coefficients, row-major, and stays all zero
  // for invalid counts.
  std::vector<float> matrix(static_cast<size_t>(hostChannels) * queuedChannels, 0.0f);
  if (hostChannels < 1 || queuedChannels < 1) return matrix;
  AVChannelLayout in{}, out{};
  LayoutOfFrame(layoutMask, queuedChannels, &in);
  av_channel_layout_default(&out, hostChannels);
  // libswresample writes one row past the output channels and reads the
  // table 64 channels wide: a full table with a spare row holds that.
  constexpr int kStride = 64;
  std::vector<double> built(static_cast<size_t>(kStride + 1) * kStride, 0.0);
  // Centre and surround at -3 dB, no LFE (libswresample's defaults), and
  // coefficients normalised so that no output passes full scale.
  const bool ok = in.order == AV_CHANNEL_ORDER_NATIVE && out.order == AV_CHANNEL_ORDER_NATIVE &&
                  in.nb_channels <= kStride && out.nb_channels < kStride &&
                  swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, built.data(), kStride,
                                    AV_MATRIX_ENCODING_NONE, nullptr) == 0;
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (ok) {
    // Copies the first queuedChannels columns of each output row out of the 64-wide table.
    for (int o = 0; o < hostChannels; ++o)
      for (int i = 0; i < queuedChannels; ++i)
        matrix[static_cast<size_t>(o) * queuedChannels + i] = static_cast<float>(built[static_cast<size_t>(o) * kStride + i]);
  } else if (hostChannels == 1) {
    // Fallback for a mono host when libswresample builds no matrix: every input channel gets an
    // equal share, e.g. 1/6 each for six channels.
    for (int i = 0; i < queuedChannels; ++i) matrix[static_cast<size_t>(i)] = 1.0f / static_cast<float>(queuedChannels);
  } else {
    // Other fallback: host channel o takes only queued channel o, and queued channels past the
    // host count are dropped.
    for (int o = 0; o < hostChannels; ++o) matrix[static_cast<size_t>(o) * queuedChannels + o] = 1.0f;
  }
  return matrix;
}

void MapSamplesToHost(const AudioSample* queued, int queuedChannels, float* buffer, int count, int hostChannels,
                      const std::vector<float>& downmix) {
  // The matrix is applied only when narrowing and only when its size matches; otherwise channels
  // are copied by index, and surplus host channels get silence except that a mono stream also
  // feeds channel 1.
  const bool mix = hostChannels < queuedChannels &&
                   downmix.size() == static_cast<size_t>(hostChannels) * static_cast<size_t>(queuedChannels);
  int written = 0;
  // Steps through whole queued frames until `count` values are written; the caller stages
  // ceil(count / hostChannels) queued frames, so a final partial host frame still reads inside
  // them.
  for (const AudioSample* frame = queued; written < count; frame += queuedChannels) {
    for (int c = 0; c < hostChannels && written < count; ++c) {
      float v = 0.0f;
      if (mix) {
        const float* row = downmix.data() + static_cast<size_t>(c) * queuedChannels;
        for (int i = 0; i < queuedChannels; ++i) v += row[i] * frame[i].value;
      } else if (c < queuedChannels) {
        v = frame[c].value;
      } else if (queuedChannels == 1 && c == 1) {
        v = frame[0].value;  // mono feeds left and right
      }
      buffer[written++] = v;
    }
  }
}

}  // namespace tidewire

DecodeAudioBase::DecodeAudioBase(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits)
    : mConfig(config), mSimpleRate(sampleRate), mChannels(channels), mBits(bits) {}

DecodeAudioBase::~DecodeAudioBase() = default;

void DecodeAudioBase::addData(NaluPtr item) {
  if (!item) return;
  {
    std::lock_guard<std::mutex> lock(mPacketLock);
    // When full, the oldest packets are dropped so that a stalled decoder cannot grow the queue
    // without bound.
    mAudioPacketQueue.push_back(std::move(item));
    while (mAudioPacketQueue.size() > kMaxQueuedPackets) mAudioPacketQueue.pop_front();
  }
  // Notified after the lock is released, so the woken decoder thread can take the lock at once.
  mPacketWake.notify_one();
}

NaluPtr DecodeAudioBase::waitForPacket() {
  std::unique_lock<std::mutex> lock(mPacketLock);
  // Wakes on a new packet or on stop; a stop wins even with packets left, and the nullptr return
  // ends the loop in DecodeAudio::run.
  mPacketWake.wait(lock, [this] { return !mRunning.load() || !mAudioPacketQueue.empty(); });
  if (!mRunning.load()) return nullptr;
  NaluPtr item = std::move(mAudioPacketQueue.front());
  mAudioPacketQueue.pop_front();
  return item;
}

// Non-blocking counterpart of waitForPacket: nullptr when empty, whatever mRunning holds.
NaluPtr DecodeAudioBase::takePacket() {
  std::lock_guard<std::mutex> lock(mPacketLock);
  if (mAudioPacketQueue.empty()) return nullptr;
  NaluPtr item = std::move(mAudioPacketQueue.front());
  mAudioPacketQueue.pop_front();
  return item;
}

void DecodeAudioBase::stopDecodeThread() {
  {
    std::lock_guard<std::mutex> lock(mPacketLock);
    // Set under the packet lock so that a waiter between checking its predicate and sleeping
    // cannot miss the notify below.
    mRunning = false;
  }
  mPacketWake.notify_one();
}

int64_t DecodeAudioBase::positionUsLocked(const tidewire::AudioSample& sample) const {
  // timestamp is scaled by 1000, and offset is the value's frame index within its decoded block at
  // mQueuedRate; e.g. timestamp 2000 and offset 480 at 48000 Hz give 2,010,000 us.
  return sample.timestamp * 1000 + (mQueuedRate > 0 ? static_cast<int64_t>(sample.offset) * 1000000 / mQueuedRate : 0);
}

// Leaves both outputs untouched and returns false when nothing is queued.
bool DecodeAudioBase::peekFirst(int64_t* positionUs, int* sampleRate) {
  std::lock_guard<std::mutex> lock(mSampleLock);
  if (mSampleQueue.empty()) return false;
  *positionUs = positionUsLocked(mSampleQueue.front());
  *sampleRate = mQueuedRate;
  return true;
}

int DecodeAudioBase::copyData(float* buffer, int count, int channels, int64_t& lastTimestamp,
                              int64_t* firstPositionUs) {
  // Returns -1 when the request cannot be filled in full, leaving the queue as it was; there is no
  // partial delivery.
  if (count < 1 || channels < 1) return -1;
  std::lock_guard<std::mutex> lock(mSampleLock);
  int needed = tidewire::QueuedValuesForRequest(count, channels, mQueuedChannels);
  if (needed == 0 || mSampleQueue.size() < static_cast<size_t>(needed)) return -1;
  if (firstPositionUs) *firstPositionUs = positionUsLocked(mSampleQueue.front());
  if (!buffer) {
    // The host throws the backlog away: everything queued goes, and the
    // audio clock moves to its end.
    lastTimestamp = mSampleQueue.back().timestamp;
    mSampleQueue.clear();
    return 0;
  }
  // Rebuilt only when narrowing to a host channel count other than the cached one; queueSamples
  // resets the cache to 0 on a layout change, which forces a rebuild.
  if (channels < mQueuedChannels && channels != mDownmixHostChannels) {
    mDownmix = tidewire::DownmixMatrix(mQueuedLayout, mQueuedChannels, channels);
    mDownmixHostChannels = channels;
  }
  // A deque is not contiguous: stage the values this request consumes. The
  // request is a host audio period (a few thousand values), so the copy is
  // small beside the hold of the lock it replaces.
  thread_local std::vector<tidewire::AudioSample> staged;
  // thread_local keeps the staging vector's capacity between calls from the same host thread.
  staged.assign(mSampleQueue.begin(), mSampleQueue.begin() + needed);
  tidewire::MapSamplesToHost(staged.data(), mQueuedChannels, buffer, count, channels, mDownmix);
  // The clock takes the timestamp of the last value consumed, not of the end of the queue.
  lastTimestamp = staged.back().timestamp;
  mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + needed);
  return 0;
}

void DecodeAudioBase::dropDataBuff() {
  std::lock_guard<std::mutex> lock(mSampleLock);
  if (mSampleQueue.empty()) return;
  // Removes at most kDropValues from the front, or everything when fewer are queued.
  size_t removed = mSampleQueue.size() < static_cast<size_t>(kDropValues) ? mSampleQueue.size() : kDropValues;
  mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + static_cast<long>(removed));
  TAMREL_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::dropDataBuff", "drop audio data [%d]", static_cast<int>(removed));
}

int DecodeAudioBase::getSampleCount() {
  std::lock_guard<std::mutex> lock(mSampleLock);
  return static_cast<int>(mSampleQueue.size());
}

int DecodeAudioBase::getPacketCount() {
  std::lock_guard<std::mutex> lock(mPacketLock);
  return static_cast<int>(mAudioPacketQueue.size());
}

void DecodeAudioBase::queueSamples(const float* interleaved, int channels, uint64_t layoutMask, int samples,
                                   int sampleRate, int64_t timestamp) {
  if (channels < 1 || channels > tidewire::kMaxQueuedChannels || samples < 1) return;
  // The cap is kMaxQueuedSeconds of audio at the block's rate, or at mSimpleRate when that is
  // unknown; it depends only on the arguments, so it is computed before the lock.
  size_t cap = static_cast<size_t>(sampleRate > 0 ? sampleRate : mSimpleRate) * channels * kMaxQueuedSeconds;
  std::lock_guard<std::mutex> lock(mSampleLock);
  if (channels != mQueuedChannels || layoutMask != mQueuedLayout) {
    // The queue holds one layout at a time, so the host's reads stay aligned
    // on sample frames; values of the old layout are given up.
    if (!mSampleQueue.empty())
      TAMREL_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::queueSamples", "channel layout change %d -> %d, drop [%d]",
                 mQueuedChannels, channels, static_cast<int>(mSampleQueue.size()));
    mSampleQueue.clear();
    mQueuedChannels = channels;
    mQueuedLayout = layoutMask;
    mDownmixHostChannels = 0;
  }
  // Positions of every queued value are computed with this rate, so the latest block's rate
  // applies to the whole queue.
  mQueuedRate = sampleRate > 0 ? sampleRate : mSimpleRate;
  for (int k = 0; k < samples; ++k) {
    for (int c = 0; c < channels; ++c)
      mSampleQueue.push_back(tidewire::AudioSample{timestamp, interleaved[static_cast<size_t>(k) * channels + c], k});
  }
  if (mSampleQueue.size() > cap) {
    size_t excess = mSampleQueue.size() - cap;
    // Rounds the excess up to whole frames so the front stays frame-aligned; e.g. an excess of 10
    // values at 6 channels becomes 12.
    excess += (channels - excess % channels) % channels;  // whole sample frames
    mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + static_cast<long>(excess));
    // Logs only on entering overflow; the flag clears on the next call that stays under the cap.
    if (!mOverflowing)
      TAMREL_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::queueSamples", "audio sample queue full, dropping the oldest");
    mOverflowing = true;
  } else {
    mOverflowing = false;
  }
}

const int DecodeAudio::kAacCodecId = AV_CODEC_ID_AAC;

// mParseConfig makes openDecoder take the rate and channels from `config`; a config under two
// bytes yields 44100 Hz and the 2 channels passed here.
DecodeAudio::DecodeAudio(const std::vector<uint8_t>& config)
    : DecodeAudioBase(config, 48000, 2, 16), mCodecId(AV_CODEC_ID_AAC), mParseConfig(true) {
  // Started in the body, after every member is initialised, because run() uses them through
  // `this`.
  mDecodeThread = std::thread([this] { run(); });
}

// A non-positive codec id falls back to AAC; rate and channels are used as given.
DecodeAudio::DecodeAudio(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits, int codecId)
    : DecodeAudioBase(config, sampleRate, channels, bits),
      mCodecId(codecId > 0 ? codecId : AV_CODEC_ID_AAC),
      mParseConfig(false) {
  mDecodeThread = std::thread([this] { run(); });
}

DecodeAudio::~DecodeAudio() {
  // The thread is stopped and joined before the FFmpeg objects it uses are freed.
  stopDecodeThread();
  if (mDecodeThread.joinable()) mDecodeThread.join();
  TAMREL_LOG(TAMREL_LOG_INFO, "DecodeAudio::~DecodeAudio", "DecodeAudio release %d", 0);
  swr_free(&mSwr);
  avcodec_free_context(&mContext);
  av_frame_free(&mFrame);
  av_packet_free(&mPkt);
}

bool DecodeAudio::openDecoder() {
  static const char* kFunc = "DecodeAudio::run";
  const AVCodec* codec = tidewire::AllocateDecoder(static_cast<AVCodecID>(mCodecId), kFunc, &mPkt, &mContext);
  if (!codec) return false;
  int sampleRate = mSimpleRate;
  if (mParseConfig) {
    tidewire::AacConfigFacts facts = tidewire::ReadAacConfig(mConfig, mChannels);
    sampleRate = facts.sampleRate;
    mChannels = facts.channels;
  }
  // What the host was told; every frame is delivered at this rate.
  mOutputRate = sampleRate > 0 ? sampleRate : 0;
  mContext->codec_type = AVMEDIA_TYPE_AUDIO;
  if (sampleRate > 0) mContext->sample_rate = sampleRate;
  // Reset before setting a default so that any earlier layout is released; with no channel count
  // the layout is left unset.
  av_channel_layout_uninit(&mContext->ch_layout);
  if (mChannels > 0) av_channel_layout_default(&mContext->ch_layout, mChannels);
  // The codec's configuration (an AAC AudioSpecificConfig tells the object
  // type and the real channel configuration); raw AAC frames without it
  // decode as plain AAC LC at the rate given above.
  if (!mConfig.empty()) {
    // FFmpeg expects extradata followed by zeroed padding; if allocation fails the decoder opens
    // without the configuration.
    mContext->extradata = static_cast<uint8_t*>(av_mallocz(mConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (mContext->extradata) {
      std::memcpy(mContext->extradata, mConfig.data(), mConfig.size());
      mContext->extradata_size = static_cast<int>(mConfig.size());
    }
  }
  if (avcodec_open2(mContext, codec, nullptr) < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Could not open codec");
    return false;
  }
  mFrame = av_frame_alloc();
  if (!mFrame) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Could not allocate video frame");
    return false;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio decoder %s, delivered at %d Hz", codec->name, mOutputRate);
  return true;
}

void DecodeAudio::run() {
  pthread_setname_np(pthread_self(), "tw-audio");
  // If the decoder cannot open, the thread ends and packets collect in the bounded queue until the
  // object is destroyed.
  if (!openDecoder()) return;
  while (NaluPtr item = waitForPacket()) decodeOneFrame(std::move(item));
}

bool DecodeAudio::configureResampler() {
  const int channels = mFrame->ch_layout.nb_channels;
  const uint64_t mask = mFrame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? mFrame->ch_layout.u.mask : 0;
  const int rate = mFrame->sample_rate > 0 ? mFrame->sample_rate : mOutputRate;
  // The existing context is reused while format, rate, channel count and layout are unchanged; any
  // change rebuilds it.
  if (mSwr && mSwrFormat == mFrame->format && mSwrRate == rate && mSwrChannels == channels && mSwrLayout == mask)
    return true;
  swr_free(&mSwr);
  mSwrFormat = mFrame->format;
  mSwrRate = rate;
  mSwrChannels = channels;
  mSwrLayout = mask;
  // The new parameters are recorded before validation; with mSwr now null, the next frame attempts
  // a rebuild again.
  if (channels < 1 || rate < 1) return false;
  AVChannelLayout in{}, out{};
  tidewire::LayoutOfFrame(mask, channels, &in);
  // Up to kMaxQueuedChannels the stream keeps its own channels (each pull
  // maps them onto the host); beyond, it is downmixed to stereo here.
  if (channels <= tidewire::kMaxQueuedChannels) {
    av_channel_layout_copy(&out, &in);
  } else {
    av_channel_layout_default(&out, 2);
  }
  // mOutChannels and mOutLayout describe the values queueFrame hands to queueSamples.
  mOutChannels = out.nb_channels;
  mOutLayout = out.order == AV_CHANNEL_ORDER_NATIVE ? out.u.mask : 0;
  // Converts to the declared output rate, e.g. a 44100 Hz frame under a 48000 Hz declaration is
  // resampled.
  const int outRate = mOutputRate > 0 ? mOutputRate : rate;
  int ret = swr_alloc_set_opts2(&mSwr, &out, AV_SAMPLE_FMT_FLT, outRate, &in,
                                static_cast<AVSampleFormat>(mFrame->format), rate, 0, nullptr);
  if (ret >= 0) ret = swr_init(mSwr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (ret < 0) {
    swr_free(&mSwr);
    return false;
  }
  if (rate != outRate)
    TAMREL_LOG(TAMREL_LOG_INFO, "DecodeAudio::decodeOneFrame", "audio of %d Hz delivered at %d Hz", rate, outRate);
  return true;
}

bool DecodeAudio::queueFrame() {
  if (!configureResampler()) return false;
  // Upper bound on output frames for this input, counting samples held inside the resampler; below
  // 1 there is nothing to queue.
  const int capacity = swr_get_out_samples(mSwr, mFrame->nb_samples);
  if (capacity < 1) return true;
  mConverted.resize(static_cast<size_t>(capacity) * static_cast<size_t>(mOutChannels));
  uint8_t* out = reinterpret_cast<uint8_t*>(mConverted.data());
  const int got = swr_convert(mSwr, &out, capacity, const_cast<const uint8_t**>(mFrame->extended_data),
                              mFrame->nb_samples);
  if (got < 0) return false;
  const int outRate = mOutputRate > 0 ? mOutputRate : mSwrRate;
  queueSamples(mConverted.data(), mOutChannels, mOutLayout, got, outRate,
               mFrame->pts != AV_NOPTS_VALUE ? mFrame->pts : mSentPts);
  return true;
}

int DecodeAudio::drainFrames() {
  static const char* kFunc = "DecodeAudio::decodeOneFrame";
  while (true) {
    // Takes every frame the decoder has ready: EAGAIN or EOF end the loop normally, and any other
    // error returns -3.
    int ret = avcodec_receive_frame(mContext, mFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding");
      return -3;
    }
    // A frame that cannot be converted is dropped; the error is logged once per object, since
    // mReportedFormat is never cleared.
    if (!queueFrame() && !mReportedFormat) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc,
                 "audio frame format %d, %d Hz, %d channels cannot be converted, frames dropped", mFrame->format,
                 mFrame->sample_rate, mFrame->ch_layout.nb_channels);
      mReportedFormat = true;
    }
    // Releases the frame's buffers before the next receive reuses mFrame.
    av_frame_unref(mFrame);
  }
}
int DecodeAudio::decodeOneFrame(NaluPtr item) {
  static const char* kFunc = "DecodeAudio::decodeOneFrame";
  // Returns -1 when the decoder objects are missing, -2 when the send fails, -3 when a receive
  // fails, otherwise drainFrames' result.
  if (!mPkt || !mFrame || !mContext) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "!mPkt || !mFrame || !mContext");
    return -1;
  }
  // A packet without data would start FFmpeg's draining, after which the
  // decoder refuses every later frame.
  if (!item || item->data.empty()) return 0;
  // The packet borrows the item's bytes without a copy; the item lives until this function
  // returns.
  mPkt->data = item->data.data();
  mPkt->size = static_cast<int>(item->data.size());
  mPkt->pts = item->pts;
  mSentPts = item->pts;
  // The decoder is drained after every frame, so EAGAIN is not expected;
  // should it come, the waiting output is taken and the frame sent again.
  bool receiveFailed = false;
  // The send and the drain are passed as callbacks; receiveFailed keeps a drain error apart from
  // the send result.
  int ret = tidewire::SendWithResend([&] { return avcodec_send_packet(mContext, mPkt); },
                                     [&] {
                                       int drained = drainFrames();
                                       receiveFailed = drained < 0;
                                       return drained;
                                     },
                                     AVERROR(EAGAIN), 1);
  // Clearing the borrowed pointer keeps mPkt from referring to the item's buffer after the item is
  // freed.
  mPkt->data = nullptr;
  mPkt->size = 0;
  if (receiveFailed) return -3;
  if (ret < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error sending a packet for decoding ret[%d]", ret);
    return -2;
  }
  // Takes the frames this packet produced.
  return drainFrames();
}
