// Pictures for the texture tests, made by the ffmpeg command line: the raw
// planes a decoder hands the renderers, and ffmpeg's own conversion of the
// same planes to RGBA or BGRA (-sws_flags bilinear), the reference every
// renderer is held to. Also the still clips that play one such picture
// losslessly, for the tests that go through the whole player.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace texture_test {

struct PictureCase {
  const char* name;  // test-name part
  int width;
  int height;
  bool mono;         // a grey picture (every chroma sample 128)
  int frameFormat;   // QorFrameFormat: 0 planar, 3 NV12
};

inline void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

// 320x180 and 322x182 colour (322: rows whose width is no multiple of 8 or
// 16, chroma planes of odd width), 321x181 grey (odd sizes; 4:2:0 colour
// cannot have them), each as planar YUV and as NV12.
const std::vector<PictureCase>& PictureCases();

// Pictures tall enough to be converted and uploaded in several bands:
// 1282x722 colour and 1281x721 grey (heights no multiple of the band, odd
// sizes), 1280x720 (a height that is), each as planar YUV and as NV12.
const std::vector<PictureCase>& BandCases();

// The case of that name among PictureCases and BandCases (a test failure
// and the first case when there is none).
const PictureCase& CaseNamed(const std::string& name);

// The picture in the decoders' frame layout (rows packed at the width, the
// chroma planes (width/2) x (height/2)).
std::vector<uint8_t> FramePlanes(const PictureCase& c);
// ffmpeg's conversion of the same planes: width x height x 4 bytes, RGBA
// (bgra false) or BGRA.
// `colour`: the YUV's matrix and range as ffmpeg's scale filter names them
// ("bt709_pc": BT.709, full range; default BT.601, limited).
std::vector<uint8_t> Reference(const PictureCase& c, bool bgra, const std::string& colour = "");

// A 3 s H.264 clip (25 fps) whose every frame decodes to the case's picture
// exactly (lossless), and ffmpeg's RGBA or BGRA conversion of its first frame.
std::string StillClip(const PictureCase& c);
std::vector<uint8_t> StillClipReference(const PictureCase& c, bool bgra);

// Empty when every channel of the width x height picture `actual` (rows
// `actualStride` bytes apart, `order` "rgba" or "bgra" as in the reference)
// is within `tolerance` of `expected` (tight rows); else where the first
// difference is and how many pixels differ.
std::string ComparePixels(const uint8_t* actual, size_t actualStride, const std::vector<uint8_t>& expected,
                          int width, int height, int tolerance = 2);

}  // namespace texture_test
