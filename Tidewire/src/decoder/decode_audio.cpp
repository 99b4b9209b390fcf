#include "decoder/decode_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <chrono>
#include <cstring>

#include "decoder/ffmpeg_steps.h"
#include "tw_log.h"

namespace tidewire {
namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

AacConfigFacts ReadAacConfig(const std::vector<uint8_t>& config, int defaultChannels) {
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

int QueuedValuesForRequest(int count, int hostChannels, int queuedChannels) {
  if (count < 1 || hostChannels < 1 || (queuedChannels != 1 && queuedChannels != 2)) return 0;
  int64_t hostFrames = (static_cast<int64_t>(count) + hostChannels - 1) / hostChannels;
  int64_t values = hostFrames * queuedChannels;
  return values > INT32_MAX ? 0 : static_cast<int>(values);
}

void MapSamplesToHost(const AudioSample* queued, int queuedChannels, float* buffer, int count, int hostChannels) {
  int written = 0;
  for (const AudioSample* frame = queued; written < count; frame += queuedChannels) {
    float left = frame[0].value;
    float right = queuedChannels == 2 ? frame[1].value : left;
    if (hostChannels == 1) {
      buffer[written++] = queuedChannels == 2 ? 0.5f * (left + right) : left;
      continue;
    }
    for (int c = 0; c < hostChannels && written < count; ++c) buffer[written++] = c == 0 ? left : c == 1 ? right : 0.0f;
  }
}

}  // namespace tidewire

DecodeAudioBase::DecodeAudioBase(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits)
    : mConfig(config), mSimpleRate(sampleRate), mChannels(channels), mBits(bits) {}

DecodeAudioBase::~DecodeAudioBase() = default;

void DecodeAudioBase::addData(NaluPtr item) {
  if (!item) return;
  std::lock_guard<std::mutex> lock(mPacketLock);
  mAudioPacketQueue.push_back(std::move(item));
  while (mAudioPacketQueue.size() > kMaxQueuedPackets) mAudioPacketQueue.pop_front();
}

NaluPtr DecodeAudioBase::takePacket() {
  std::lock_guard<std::mutex> lock(mPacketLock);
  if (mAudioPacketQueue.empty()) return nullptr;
  NaluPtr item = std::move(mAudioPacketQueue.front());
  mAudioPacketQueue.pop_front();
  return item;
}

int DecodeAudioBase::copyData(float* buffer, int count, int channels, int64_t& lastTimestamp) {
  if (!buffer || count < 1 || channels < 1) return -1;
  std::lock_guard<std::mutex> lock(mSampleLock);
  int needed = tidewire::QueuedValuesForRequest(count, channels, mQueuedChannels);
  if (needed == 0 || mSampleQueue.size() < static_cast<size_t>(needed)) return -1;
  // A deque is not contiguous: stage the values this request consumes. The
  // request is a host audio period (a few thousand values), so the copy is
  // small beside the hold of the lock it replaces.
  thread_local std::vector<tidewire::AudioSample> staged;
  staged.assign(mSampleQueue.begin(), mSampleQueue.begin() + needed);
  tidewire::MapSamplesToHost(staged.data(), mQueuedChannels, buffer, count, channels);
  lastTimestamp = staged.back().timestamp;
  mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + needed);
  return 0;
}

void DecodeAudioBase::dropDataBuff() {
  std::lock_guard<std::mutex> lock(mSampleLock);
  if (mSampleQueue.empty()) return;
  size_t removed = mSampleQueue.size() < static_cast<size_t>(kDropValues) ? mSampleQueue.size() : kDropValues;
  mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + static_cast<long>(removed));
  TW_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::dropDataBuff", "drop audio data [%d]", static_cast<int>(removed));
}

int DecodeAudioBase::getSampleCount() {
  std::lock_guard<std::mutex> lock(mSampleLock);
  return static_cast<int>(mSampleQueue.size());
}

int DecodeAudioBase::getPacketCount() {
  std::lock_guard<std::mutex> lock(mPacketLock);
  return static_cast<int>(mAudioPacketQueue.size());
}

void DecodeAudioBase::queueSamples(const float* const* planes, bool interleaved, int channels, int samples,
                                   int sampleRate, int64_t timestamp) {
  int queued = channels >= 2 ? 2 : 1;
  size_t cap = static_cast<size_t>(sampleRate > 0 ? sampleRate : mSimpleRate) * queued * kMaxQueuedSeconds;
  std::lock_guard<std::mutex> lock(mSampleLock);
  if (queued != mQueuedChannels) {
    // The queue holds one layout at a time, so the host's reads stay aligned
    // on sample frames; values of the old layout are given up.
    if (!mSampleQueue.empty())
      TW_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::queueSamples", "channel layout change %d -> %d, drop [%d]",
             mQueuedChannels, queued, static_cast<int>(mSampleQueue.size()));
    mSampleQueue.clear();
    mQueuedChannels = queued;
  }
  for (int k = 0; k < samples; ++k) {
    for (int c = 0; c < queued; ++c) {
      float v = interleaved ? planes[0][k * channels + c] : planes[c][k];
      mSampleQueue.push_back(tidewire::AudioSample{timestamp, v});
    }
  }
  if (mSampleQueue.size() > cap) {
    size_t excess = mSampleQueue.size() - cap;
    excess += excess % queued;  // whole sample frames
    mSampleQueue.erase(mSampleQueue.begin(), mSampleQueue.begin() + static_cast<long>(excess));
    if (!mOverflowing)
      TW_LOG(TAMREL_LOG_INFO, "DecodeAudioBase::queueSamples", "audio sample queue full, dropping the oldest");
    mOverflowing = true;
  } else {
    mOverflowing = false;
  }
}

DecodeAudio::DecodeAudio(const std::vector<uint8_t>& config)
    : DecodeAudioBase(config, 48000, 2, 16), mParseConfig(true) {
  mDecodeThread = std::thread([this] { run(); });
}

DecodeAudio::DecodeAudio(const std::vector<uint8_t>& config, int sampleRate, int channels, int bits)
    : DecodeAudioBase(config, sampleRate, channels, bits), mParseConfig(false) {
  mDecodeThread = std::thread([this] { run(); });
}

DecodeAudio::~DecodeAudio() {
  mRunning = false;
  if (mDecodeThread.joinable()) mDecodeThread.join();
  TW_LOG(TAMREL_LOG_INFO, "DecodeAudio::~DecodeAudio", "DecodeAudio release %d", 0);
  avcodec_free_context(&mContext);
  av_frame_free(&mFrame);
  av_packet_free(&mPkt);
}

bool DecodeAudio::openDecoder() {
  static const char* kFunc = "DecodeAudio::run";
  const AVCodec* codec = tidewire::AllocateDecoder(AV_CODEC_ID_AAC, kFunc, &mPkt, &mContext);
  if (!codec) return false;
  int sampleRate = mSimpleRate;
  if (mParseConfig) {
    tidewire::AacConfigFacts facts = tidewire::ReadAacConfig(mConfig, mChannels);
    sampleRate = facts.sampleRate;
    mChannels = facts.channels;
  }
  mContext->codec_type = AVMEDIA_TYPE_AUDIO;
  mContext->sample_rate = sampleRate;
  av_channel_layout_uninit(&mContext->ch_layout);
  av_channel_layout_from_mask(&mContext->ch_layout, mChannels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO);
  // The AudioSpecificConfig tells the decoder the object type (HE-AAC,
  // parametric stereo) and the real channel configuration; raw frames
  // without it decode as plain AAC LC at the rate given above.
  if (mConfig.size() >= 2) {
    mContext->extradata = static_cast<uint8_t*>(av_mallocz(mConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (mContext->extradata) {
      std::memcpy(mContext->extradata, mConfig.data(), mConfig.size());
      mContext->extradata_size = static_cast<int>(mConfig.size());
    }
  }
  if (avcodec_open2(mContext, codec, nullptr) < 0) {
    TW_LOG(TAMREL_LOG_ERROR, kFunc, "Could not open codec");
    return false;
  }
  mFrame = av_frame_alloc();
  if (!mFrame) {
    TW_LOG(TAMREL_LOG_ERROR, kFunc, "Could not allocate video frame");
    return false;
  }
  return true;
}

void DecodeAudio::run() {
  if (!openDecoder()) return;
  while (mRunning) {
    NaluPtr item = takePacket();
    if (!item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    decodeOneFrame(std::move(item));
  }
}

int DecodeAudio::drainFrames() {
  static const char* kFunc = "DecodeAudio::decodeOneFrame";
  while (true) {
    int ret = avcodec_receive_frame(mContext, mFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      TW_LOG(TAMREL_LOG_ERROR, kFunc, "Error during decoding");
      return -3;
    }
    bool planar = mFrame->format == AV_SAMPLE_FMT_FLTP;
    bool interleaved = mFrame->format == AV_SAMPLE_FMT_FLT;
    int channels = mFrame->ch_layout.nb_channels;
    if ((planar || interleaved) && channels >= 1) {
      queueSamples(reinterpret_cast<const float* const*>(mFrame->extended_data), interleaved, channels,
                   mFrame->nb_samples, mFrame->sample_rate, mFrame->pts != AV_NOPTS_VALUE ? mFrame->pts : mSentPts);
    } else if (!mReportedFormat) {
      // Only 32-bit float output is queued; FFmpeg's AAC decoder gives planar float.
      TW_LOG(TAMREL_LOG_ERROR, kFunc, "unsupported sample format %d, channels %d, frames dropped", mFrame->format,
             channels);
      mReportedFormat = true;
    }
    av_frame_unref(mFrame);
  }
}

int DecodeAudio::decodeOneFrame(NaluPtr item) {
  static const char* kFunc = "DecodeAudio::decodeOneFrame";
  if (!mPkt || !mFrame || !mContext) {
    TW_LOG(TAMREL_LOG_ERROR, kFunc, "!mPkt || !mFrame || !mContext");
    return -1;
  }
  // A packet without data would start FFmpeg's draining, after which the
  // decoder refuses every later frame.
  if (!item || item->data.empty()) return 0;
  mPkt->data = item->data.data();
  mPkt->size = static_cast<int>(item->data.size());
  mPkt->pts = item->pts;
  mSentPts = item->pts;
  // The decoder is drained after every frame, so EAGAIN is not expected;
  // should it come, the waiting output is taken and the frame sent again.
  bool receiveFailed = false;
  int ret = tidewire::SendWithResend([&] { return avcodec_send_packet(mContext, mPkt); },
                                     [&] {
                                       int drained = drainFrames();
                                       receiveFailed = drained < 0;
                                       return drained;
                                     },
                                     AVERROR(EAGAIN), 1);
  mPkt->data = nullptr;
  mPkt->size = 0;
  if (receiveFailed) return -3;
  if (ret < 0) {
    TW_LOG(TAMREL_LOG_ERROR, kFunc, "Error sending a packet for decoding ret[%d]", ret);
    return -2;
  }
  return drainFrames();
}
