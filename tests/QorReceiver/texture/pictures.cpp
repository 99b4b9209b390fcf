#include "pictures.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "qortest/env.h"
#include "qortest/fixtures.h"

namespace texture_test {
namespace {

std::string Size(const PictureCase& c) { return std::to_string(c.width) + "x" + std::to_string(c.height); }

const char* RawFormat(const PictureCase& c) { return c.frameFormat == 3 ? "nv12" : "yuv420p"; }

// A frame of testsrc2 (colour) or of testsrc made grey, as ffmpeg lays the
// raw format out (chroma rounded up).
std::string RawPicture(const PictureCase& c) {
  std::string source = std::string(c.mono ? "testsrc" : "testsrc2") + "=size=" + Size(c) + ":rate=25";
  std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-frames:v", "1"};
  if (c.mono) args.insert(args.end(), {"-vf", "format=gray"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", RawFormat(c)});
  return qortest::MediaFixture(std::string("tex_") + c.name + "." + RawFormat(c), args);
}

}  // namespace

const std::vector<PictureCase>& PictureCases() {
  static const std::vector<PictureCase> cases = {
      {"Planar320x180", 320, 180, false, 0}, {"Planar322x182", 322, 182, false, 0},
      {"PlanarMono321x181", 321, 181, true, 0}, {"Nv12_320x180", 320, 180, false, 3},
      {"Nv12_322x182", 322, 182, false, 3}, {"Nv12Mono321x181", 321, 181, true, 3},
  };
  return cases;
}

const std::vector<PictureCase>& BandCases() {
  static const std::vector<PictureCase> cases = {
      {"Planar1282x722", 1282, 722, false, 0},  {"Planar1280x720", 1280, 720, false, 0},
      {"PlanarMono1281x721", 1281, 721, true, 0}, {"Nv12_1282x722", 1282, 722, false, 3},
      {"Nv12_1280x720", 1280, 720, false, 3},   {"Nv12Mono1281x721", 1281, 721, true, 3},
  };
  return cases;
}

const PictureCase& CaseNamed(const std::string& name) {
  for (const auto* cases : {&PictureCases(), &BandCases()})
    for (const PictureCase& c : *cases)
      if (name == c.name) return c;
  ADD_FAILURE() << "no picture " << name;
  return PictureCases()[0];
}

std::vector<uint8_t> FramePlanes(const PictureCase& c) {
  std::string raw = qortest::ReadFile(RawPicture(c));
  const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
  // ffmpeg's chroma: rounded up; the frames': rounded down.
  const size_t rawCw = (w + 1) / 2, rawCh = (h + 1) / 2, cw = w / 2, ch = h / 2;
  std::vector<uint8_t> frame(w * h * 3 / 2, 0);
  if (raw.size() < w * h) return {};
  std::memcpy(frame.data(), raw.data(), w * h);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(raw.data()) + w * h;
  uint8_t* dst = frame.data() + w * h;
  if (c.frameFormat == 3) {
    for (size_t y = 0; y < ch; ++y) std::memcpy(dst + y * w, src + y * rawCw * 2, w);
  } else {
    for (size_t plane = 0; plane < 2; ++plane)
      for (size_t y = 0; y < ch; ++y)
        std::memcpy(dst + plane * cw * ch + y * cw, src + plane * rawCw * rawCh + y * rawCw, cw);
  }
  return frame;
}

std::vector<uint8_t> Reference(const PictureCase& c, bool bgra, const std::string& colour) {
  std::string name = std::string("tex_") + c.name + (colour.empty() ? "" : "_" + colour) + (bgra ? ".bgra" : ".rgba");
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", RawFormat(c), "-s", Size(c), "-i", RawPicture(c),
                                   "-sws_flags", "bilinear"};
  if (!colour.empty()) {
    // "bt709_pc": the scale filter reads the planes with that matrix and range.
    const std::string matrix = colour.substr(0, colour.find('_'));
    const std::string range = colour.substr(colour.find('_') + 1);
    args.insert(args.end(), {"-vf", "scale=in_color_matrix=" + matrix + ":in_range=" + range + ":out_range=pc"});
  }
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", bgra ? "bgra" : "rgba"});
  std::string path = qortest::MediaFixture(name, args);
  std::string bytes = qortest::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string StillClip(const PictureCase& c) {
  std::string source = std::string(c.mono ? "testsrc" : "testsrc2") + "=size=" + Size(c) + ":rate=25";
  std::string filter = std::string(c.mono ? "format=gray," : "") + "trim=end_frame=1,loop=loop=74:size=1:start=0";
  std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-vf", filter, "-c:v", "libx264", "-qp", "0",
                                   "-g", "25", "-pix_fmt", c.mono ? "gray" : "yuv420p"};
  // Grey marked as limited range: the decoder then hands out planar YUV that
  // the renderers and ffmpeg read alike.
  if (c.mono) args.insert(args.end(), {"-color_range", "tv"});
  return qortest::MediaFixture(std::string("tex_still_") + c.name + ".mp4", args);
}

std::vector<uint8_t> StillClipReference(const PictureCase& c, bool bgra) {
  std::string path = qortest::MediaFixture(std::string("tex_still_") + c.name + (bgra ? ".bgra" : ".rgba"),
                                           {"-i", StillClip(c), "-frames:v", "1", "-sws_flags", "bilinear", "-f",
                                            "rawvideo", "-pix_fmt", bgra ? "bgra" : "rgba"});
  std::string bytes = qortest::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string ComparePixels(const uint8_t* actual, size_t actualStride, const std::vector<uint8_t>& expected,
                          int width, int height, int tolerance) {
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (expected.size() < rowBytes * static_cast<size_t>(height)) return "reference too short";
  long differing = 0;
  std::string first;
  for (int y = 0; y < height; ++y) {
    const uint8_t* a = actual + static_cast<size_t>(y) * actualStride;
    const uint8_t* e = expected.data() + static_cast<size_t>(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      bool same = true;
      for (int k = 0; k < 4; ++k) same = same && std::abs(a[x * 4 + k] - e[x * 4 + k]) <= tolerance;
      if (same) continue;
      if (differing++ == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "pixel (%d, %d): got %d %d %d %d, want %d %d %d %d", x, y, a[x * 4],
                      a[x * 4 + 1], a[x * 4 + 2], a[x * 4 + 3], e[x * 4], e[x * 4 + 1], e[x * 4 + 2], e[x * 4 + 3]);
        first = text;
      }
    }
  }
  if (differing == 0) return "";
  return first + "; " + std::to_string(differing) + " pixels differ";
}

}  // namespace texture_test
