// The HEVC SPS reader: the bit reader (shared with the H.264 SPS parsers) and
// its emulation-prevention rule, the SPS search in Annex-B data, hand-built
// SPS edge cases (the conformance window in each chroma format among them),
// and a table of x265 outputs compared with the values FFmpeg's
// trace_headers filter prints and the picture size ffprobe reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ffmpeg_input.h"
#include "common/hevc_sps.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "sps_test_util.h"

namespace {

using qortest_sps::BitWriter;
using qortest_sps::TraceSps;

TEST(HevcSpsBitReader, EmulationPreventionAndEnd) {
  const uint8_t bytes[] = {0x00, 0x00, 0x03, 0x01, 0xAB};
  NalBitReader reader(bytes, sizeof bytes);
  EXPECT_EQ(reader.ReadByte(), 0x00);
  EXPECT_EQ(reader.ReadByte(), 0x00);
  EXPECT_EQ(reader.ReadByte(), 0x01);  // the 03 was dropped
  EXPECT_EQ(reader.ReadBits(8), 0xABu);
  EXPECT_FALSE(reader.overrun);
  EXPECT_EQ(reader.ReadBit(), 0u);  // past the end: zeros, flagged
  EXPECT_TRUE(reader.overrun);

  // Three zeros before 03: the 03 stays.
  const uint8_t three[] = {0x00, 0x00, 0x00, 0x03};
  NalBitReader r3(three, sizeof three);
  EXPECT_EQ(r3.ReadBits(32), 0x00000003u);
}

TEST(HevcSpsBitReader, ExpGolombIsBounded) {
  BitWriter w;
  const uint32_t values[] = {0, 1, 2, 3, 1000, 0xFFFFFFFEu};
  for (uint32_t v : values) w.UE(v);
  NalBitReader reader(w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
  for (uint32_t v : values) EXPECT_EQ(reader.ReadUE(), v);
  EXPECT_FALSE(reader.overrun);
  const uint8_t zeros[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  NalBitReader tooLong(zeros, sizeof zeros);
  EXPECT_EQ(tooLong.ReadUE(), 0u);
  EXPECT_TRUE(tooLong.overrun);
}

TEST(NalBitReader, RbspAsGivenPositionAndSeek) {
  // Over an RBSP nothing is dropped, and the position counts the bits read.
  const uint8_t bytes[] = {0x00, 0x00, 0x03, 0x01, 0xAB};
  NalBitReader reader(bytes, sizeof bytes, false);
  EXPECT_EQ(reader.ReadBits(24), 0x000003u);
  EXPECT_EQ(reader.ReadBits(4), 0x0u);
  EXPECT_EQ(reader.BitPosition(), 28u);
  EXPECT_EQ(reader.BitsLeft(), 12u);
  reader.SeekToBit(36);
  EXPECT_EQ(reader.ReadBits(4), 0xBu);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.overrun);
  EXPECT_EQ(reader.ReadBits(3), 0u);  // past the end: zeros, flagged, the position stays
  EXPECT_TRUE(reader.overrun);
  EXPECT_EQ(reader.BitPosition(), 40u);
  reader.SeekToBit(1000);
  EXPECT_TRUE(reader.AtEnd());

  BitWriter w;
  const int32_t values[] = {0, 1, -1, 2, -2, 1000, -1000};
  for (int32_t v : values) w.SE(v);
  NalBitReader signedCodes(w.bytes.data(), static_cast<int32_t>(w.bytes.size()), false);
  for (int32_t v : values) EXPECT_EQ(signedCodes.ReadSE(), v);
}

TEST(NalBitReader, RemoveEmulationPreventionOnACopy) {
  struct Case {
    std::vector<uint8_t> unit, rbsp;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      // The count of zeros starts again after a dropped byte.
      {{0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
      // Three zeros before 03: kept.
      {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00}},
      {{0x03, 0x00, 0x03}, {0x03, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> copy = c.unit;
    EXPECT_EQ(RemoveEmulationPrevention(c.unit.data(), static_cast<int32_t>(c.unit.size())), c.rbsp);
    EXPECT_EQ(c.unit, copy);
  }
  EXPECT_TRUE(RemoveEmulationPrevention(nullptr, 4).empty());
}

struct SpsFields {
  uint32_t maxSubLayersMinus1 = 0;
  uint32_t spsId = 0;
  uint32_t chroma = 1;
  bool separatePlanes = false;
  uint32_t width = 1920;
  uint32_t height = 1088;
  bool window = true;
  uint32_t windowOffsets[4] = {0, 0, 0, 4};  // left, right, top, bottom in chroma units
  uint32_t lumaDepth = 0;
  uint32_t chromaDepth = 0;
  // The picture size the reader must give.
  uint32_t pictureWidth = 1920;
  uint32_t pictureHeight = 1080;
};

std::vector<uint8_t> BuildSps(const SpsFields& f) {
  BitWriter w;
  w.Put(0x4201, 16);  // NAL header: type 33
  w.Put(0, 4);
  w.Put(f.maxSubLayersMinus1, 3);
  w.Put(1, 1);
  w.Put(0, 2);
  w.Put(0, 1);
  w.Put(1, 5);  // Main
  w.Put(0x60000000, 32);
  w.Put(0x9, 4);
  w.Put(0, 32);
  w.Put(0, 12);
  w.Put(120, 8);  // level 4
  for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) w.Put(0x1, 2);  // level present only
  if (f.maxSubLayersMinus1 > 0)
    for (uint32_t i = f.maxSubLayersMinus1; i < 8; ++i) w.Put(0, 2);
  for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) w.Put(93, 8);
  w.UE(f.spsId);
  w.UE(f.chroma);
  if (f.chroma == 3) w.Put(f.separatePlanes ? 1 : 0, 1);
  w.UE(f.width);
  w.UE(f.height);
  w.Put(f.window ? 1 : 0, 1);
  if (f.window) {
    for (uint32_t offset : f.windowOffsets) w.UE(offset);
  }
  w.UE(f.lumaDepth);
  w.UE(f.chromaDepth);
  w.Put(0xFFFFFFFF, 32);  // the rest of an SPS
  return w.bytes;
}

struct BuiltCase {
  const char* name;
  SpsFields fields;
  bool ok;
};

class HevcSpsBuilt : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(HevcSpsBuilt, ParsesOrRefuses) {
  const BuiltCase& c = GetParam();
  std::vector<uint8_t> sps = BuildSps(c.fields);
  HEVC_SpsInfo info;
  info.width = 7;
  info.height = 7;
  EXPECT_EQ(ParseHEVC_Sps(sps.data(), static_cast<int>(sps.size()), &info), c.ok);
  if (c.ok) {
    EXPECT_EQ(info.width, c.fields.pictureWidth);
    EXPECT_EQ(info.height, c.fields.pictureHeight);
    EXPECT_EQ(info.coded_width, c.fields.width);
    EXPECT_EQ(info.coded_height, c.fields.height);
    EXPECT_EQ(info.profile_idc, 1u);
    EXPECT_EQ(info.level_idc, 120u);
    int w = 0, h = 0;
    EXPECT_TRUE(GetHEVC_SpsSize(sps.data(), static_cast<int>(sps.size()), &w, &h));
    EXPECT_EQ(w, static_cast<int>(c.fields.pictureWidth));
    EXPECT_EQ(h, static_cast<int>(c.fields.pictureHeight));
  }
}

BuiltCase Built(const char* name, bool ok, void (*edit)(SpsFields&)) {
  SpsFields f;
  edit(f);
  return {name, f, ok};
}

// A 1920 x 1088 SPS of chroma format `chroma` whose conformance window
// (left, right, top, bottom, in chroma units) must leave the picture given.
BuiltCase Windowed(const char* name, uint32_t chroma, bool separatePlanes, std::array<uint32_t, 4> window,
                   uint32_t pictureWidth, uint32_t pictureHeight) {
  SpsFields f;
  f.chroma = chroma;
  f.separatePlanes = separatePlanes;
  std::copy(window.begin(), window.end(), f.windowOffsets);
  f.pictureWidth = pictureWidth;
  f.pictureHeight = pictureHeight;
  return {name, f, true};
}

const BuiltCase kBuilt[] = {
    // 1920 x 1080 coded as 1920 x 1088, the window's 4 chroma rows cut.
    Built("PictureSizeInsideWindow", true, [](SpsFields&) {}),
    Built("NoWindow", true, [](SpsFields& f) {
      f.window = false;
      f.pictureHeight = 1088;
    }),
    // The camera's sub-stream: 3648 x 2280 coded in blocks of 16.
    Built("Camera3648x2280", true, [](SpsFields& f) {
      f.width = f.pictureWidth = 3648;
      f.height = 2288;
      f.pictureHeight = 2280;
    }),
    Windowed("WindowOnEverySide420", 1, false, {1, 2, 3, 4}, 1920 - 6, 1088 - 14),
    // 4:2:2 halves the width only; 4:4:4, separate planes and monochrome
    // count in luma samples.
    Windowed("WindowIn422", 2, false, {1, 1, 2, 2}, 1920 - 4, 1088 - 4),
    Windowed("WindowIn444", 3, false, {1, 1, 2, 2}, 1920 - 2, 1088 - 4),
    Windowed("WindowWithSeparatePlanes", 3, true, {0, 3, 0, 8}, 1920 - 3, 1088 - 8),
    Windowed("WindowInMonochrome", 0, false, {0, 0, 0, 8}, 1920, 1080),
    // A window that leaves no picture is ignored whole, as FFmpeg ignores it.
    Windowed("WindowAsLargeAsThePicture", 1, false, {0, 0, 272, 272}, 1920, 1088),
    Windowed("HugeWindowOffsets", 1, false, {0xFFFFFFF0u, 0xFFFFFFF0u, 0, 4}, 1920, 1088),
    Built("TwoSubLayers", true, [](SpsFields& f) { f.maxSubLayersMinus1 = 1; }),
    Built("SixSubLayersMinus1", true, [](SpsFields& f) { f.maxSubLayersMinus1 = 6; }),
    Built("SevenSubLayersMinus1", false, [](SpsFields& f) { f.maxSubLayersMinus1 = 7; }),
    Built("SpsId5", true, [](SpsFields& f) { f.spsId = 5; }),
    Built("SpsId16", false, [](SpsFields& f) { f.spsId = 16; }),
    Built("Chroma444", true, [](SpsFields& f) {
      f.chroma = 3;
      f.pictureHeight = 1084;
    }),
    Built("Chroma4", false, [](SpsFields& f) { f.chroma = 4; }),
    Built("DifferentBitDepths", false, [](SpsFields& f) { f.lumaDepth = 2; }),
    Built("TenBit", true, [](SpsFields& f) { f.lumaDepth = f.chromaDepth = 2; }),
};
INSTANTIATE_TEST_SUITE_P(Cases, HevcSpsBuilt, ::testing::ValuesIn(kBuilt),
                         [](const ::testing::TestParamInfo<BuiltCase>& info) { return info.param.name; });

TEST(HevcSps, ShortAndTruncatedUnits) {
  std::vector<uint8_t> sps = BuildSps(SpsFields());
  HEVC_SpsInfo info;
  EXPECT_FALSE(ParseHEVC_Sps(sps.data(), 19, &info));
  EXPECT_FALSE(ParseHEVC_Sps(nullptr, 40, &info));
  // Cut inside the size fields: refused, not read past.
  EXPECT_FALSE(ParseHEVC_Sps(sps.data(), 20, &info));
}

TEST(HevcSps, FindInAnnexB) {
  std::vector<uint8_t> sps = BuildSps(SpsFields());
  const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
  std::vector<uint8_t> data = vps;
  data.insert(data.end(), {0, 0, 0, 1});
  data.insert(data.end(), sps.begin(), sps.end());
  data.insert(data.end(), pps.begin(), pps.end());
  int length = -1;
  const uint8_t* found = FindHEVC_Sps(data.data(), static_cast<int>(data.size()), &length);
  ASSERT_EQ(found, data.data() + vps.size() + 4);
  EXPECT_EQ(length, static_cast<int>(sps.size()));
  int w = 0, h = 0;
  EXPECT_TRUE(GetHEVC_SpsSize(found, length, &w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);

  // The SPS last: found, length 0.
  std::vector<uint8_t> last(data.begin(), data.end() - static_cast<long>(pps.size()));
  found = FindHEVC_Sps(last.data(), static_cast<int>(last.size()), &length);
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(length, 0);
  // 3-byte start codes are not recognised.
  std::vector<uint8_t> three = {0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0, 0, 1, 0x44, 0x01};
  EXPECT_EQ(FindHEVC_Sps(three.data(), static_cast<int>(three.size()), &length), nullptr);
  // Shorter than 6 bytes.
  const uint8_t tiny[5] = {0, 0, 0, 1, 0x42};
  length = 9;
  EXPECT_EQ(FindHEVC_Sps(tiny, 5, &length), nullptr);
  EXPECT_EQ(length, 0);
}

// What a reader takes for a stream FFmpeg gave no size: the picture size of
// an SPS that a further unit follows, within 1..kMaxPictureSide on a side.
TEST(HevcSps, PictureSizeForAReader) {
  auto annexB = [](const SpsFields& f, bool withPps) {
    std::vector<uint8_t> data = {0, 0, 0, 1};
    std::vector<uint8_t> sps = BuildSps(f);
    data.insert(data.end(), sps.begin(), sps.end());
    if (withPps) data.insert(data.end(), {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72});
    return data;
  };
  int w = 7, h = 7;
  std::vector<uint8_t> data = annexB(SpsFields(), true);
  ASSERT_TRUE(qor_common::HevcPictureSize(data.data(), static_cast<int>(data.size()), &w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);

  w = h = 7;
  data = annexB(SpsFields(), false);
  EXPECT_FALSE(qor_common::HevcPictureSize(data.data(), static_cast<int>(data.size()), &w, &h));
  SpsFields huge;
  huge.width = 20000;
  huge.window = false;
  data = annexB(huge, true);
  EXPECT_FALSE(qor_common::HevcPictureSize(data.data(), static_cast<int>(data.size()), &w, &h));
  EXPECT_FALSE(qor_common::HevcPictureSize(nullptr, 0, &w, &h));
  EXPECT_EQ(w, 7);  // untouched by every refusal
  EXPECT_EQ(h, 7);
}

struct EncoderCase {
  const char* name;
  const char* size;
  const char* pixelFormat;
  const char* params;
};

class HevcSpsEncoders : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(HevcSpsEncoders, MatchesTraceHeaders) {
  const EncoderCase& c = GetParam();
  std::string path = qortest::MediaFixture(
      std::string("hevc_sps_") + c.name + ".hevc",
      {"-f", "lavfi", "-i", std::string("testsrc2=size=") + c.size + ":rate=25:duration=0.08", "-frames:v", "1",
       "-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", c.pixelFormat, "-x265-params",
       std::string("log-level=none") + c.params});
  std::string bytes = qortest::ReadFile(path);
  ASSERT_FALSE(bytes.empty());
  auto trace = TraceSps(path);
  ASSERT_TRUE(trace.count("pic_width_in_luma_samples"));
  int length = 0;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* sps = FindHEVC_Sps(data, static_cast<int>(bytes.size()), &length);
  ASSERT_NE(sps, nullptr);
  ASSERT_GT(length, 0);
  HEVC_SpsInfo info;
  ASSERT_TRUE(ParseHEVC_Sps(sps, length, &info));
  EXPECT_EQ(info.coded_width, trace["pic_width_in_luma_samples"]);
  EXPECT_EQ(info.coded_height, trace["pic_height_in_luma_samples"]);
  EXPECT_EQ(info.profile_idc, trace["general_profile_idc"]);
  EXPECT_EQ(info.level_idc, trace["general_level_idc"]);
  // ffprobe's picture size (what its decoder outputs) and coded size.
  qortest::RunResult probe = qortest::Run({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=width,height,coded_width,coded_height", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.out, std::to_string(info.width) + "," + std::to_string(info.height) + "," +
                           std::to_string(info.coded_width) + "," + std::to_string(info.coded_height) + "\n");
  EXPECT_EQ(std::to_string(info.width) + "x" + std::to_string(info.height), c.size);
}

const EncoderCase kEncoders[] = {
    {"Hd1080", "1920x1080", "yuv420p", ""},
    {"Odd330x250", "330x250", "yuv420p", ""},
    {"TwoTemporalLayers", "352x288", "yuv420p", ":temporal-layers=1"},
    {"Main10", "320x240", "yuv420p10le", ""},
    {"Yuv422TenBit", "330x250", "yuv422p10le", ""},
    {"Yuv444", "320x240", "yuv444p", ""},
    // Coded in blocks of 16, as the camera codes: 2288 rows, 2280 shown.
    {"Camera3648x2280", "3648x2280", "yuv420p", ":min-cu-size=16"},
    {"Odd1002x566In16Blocks", "1002x566", "yuv420p", ":min-cu-size=16"},
};
INSTANTIATE_TEST_SUITE_P(Cases, HevcSpsEncoders, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

}  // namespace
