// What each read loop of the receiver keeps for the item dispatch of its
// batches: the loop owns these values for one run; its batch handler reads
// and writes them on the read thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "reader/ff_reader.h"
#include "receiver/dispatch_rules.h"

// ZerinLiveReaderRun's values (camera path).
struct ZerinLiveLocals {
  double width = 3648.0;
  double height = 2280.0;
  double codecId = 7.0;               // set from VIDEO_CONFIG items
  std::vector<uint8_t> videoConfig;   // replaced by every VIDEO_CONFIG item
  float stitchDistance = 0.0f;        // last distance reported
  tidewire::StreamTimeline timeline;  // video and audio times, across publisher restarts
  int packetsBeforeKey = 0;           // video packets dropped before the first key frame
};

// FFReaderRun's values (FFmpeg path), refreshed from the reader before every
// read.
struct FFReaderLocals {
  double width = 3648.0;
  double height = 2280.0;
  int codecId = 7;                    // 12 for HEVC
  std::vector<uint8_t> videoConfig;
  std::vector<uint8_t> audioConfig;
  uint8_t extraInfo[kZerinExtraInfoMax] = {};
  int extraInfoSize = 0;
  int64_t lastAudioPts = 0;           // ms of the last audio item queued
  tidewire::StreamTimeline timeline;  // video and audio times, across reconnections
  int packetsBeforeKey = 0;           // video packets dropped before the first key frame
};
