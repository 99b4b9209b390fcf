// Coded media for the test publisher, read from files the ffmpeg command
// line made: HEVC access units from an Annex-B elementary stream, AAC frames
// from an ADTS stream.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "flv_camera.h"

namespace tidewire_pub {

struct AccessUnit {
  Bytes bytes;       // Annex B, every NAL unit after a 4-byte start code
  bool key = false;  // holds an IRAP slice
};

struct HevcStream {
  std::vector<AccessUnit> units;
  Bytes parameterSets;  // the first VPS, SPS and PPS, each after 00 00 00 01
};

// Splits an HEVC Annex-B stream (3- or 4-byte start codes) into access units
// at the first slice of each picture. False when no slice is found.
bool SplitHevc(const Bytes& annexB, HevcStream* out);
bool LoadHevcFile(const std::string& path, HevcStream* out);

struct AacStream {
  std::vector<Bytes> frames;  // raw AAC frames without ADTS headers
  Bytes audioSpecificConfig;  // two bytes
  int sampleRate = 0;
  int channels = 0;
};
bool SplitAdts(const Bytes& adts, AacStream* out);
bool LoadAdtsFile(const std::string& path, AacStream* out);

// The ffmpeg arguments (inputs and codec settings, without the output) for
// an HEVC stream of `frames` pictures that the publisher can use as one
// sub-stream: libx265, a key frame every `keyInterval` pictures, no B-frames
// and no scene cuts, so every sub-stream made with the same size has the same
// parameter sets and key frames in the same places. `pattern` picks one of
// four lavfi test sources (0 to 3).
std::vector<std::string> HevcFixtureArgs(int pattern, int width, int height, int fps, int frames, int keyInterval);
// ADTS AAC, 48 kHz stereo sine of `seconds`.
std::vector<std::string> AacFixtureArgs(double seconds);

}  // namespace tidewire_pub
