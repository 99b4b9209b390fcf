// What the decoder tests share: generated clips, their video as Annex-B
// packets, ffmpeg's framemd5 of them as the oracle, and the MD5 of a frame.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qdtest {

// Clips made by the ffmpeg command line (cached in the fixture folder).
struct Clip {
  std::string name;   // for test names
  std::string path;
  int codec = 0;      // 0 H.264, 1 HEVC (the decoders' codec codes)
  int width = 0;
  int height = 0;
};
Clip H264BFrames();   // 320x240, 25 fps, 3 B-frames, a key frame every 25
Clip HevcBFrames();   // the same in HEVC
Clip H264Cropped();   // 640x360: coded height 368, cropped to 360
Clip HevcCropped();   // 640x360 HEVC
Clip H264Long();      // 160x120, 25 fps, 200 frames, key frame every 10

struct Packet {
  std::vector<uint8_t> data;  // Annex-B, parameter sets before key frames
  int64_t ptsUs = 0;
  bool key = false;
};

// The first video stream of `path` in decode order, pts in microseconds.
// Empty on failure.
std::vector<Packet> ReadAnnexB(const std::string& path);

struct FrameSum {
  int64_t ptsUs = 0;
  std::string md5;  // lower-case hex
  bool operator==(const FrameSum& o) const { return ptsUs == o.ptsUs && md5 == o.md5; }
};

// ffmpeg's own decode of the video, converted to `pixFmt`, one entry per
// frame in display order (framemd5, no frame dropped or repeated).
std::vector<FrameSum> FfmpegFrameMd5(const std::string& path, const std::string& pixFmt);

// The frames of a framemd5 text (stream 0), pts in microseconds.
std::vector<FrameSum> ParseFrameMd5(const std::string& text);

std::string Md5Hex(const uint8_t* data, size_t size);

// Human-readable difference of two frame lists (first mismatch), or "".
std::string Diff(const std::vector<FrameSum>& expected, const std::vector<FrameSum>& actual);

}  // namespace qdtest
