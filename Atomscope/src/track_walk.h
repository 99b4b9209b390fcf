// The walk over an MP4/MOV file that fills a VideoTrackFacts record.
#pragma once
#include <cstdint>

#include "box_stream.h"

namespace atomscope {

// Result codes shared with the exports (see atomscope.h).
enum WalkResult : int {
  kOk = 0,
  kMalformed = -1,
  kCannotOpen = -2,
  kNoVideoTrack = -3,
  kNullArgument = -4,
};

constexpr int kVendorTextSize = 32;  // 31 bytes of text and a zero byte

// The record behind a handle; filled once by RunWalk, read-only afterwards.
struct VideoTrackFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t duration = 0;          // track header, movie time scale
  uint32_t creationTime = 0;      // seconds since 1904-01-01
  uint32_t modificationTime = 0;  // seconds since 1904-01-01
  uint32_t frameCount = 0;        // sample count of stsz
  uint32_t movieTimeScale = 0;    // mvhd; 0 when it could not be read
  char videoCode[5] = {};
  double fps = 0.0;
  uint64_t fileSize = 0;
  bool vendorTextsPresent = false;
  char maker[kVendorTextSize] = {};
  char model[kVendorTextSize] = {};
  char firmware[kVendorTextSize] = {};
};

// Reads the facts of the first video track and the vendor texts of moov's
// udta box. Prints each failure through the stream's sink and returns one of
// the WalkResult codes; the record is complete only on kOk.
int RunWalk(BoxStream& stream, VideoTrackFacts& facts);

}  // namespace atomscope
