// Where every stream item of a batch goes; runs on the read thread inside a
// reader's read call (see item_dispatch.h).
#include "receiver/item_dispatch.h"

#include <cmath>

#include "decoder/decode_audio.h"
#include "decoder/decode_video.h"
#include "reader/ff_reader.h"
#include "receiver/decode_util.h"
#include "receiver/dispatch_rules.h"
#include "tamrel_logger.h"

namespace {

constexpr int kDefaultWidth = 3648;
constexpr int kDefaultHeight = 2280;

// The size the decoders and their textures get: the loop's, unless it is
// out of range (then the camera's default, and the upload skips frames
// larger than the textures).
void DecoderSize(double width, double height, int* w, int* h) {
  if (std::isfinite(width) && std::isfinite(height) && width >= 1 && height >= 1 &&
      tidewire::IsValidVideoSize(static_cast<int64_t>(width), static_cast<int64_t>(height))) {
    *w = static_cast<int>(width);
    *h = static_cast<int>(height);
    return;
  }
  TAMREL_LOG(TAMREL_LOG_ERROR, "DecodeUtil::createDecoders",
             "video size %f x %f out of range, decoders made at %d x %d", width, height, kDefaultWidth, kDefaultHeight);
  *w = kDefaultWidth;
  *h = kDefaultHeight;
}

// Sizes the list once (the announced count brought into 1..4), fills every
// empty entry with a decoder of the loop's size, codec and configuration,
// and reports the stream to the host once.
void CreateDecoders(DecodeUtil& r, int announced, double width, double height, double codecId,
                    const std::vector<uint8_t>& config, const uint8_t* info, int infoSize, bool cameraPath) {
  const char* kFunc = cameraPath ? "DecodeUtil::ZerinLiveReaderRun" : "DecodeUtil::FFReaderRun";
  if (r.mDecodeVideoBase.empty()) {
    int count = tidewire::ClampSubStreamCount(announced);
    if (count != announced) TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "sub-stream count %d taken as %d", announced, count);
    r.mDecodeVideoBase.resize(count);
    if (cameraPath) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "creatre deocder begin count[%zu]",
                               static_cast<size_t>(r.mDecodeVideoBase.size()));
  }
  int w = 0, h = 0;
  DecoderSize(width, height, &w, &h);
  const int codec = static_cast<int>(codecId);
  for (int i = 0; i < r.mDecodeVideoBase.size(); ++i) {
    if (r.mDecodeVideoBase.at(i)) continue;
    if (cameraPath) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1------mDecodeVideoBase[%d]: videocodecid = %.06f", i, codecId);
    } else {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "mDecodeVideoBase[%d]: videocodecid = %d", i, codec);
    }
    r.mDecodeVideoBase.publish(i, std::make_unique<DecodeVideo>(i, w, h, codec == 12, config, r.mTextureCallback));
    r.mVideoCodecId.store(codec, std::memory_order_relaxed);
  }
  if (cameraPath) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----creatre deocder end");
  } else {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "creatre deocder end");
  }
  if (StreamInfoCallback callback = r.mStreamInfoCallback) {
    const bool none = !info || infoSize <= 0;
    callback(none ? nullptr : info, none ? 0 : infoSize, r.mDecodeVideoBase.size(), w, h);
    r.mStreamInfoCallback = nullptr;
  }
}

// Video packets and audio frames go onto the receiver's one timeline, so a
// publisher that starts again at time 0 continues where its last run ended.
void PlaceOnTimeline(tidewire::StreamTimeline& timeline, NaluInfo& item, const char* func) {
  if (item.type < 0 && item.type != AUDIO_DATA) return;
  bool restarted = false;
  const int64_t streamTime = item.pts;
  item.pts = timeline.Place(streamTime, &restarted);
  if (restarted)
    TAMREL_LOG(TAMREL_LOG_INFO, func, "stream time %lld jumps back: the stream starts again, continued at %lld",
               static_cast<long long>(streamTime), static_cast<long long>(item.pts));
}

// Pictures start at the stream's first key frame: what comes before it
// cannot be decoded, and sound is held back until the pictures start (the
// first key frame opens the audio gate), so neither queue starts with a
// backlog that play would stay behind. A stream that flags no key frame
// within kKeyFrameWaitPackets starts where it stands. False: the packet is
// dropped.
constexpr int kKeyFrameWaitPackets = 300;

bool VideoHasStarted(DecodeUtil& r, const NaluInfo& item, int* packetsBeforeKey) {
  if (r.mFirstVideoPts >= 0) return true;
  if (!item.isKeyFrame && ++*packetsBeforeKey < kKeyFrameWaitPackets) return false;
  r.mFirstVideoPts = item.pts;
  return true;
}

// After the decoded pictures changed size (the decoders made new textures
// and told the host through the texture callback), the host hears the new
// stream size through its stream-info callback.
void ReportSizeChange(DecodeUtil& r, const uint8_t* info, int infoSize, const char* func) {
  int width = 0, height = 0;
  bool changed = false;
  for (int i = 0; i < r.mDecodeVideoBase.size(); ++i) {
    DecodeVideoBase* decoder = r.mDecodeVideoBase.at(i);
    if (decoder && decoder->takeSizeChange(&width, &height)) changed = true;
  }
  if (!changed) return;
  TAMREL_LOG(TAMREL_LOG_INFO, func, "picture size now %dx%d", width, height);
  const bool none = !info || infoSize <= 0;
  if (r.mSizeChangeCallback)
    r.mSizeChangeCallback(none ? nullptr : info, none ? 0 : infoSize, r.mDecodeVideoBase.size(), width, height);
}

void CameraAudioConfig(DecodeUtil& r, NaluInfo& item) {
  if (AudioConfigCallback callback = r.mAudioConfigCallback) {
    if (item.data.size() >= 2) {
      tidewire::AacConfigFacts facts = tidewire::ReadAacConfig(item.data, 0);
      TAMREL_LOG(TAMREL_LOG_INFO, "DecodeUtil::ZerinLiveReaderRun",
                 "load audio config size[%zu] aacObjectType[%d] simpleRate[%d] numChannels[%d]", item.data.size(),
                 facts.objectType, facts.sampleRate, facts.channels);
      callback(facts.sampleRate, facts.channels);
      r.mAudioConfigCallback = nullptr;
    }
  }
  if (!r.mDecodeAudioBase.load()) r.mDecodeAudioBase.store(new DecodeAudio(item.data));
}

void CameraVideoConfig(ZerinLiveLocals& locals, const NaluInfo& item) {
  locals.videoConfig = item.data;
  locals.codecId = item.codecId;
  int w = 0, h = 0;
  if (tidewire::VideoSizeFromConfig(item.data.data(), item.data.size(), item.codecId, &w, &h)) {
    locals.width = w;
    locals.height = h;
  }
  TAMREL_LOG(TAMREL_LOG_DEBUG, "DecodeUtil::ZerinLiveReaderRun", "width: %f, height: %f", locals.width, locals.height);
}

void CameraStitchDistance(DecodeUtil& r, ZerinLiveLocals& locals, const NaluInfo& item) {
  static const char kFunc[] = "DecodeUtil::ZerinLiveReaderRun";
  float distance = 0.0f;
  if (!tidewire::ReadStitchDistance(item.data.data(), item.data.size(), &distance)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "NaluType::STITCH_DISTANCE size not >= 4");
    return;
  }
  if (!tidewire::StitchDistanceChanged(locals.stitchDistance, distance)) return;
  locals.stitchDistance = distance;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "stitch diatance change [%f]", distance);
  if (StitchDistanceCallback callback = r.mStitchDistanceCallback) callback(distance);
}

}  // namespace

void DispatchZerinLiveBatch(DecodeUtil& r, ZerinLiveLocals& locals, NaluBatch& batch) {
  static const char kFunc[] = "DecodeUtil::ZerinLiveReaderRun";
  ReportSizeChange(r, nullptr, 0, kFunc);
  for (NaluPtr& slot : batch) {
    if (!slot) continue;
    NaluInfo& item = *slot;
    PlaceOnTimeline(locals.timeline, item, kFunc);
    if (item.type >= 0 && item.type < r.mDecodeVideoBase.size()) {
      if (!VideoHasStarted(r, item, &locals.packetsBeforeKey)) continue;
      if (item.type == 0 && static_cast<int>(locals.codecId) == 12 && item.data.size() >= 5)
        item.data[4] = tidewire::CameraHevcHeaderByte(item.data[4]);
      if (DecodeVideoBase* decoder = r.mDecodeVideoBase.at(item.type)) decoder->addNaluInfo(std::move(slot));
      continue;
    }
    switch (item.type) {
      case COMMAND:
        if (OnCommandCallback callback = r.mOnCommandCallback.load()) {
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "command size[%zu]", item.data.size());
          callback(item.data.data(), static_cast<int>(item.data.size()));
        }
        break;
      case PAUSE:
        if (PauseCallback callback = r.mPauseCallback) callback(item.isKeyFrame);
        break;
      case STITCH_DISTANCE:
        CameraStitchDistance(r, locals, item);
        break;
      case WATERMARK:
        if (WatermarkCallback callback = r.mWatermarkCallback) {
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "load watermark size[%zu]", item.data.size());
          callback(item.data.data(), static_cast<int>(item.data.size()));
          r.mWatermarkCallback = nullptr;
        }
        break;
      case AUDIO_DATA:
        if (DecodeAudioBase* audio = r.mDecodeAudioBase.load()) {
          if (r.mFirstVideoPts >= 0) audio->addData(std::move(slot));
        }
        break;
      case AUDIO_CONFIG:
        CameraAudioConfig(r, item);
        break;
      case VIDEO_INFO:
        CreateDecoders(r, item.frameIndex, locals.width, locals.height, locals.codecId, locals.videoConfig,
                       item.data.data(), static_cast<int>(item.data.size()), true);
        break;
      case VIDEO_CONFIG:
        CameraVideoConfig(locals, item);
        break;
      default:  // METADATA, -7, types below -10, sub-streams without an entry
        break;
    }
  }
}

void DispatchFFReaderBatch(DecodeUtil& r, FFReaderLocals& locals, FFReader& reader, NaluBatch& batch) {
  static const char kFunc[] = "DecodeUtil::FFReaderRun";
  ReportSizeChange(r, locals.extraInfo, locals.extraInfoSize, kFunc);
  for (NaluPtr& slot : batch) {
    if (!slot) continue;
    NaluInfo& item = *slot;
    PlaceOnTimeline(locals.timeline, item, kFunc);
    if (item.type == AUDIO_DATA) {
      if (!r.mDecodeAudioBase.load()) {
        // The reader's values, or the decoder's defaults when it gives none.
        int rate = reader.GetAudioSampleRate();
        int channels = reader.GetAudioChannels();
        if (rate <= 0) rate = 48000;
        if (channels <= 0) channels = 2;
        r.mDecodeAudioBase.store(new DecodeAudio(locals.audioConfig, rate, channels, 16, reader.GetAudioCodecId()));
        if (AudioConfigCallback callback = r.mAudioConfigCallback) {
          callback(rate, channels);
          r.mAudioConfigCallback = nullptr;
        }
      }
      if (r.mFirstVideoPts < 0) continue;  // audio waits for the pictures to start
      if (locals.lastAudioPts > 0 && locals.lastAudioPts > item.pts) {
        r.mError.store(kErrorStreamEnd, std::memory_order_relaxed);
        r.mState.store(kStateStopped, std::memory_order_relaxed);
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "timestamp error: audioPktTimestamp = %lld, timestamp = %lld",
                   static_cast<long long>(locals.lastAudioPts), static_cast<long long>(item.pts));
        continue;
      }
      locals.lastAudioPts = item.pts;
      r.mDecodeAudioBase.load()->addData(std::move(slot));
      continue;
    }
    if (item.type != 0) continue;
    if (r.mDecodeVideoBase.empty()) {
      CreateDecoders(r, item.frameIndex, locals.width, locals.height, locals.codecId, locals.videoConfig,
                     locals.extraInfo, locals.extraInfoSize, false);
    }
    if (!VideoHasStarted(r, item, &locals.packetsBeforeKey)) continue;
    DecodeVideoBase* decoder = r.mDecodeVideoBase.at(0);
    if (!decoder) continue;
    if (item.isKeyFrame) {
      const uint8_t* record = tidewire::FindDiyDataRecord(item.data.data(), item.data.size());
      DiyDataCallback callback = r.mDiyDataCallback.load();
      if (record && callback) callback(record, tidewire::kDiyDataRecordSize);
    }
    decoder->addNaluInfo(std::move(slot));
  }
}
