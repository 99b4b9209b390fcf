// libFuzzer target of the camera live format past the chunk walk: any bytes
// as the data RTMP_Read returns, walked in one read and again cut into two
// reads as the reader carries a tag over (the same batches must come out),
// and every batch through both item dispatches of a receiver whose decoders
// are stand-ins that only queue. What must hold: each sub-stream's queue
// holds only its own packets; the host's callbacks get sizes, rates and
// records that lie inside what was read (their bytes are read whole here)
// and the values their rules allow: AAC configuration, stitch distance,
// side data, the user record, the decoder configuration's picture size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "decoder/decode_audio.h"
#include "reader/camera_format.h"
#include "reader/ff_reader.h"
#include "receiver/decode_util.h"
#include "receiver/dispatch_rules.h"
#include "receiver/item_dispatch.h"
#include "receiver/read_loop_locals.h"
#include "tamrel_logger.h"

namespace {

// A video decoder that only queues (no thread, no textures).
class QueueOnlyVideo : public DecodeVideoBase {
 public:
  explicit QueueOnlyVideo(int index) : DecodeVideoBase(index, 64, 64, false, {}, nullptr) {}
  void run() override {}
  int64_t updateTexture(int64_t) override { return -3; }
  bool hasDecodeFrame() override { return false; }
  void dropBuff() override {}
  bool isBufferEmpty() override { return true; }
  // Every queued packet is one of this sub-stream's.
  void Check() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (mRtmpBufferQueue.size() > kMaxQueuedPackets) __builtin_trap();
    for (const NaluPtr& item : mRtmpBufferQueue)
      if (!item || item->type != mIndex) __builtin_trap();
  }
};

class QueueOnlyAudio : public DecodeAudioBase {
 public:
  QueueOnlyAudio() : DecodeAudioBase({}, 48000, 2, 16) {}
  void run() override {}
  void Check() {
    std::lock_guard<std::mutex> lock(mPacketLock);
    for (const NaluPtr& item : mAudioPacketQueue)
      if (!item || item->type != AUDIO_DATA) __builtin_trap();
  }
};

unsigned Touch(const uint8_t* data, int size) {
  if (size < 0 || (size > 0 && !data)) __builtin_trap();
  unsigned sum = 0;
  for (int i = 0; i < size; ++i) sum += data[i];
  return sum;
}

bool IsAacRate(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int r : kRates)
    if (r == rate) return true;
  return false;
}

// What the host's callbacks saw during one input.
struct HostSeen {
  int decoders = 0;
  float lastDistance = 0.0f;
  int watermarks = 0;
};
HostSeen g_seen;

void OnStreamInfo(const uint8_t* data, int size, int count, int width, int height) {
  Touch(data, size);
  if (count != g_seen.decoders || !tidewire::IsValidVideoSize(width, height)) __builtin_trap();
}
void OnAudioConfig(int rate, int channels) {
  if (!IsAacRate(rate) || channels < 0 || channels > 15) __builtin_trap();
}
void OnWatermark(const uint8_t* data, int size) {
  Touch(data, size);
  if (++g_seen.watermarks > 1) __builtin_trap();
}
void OnStitchDistance(float distance) {
  if (!(std::fabs(distance - g_seen.lastDistance) > 0.001f)) __builtin_trap();
  g_seen.lastDistance = distance;
}
void OnPause(bool) {}
void OnCommand(const uint8_t* data, int size) { Touch(data, size); }
void OnDiyData(const uint8_t* record, int size) {
  if (size != tidewire::kDiyDataRecordSize) __builtin_trap();
  Touch(record, size);
}

// One receiver for the whole run: its read thread keeps failing to open a
// file that does not exist, so only this thread dispatches.
DecodeUtil& Receiver() {
  static DecodeUtil* receiver = new DecodeUtil("file:///nonexistent/tidewire-dispatch-fuzz.flv", OnStreamInfo,
                                               nullptr, OnAudioConfig, OnWatermark, OnStitchDistance, OnPause);
  return *receiver;
}

// A fresh start for one input: `count` queue-only decoders, a queue-only
// audio decoder, the once-only callbacks armed again.
void Reset(DecodeUtil& r, int count) {
  r.mDecodeVideoBase.clear();
  r.mDecodeVideoBase.resize(count);
  for (int i = 0; i < count; ++i) r.mDecodeVideoBase.publish(i, std::make_unique<QueueOnlyVideo>(i));
  delete r.mDecodeAudioBase.exchange(new QueueOnlyAudio());
  r.mFirstVideoPts = -1;
  r.mStreamInfoCallback = OnStreamInfo;
  r.mAudioConfigCallback = OnAudioConfig;
  r.mWatermarkCallback = OnWatermark;
  r.mStitchDistanceCallback = OnStitchDistance;
  r.mPauseCallback = OnPause;
  r.mOnCommandCallback.store(OnCommand);
  r.mDiyDataCallback.store(OnDiyData);
  g_seen = HostSeen();
  g_seen.decoders = count;
}

void CheckQueues(DecodeUtil& r) {
  for (int i = 0; i < r.mDecodeVideoBase.size(); ++i)
    if (auto* decoder = static_cast<QueueOnlyVideo*>(r.mDecodeVideoBase.at(i))) decoder->Check();
  static_cast<QueueOnlyAudio*>(r.mDecodeAudioBase.load())->Check();
}

// The rules of the dispatch on an item's own bytes.
void CheckRules(const NaluInfo& item) {
  if (item.type == VIDEO_CONFIG) {
    const int at = tidewire::FindSpsInConfig(item.data.data(), item.data.size(), item.codecId);
    if (at >= 0 && (at < 4 || static_cast<size_t>(at) >= item.data.size() || item.data[at - 1] != 1)) __builtin_trap();
    int w = 0, h = 0;
    if (tidewire::VideoSizeFromConfig(item.data.data(), item.data.size(), item.codecId, &w, &h) &&
        !tidewire::IsValidVideoSize(w, h))
      __builtin_trap();
  } else if (item.type == VIDEO_INFO) {
    const int count = tidewire::ClampSubStreamCount(item.frameIndex);
    if (count < 1 || count > 4) __builtin_trap();
  } else if (item.type == AUDIO_CONFIG) {
    tidewire::AacConfigFacts facts = tidewire::ReadAacConfig(item.data, 2);
    if (!IsAacRate(facts.sampleRate) || facts.channels < 0 || facts.channels > 15) __builtin_trap();
  } else if (item.type == STITCH_DISTANCE) {
    float d = 0.0f;
    if (tidewire::ReadStitchDistance(item.data.data(), item.data.size(), &d) != (item.data.size() >= 4))
      __builtin_trap();
  } else if (item.type >= 0 && item.isKeyFrame) {
    const uint8_t* record = tidewire::FindDiyDataRecord(item.data.data(), item.data.size());
    if (record && (record < item.data.data() + 4 || record + tidewire::kDiyDataRecordSize > item.data.data() + item.data.size()))
      __builtin_trap();
  }
}

// An item as it came out of the walk, its frame number counted from the
// walk's start.
struct SeenItem {
  int32_t type, frame;
  bool key;
  int64_t pts;
  uint8_t codec;
  std::vector<uint8_t> data;
  bool operator==(const SeenItem& o) const {
    return type == o.type && frame == o.frame && key == o.key && pts == o.pts && codec == o.codec && data == o.data;
  }
};
struct SeenBatch {
  int64_t pts;
  std::vector<SeenItem> items;
  bool operator==(const SeenBatch& o) const { return pts == o.pts && items == o.items; }
};

NaluBatchHandler Recorder(std::vector<SeenBatch>* out, int32_t firstFrame) {
  return [out, firstFrame](int64_t pts, NaluBatch& batch) {
    SeenBatch seen{pts, {}};
    for (const NaluPtr& item : batch) {
      if (!item) __builtin_trap();
      const int32_t frame = item->type >= 0 ? item->frameIndex - firstFrame : item->frameIndex;
      seen.items.push_back({item->type, frame, item->isKeyFrame, item->pts, item->codecId, item->data});
    }
    out->push_back(std::move(seen));
  };
}

NaluBatch CopyOf(const NaluBatch& batch) {
  NaluBatch copy;
  for (const NaluPtr& item : batch)
    AddNalu(copy, item->type, item->frameIndex, item->isKeyFrame, item->data.data(),
            static_cast<int32_t>(item->data.size()), item->pts, item->codecId);
  return copy;
}

// The reader's way with a tag that runs past one read: the bytes not walked
// are kept and the next read's bytes appended. The bytes of the last read
// are walked until nothing moves (a file header that a read found in the
// middle is skipped once it begins the kept bytes). `configSent` as the
// reader's flag before the first read.
std::vector<SeenBatch> WalkReads(const uint8_t* data, size_t size, size_t cut, bool configSent,
                                 const std::function<void(const NaluBatch&)>& each = nullptr) {
  std::vector<SeenBatch> batches;
  const NaluBatchHandler record = Recorder(&batches, CurrentZerinFrameNumber());
  const NaluBatchHandler handler = [&](int64_t pts, NaluBatch& batch) {
    record(pts, batch);
    if (each) each(batch);
  };
  std::vector<uint8_t> buffer;
  auto walk = [&] {
    const int walked = ParseCameraChunk(buffer.data(), static_cast<int>(buffer.size()), &configSent, handler);
    if (walked < 0 || static_cast<size_t>(walked) > buffer.size()) __builtin_trap();
    buffer.erase(buffer.begin(), buffer.begin() + walked);
    return walked;
  };
  buffer.assign(data, data + cut);
  walk();
  buffer.insert(buffer.end(), data + cut, data + size);
  while (walk() > 0 && !buffer.empty()) {
  }
  return batches;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every malformed tag is logged.
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  Receiver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Below the size a FLV file header read as a tag header announces (so a
  // header cut by a read waits for the rest, as in one read).
  if (size > (1u << 20)) return 0;
  DecodeUtil& r = Receiver();
  for (bool configSent : {false, true}) {
    // All four sub-streams with a configuration not sent yet; one after it.
    const int decoders = configSent ? 1 : 4;
    std::vector<NaluBatch> batches;
    const std::vector<SeenBatch> whole = WalkReads(data, size, size, configSent, [&](const NaluBatch& batch) {
      for (const NaluPtr& item : batch) CheckRules(*item);
      batches.push_back(CopyOf(batch));
    });
    const size_t cut = size == 0 ? 0 : (static_cast<size_t>(data[0]) * size) / 256;
    if (WalkReads(data, size, cut, configSent) != whole) __builtin_trap();

    // Each batch through the camera path, and the same items through the
    // FFmpeg path of another receiver run.
    Reset(r, decoders);
    ZerinLiveLocals camera;
    std::vector<NaluBatch> again;
    for (NaluBatch& batch : batches) {
      again.push_back(CopyOf(batch));
      DispatchZerinLiveBatch(r, camera, batch);
    }
    CheckQueues(r);
    Reset(r, 1);
    FFReaderLocals ffLocals;
    FFReader reader;
    for (NaluBatch& batch : again) DispatchFFReaderBatch(r, ffLocals, reader, batch);
    CheckQueues(r);
  }
  return 0;
}
