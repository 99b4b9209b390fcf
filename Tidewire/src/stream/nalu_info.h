// Stream items: what both readers make of every unit they read, and what the
// item dispatch hands on to the decoders and the host's callbacks.
//
// A reader makes the items of one unit (one FLV tag of the camera reader, one
// packet of the FFmpeg reader), collects them in a NaluBatch in the order it
// made them and calls the receiver's NaluBatchHandler once, on the read
// thread. The batch owns its items; the handler may move an item out (a
// decoder queue takes it that way), leaving an empty slot that later code
// skips. When the handler returns, the reader destroys the batch with what is
// left in it. An item owns a copy of its payload, never the reader's buffer.
// Items carry no lock: after a hand-over only the new owner's thread touches
// one.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// Negative values of NaluInfo::type; 0 and above is a video packet of the
// sub-stream with that index.
enum NaluType : int32_t {
  VIDEO_CONFIG = -1,      // parameter sets, each after 00 00 00 01; codecId 7 or 12
  VIDEO_INFO = -2,        // the camera's extra information (may be empty); frameIndex = sub-stream count
  METADATA = -3,          // an FLV script-data body, unparsed
  AUDIO_CONFIG = -4,      // an AAC AudioSpecificConfig
  AUDIO_DATA = -5,        // one raw AAC frame (FFmpeg reader: any packet that is not video)
  WATERMARK = -6,         // watermark bytes
  // -7 has no name: such items pass the readers and the dispatch ignores them.
  STITCH_DISTANCE = -8,   // 4-byte little-endian float
  PAUSE = -9,             // one byte, not read; the flag is isKeyFrame
  COMMAND = -10,          // command bytes for the host's command callback
};

// FLV video codec ids as they travel in codecId and the receiver's codec id.
constexpr uint8_t kFlvCodecH264 = 7;
constexpr uint8_t kFlvCodecHevc = 12;

// One stream item. A plain record: fields are set at construction and read
// directly; the owner may rewrite bytes of data in place.
struct NaluInfo {
  int32_t type;         // >= 0 sub-stream index of a video packet, else a NaluType (any negative value)
  int32_t frameIndex;   // video: frame number; VIDEO_INFO: sub-stream count; else 0
  bool isKeyFrame;      // video: key frame; PAUSE: the pause flag; VIDEO_CONFIG/VIDEO_INFO: true
  int64_t pts;          // milliseconds; side data from camera records: 0
  uint8_t codecId;      // VIDEO_CONFIG: 7 or 12; else 0
  std::vector<uint8_t> data;

  // Copies `size` bytes from `bytes`; a null pointer or a size of 0 or less
  // leaves the payload empty.
  NaluInfo(int32_t type, int32_t frameIndex, bool isKeyFrame, const uint8_t* bytes, int32_t size, int64_t pts,
           uint8_t codecId);
};

using NaluPtr = std::unique_ptr<NaluInfo>;
// The items of one read unit, in the order the reader made them.
using NaluBatch = std::vector<NaluPtr>;
// Called by a reader once per unit with the unit's own time (ms) and its
// batch, on the read thread; the reader goes on once it returns. Never empty
// when a reader is called.
using NaluBatchHandler = std::function<void(int64_t pts, NaluBatch& batch)>;
// A decoder's queue of items it took over, oldest at the head; each decoder
// guards its own with its own lock.
using NaluQueue = std::deque<NaluPtr>;

// Appends a new item to `batch`.
void AddNalu(NaluBatch& batch, int32_t type, int32_t frameIndex, bool isKeyFrame, const uint8_t* bytes,
             int32_t size, int64_t pts, uint8_t codecId);

// The camera reader's frame counter: one per process, shared by every camera
// reader, 0 at library load and never reset. NextZerinFrameNumber advances it
// by one (atomically, from any thread) and returns the new value; after
// 2^32 - 1 frames it wraps past 0 to 1, since a decoded-frame slot uses 0 for
// "free".
int32_t NextZerinFrameNumber();
int32_t CurrentZerinFrameNumber();
// Tests only: puts the counter where a wrap can be watched.
void SetZerinFrameNumberForTest(int32_t value);
