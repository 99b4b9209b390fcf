// The plug-in's H.264 SPS parser: x264 outputs against the fields FFmpeg's
// trace_headers filter prints (size after cropping, VUI frame rate), and
// hand-built units for cropping, interlace, scaling lists, emulation
// prevention, early ends and corrupt counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parse/h264_sps.h"
#include "qortest/fixtures.h"
#include "qortest/env.h"
#include "sps_test_util.h"

namespace {

using qortest_sps::BitWriter;
using qortest_sps::Escape;
using qortest_sps::TraceSps;
using tidewire::H264SpsInfo;
using tidewire::ParseH264Sps;

// The first SPS NAL unit (from its header byte) of an Annex-B stream.
std::string FirstSps(const std::string& bytes) {
  // Scans for a three-byte start code followed by a header byte whose low five bits
  // (nal_unit_type) are 7; the `p + 3 < size` bound keeps that header byte in range.
  for (size_t p = 0; p + 3 < bytes.size(); ++p) {
    if (bytes[p] != 0 || bytes[p + 1] != 0 || bytes[p + 2] != 1 || (bytes[p + 3] & 0x1F) != 7) continue;
    // The unit runs to the next three-byte start code, or to the end of the stream when it is the
    // last unit.
    size_t end = bytes.find(std::string("\0\0\1", 3), p + 3);
    if (end == std::string::npos) end = bytes.size();
    while (end > p + 3 && bytes[end - 1] == 0) --end;
    // Trailing zeros are trimmed first because a four-byte start code leaves its leading 00 at the
    // end of the previous unit; the result starts at the header byte, and an empty string means no
    // SPS was found.
    return bytes.substr(p + 3, end - p - 3);
  }
  return "";
}

// `name` is used both as the fixture file name and as the test name; `size` ("WxH") feeds testsrc2
// and the final size check; `args` are appended to the libx264 command.
struct EncoderCase {
  const char* name;
  const char* size;
  const char* rate;
  std::vector<std::string> args;
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }

class TidewireSpsEncoders : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(TidewireSpsEncoders, MatchesTraceHeaders) {
  const EncoderCase& c = GetParam();
  // Encodes a single frame of lavfi's testsrc2, so the file holds one SPS.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   std::string("testsrc2=size=") + c.size + ":rate=" + c.rate + ":duration=0.2",
                                   "-frames:v", "1", "-c:v", "libx264"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string path = qortest::MediaFixture(std::string("tw_sps264_") + c.name + ".h264", args);
  std::string sps = FirstSps(qortest::ReadFile(path));
  ASSERT_FALSE(sps.empty());
  auto t = TraceSps(path);
  ASSERT_TRUE(t.count("pic_width_in_mbs_minus1"));

  H264SpsInfo info;
  // A sentinel that the parser must leave in place when the stream carries no timing info.
  info.fps = 12345;
  ASSERT_EQ(ParseH264Sps(reinterpret_cast<const uint8_t*>(sps.data()), static_cast<int>(sps.size()), &info), 1);
  // Profiles without the chroma block have no chroma_format_idc in the trace, so 4:2:0 (1) is
  // assumed.
  long long chroma = t.count("chroma_format_idc") ? t["chroma_format_idc"] : 1;
  long long frameMbsOnly = t["frame_mbs_only_flag"];
  // Crop units: 1 across for monochrome or 4:4:4, otherwise 2; down, 2 for 4:2:0, doubled for
  // field coding. For Hd1080, 68 map units give 1088 rows, and a bottom crop of 4 removes 4 × 2 =
  // 8 rows, leaving 1080.
  long long cropX = chroma == 0 || chroma == 3 ? 1 : 2;
  long long cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
  long long width = (t["pic_width_in_mbs_minus1"] + 1) * 16 -
                    cropX * (t["frame_crop_left_offset"] + t["frame_crop_right_offset"]);
  long long height = (t["pic_height_in_map_units_minus1"] + 1) * 16 * (2 - frameMbsOnly) -
                     cropY * (t["frame_crop_top_offset"] + t["frame_crop_bottom_offset"]);
  EXPECT_EQ(info.width, width);
  EXPECT_EQ(info.height, height);
  EXPECT_EQ(info.profile, t["profile_idc"]);
  EXPECT_EQ(info.level, t["level_idc"]);
  if (t["timing_info_present_flag"]) {
    // The ratio is computed in float and truncated, and halved when the rate is fixed: 60000/1001
    // gives 59.94, truncated to 59, then halved to 29.
    auto fps = static_cast<uint32_t>(static_cast<float>(t["time_scale"]) / static_cast<float>(t["num_units_in_tick"]));
    EXPECT_EQ(info.fps, t["fixed_frame_rate_flag"] ? fps / 2 : fps);
  } else {
    EXPECT_EQ(info.fps, 12345u);
  }
  // The size the encoder was asked for, as an independent check of the crop.
  EXPECT_EQ(std::to_string(info.width) + "x" + std::to_string(info.height), c.size);
}

// Each case exercises one feature. For example, High444 at 322x242 is coded as 336x256 and cropped
// by 14 in each direction, because the crop units are 1 for 4:4:4.
const EncoderCase kEncoders[] = {
    {"Hd1080", "1920x1080", "25", {"-preset", "ultrafast"}},  // coded 1920 x 1088
    {"Camera3648", "3648x2280", "30", {"-preset", "ultrafast"}},
    {"Odd1002x566", "1002x566", "30000/1001", {}},
    {"Film", "320x240", "24000/1001", {}},
    {"Interlaced", "320x240", "25", {"-flags", "+ildct+ilme"}},
    {"Baseline", "320x240", "25", {"-profile:v", "baseline"}},
    {"High422", "320x240", "25", {"-pix_fmt", "yuv422p"}},
    {"High444", "322x242", "50", {"-pix_fmt", "yuv444p"}},
    {"High10", "320x240", "25", {"-pix_fmt", "yuv420p10le"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, TidewireSpsEncoders, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

// Hand-built SPS units.
struct Sps {
  // The defaults describe a 1920x1088 coded picture, (119 + 1) × 16 by (67 + 1) × 16, with a
  // 4-unit bottom crop down to 1080, and a timing of 60000/1001 with a fixed rate.
  uint32_t profile = 100;
  uint32_t level = 51;
  uint32_t spsId = 0;
  uint32_t chroma = 1;
  bool scaling = false;
  uint32_t pocType = 0;
  uint32_t pocCycle = 2;
  uint32_t widthMbsMinus1 = 119;
  uint32_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  // Crop values are in crop units, not pixels.
  uint32_t cropBottom = 4;
  uint32_t cropRight = 0;
  bool vui = true;
  bool timing = true;
  uint32_t unitsInTick = 1001;
  uint32_t timeScale = 60000;
  bool fixedRate = true;
};

// Writes RBSP without emulation prevention; callers pass the result through Escape when the bytes
// could contain start-code patterns.
std::vector<uint8_t> Build(const Sps& s) {
  BitWriter w;
  w.Put(0x67, 8);
  w.Put(s.profile, 8);
  w.Put(0, 8);
  w.Put(s.level, 8);
  w.UE(s.spsId);
  // Only these two profile values make the builder write chroma_format_idc, bit depths, the bypass
  // flag and scaling lists.
  if (s.profile == 100 || s.profile == 244) {
    w.UE(s.chroma);
    if (s.chroma == 3) w.Put(0, 1);
    w.UE(0);
    w.UE(0);
    w.Put(0, 1);
    w.Put(s.scaling ? 1 : 0, 1);
    if (s.scaling) {
      // Twelve scaling lists for 4:4:4, eight otherwise; only lists 1 and 7 are sent.
      for (int i = 0; i < (s.chroma == 3 ? 12 : 8); ++i) {
        bool present = i == 1 || i == 7;
        w.Put(present ? 1 : 0, 1);
        if (!present) continue;
        // Deltas that reach next scale 0 on the fifth value: reading stops there.
        const int32_t deltas[] = {4, -3, 9, 2, -20};
        // The next scale starts at 8 and runs 12, 9, 18, 20, 0.
        for (int32_t d : deltas) w.SE(d);
      }
    }
  }
  w.UE(0);
  w.UE(s.pocType);
  if (s.pocType == 0) w.UE(2);
  // POC type 1 writes at most 255 cycle offsets whatever the count says, so a corrupt count yields
  // a short unit.
  if (s.pocType == 1) {
    w.Put(0, 1);
    w.SE(-3);
    w.SE(4);
    w.UE(s.pocCycle);
    for (uint32_t i = 0; i < s.pocCycle && i < 255; ++i) w.SE(1);
  }
  w.UE(4);
  w.Put(0, 1);
  w.UE(s.widthMbsMinus1);
  w.UE(s.heightMapUnitsMinus1);
  w.Put(s.frameMbsOnly ? 1 : 0, 1);
  if (!s.frameMbsOnly) w.Put(1, 1);
  w.Put(1, 1);
  bool crop = s.cropBottom || s.cropRight;
  w.Put(crop ? 1 : 0, 1);
  // Offsets are written in the order left, right, top, bottom; only right and bottom are ever
  // nonzero.
  if (crop) {
    w.UE(0);
    w.UE(s.cropRight);
    w.UE(0);
    w.UE(s.cropBottom);
  }
  w.Put(s.vui ? 1 : 0, 1);
  // VUI fields before the timing info: a 1:1 extended SAR, overscan info, a video signal type with
  // colour description, and chroma location.
  if (s.vui) {
    w.Put(1, 1);
    w.Put(255, 8);  // Extended_SAR
    w.Put(1, 16);
    w.Put(1, 16);
    w.Put(1, 1);  // overscan info
    w.Put(0, 1);
    w.Put(1, 1);  // video signal type with colour description
    w.Put(5, 3);
    w.Put(0, 1);
    w.Put(1, 1);
    w.Put(0x010101, 24);
    w.Put(1, 1);  // chroma location
    w.UE(1);
    w.UE(1);
    w.Put(s.timing ? 1 : 0, 1);
    if (s.timing) {
      w.Put(s.unitsInTick, 32);
      w.Put(s.timeScale, 32);
      w.Put(s.fixedRate ? 1 : 0, 1);
    }
  }
  w.Put(1, 1);
  return w.bytes;
}

struct BuiltCase {
  const char* name;
  void (*edit)(Sps&);
  uint32_t width, height, fps;
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class TidewireSpsBuilt : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(TidewireSpsBuilt, Parses) {
  const BuiltCase& c = GetParam();
  Sps s;
  // The edit is applied to the default unit before building, so each case differs from 1920x1080
  // at 29 fps only where it says.
  c.edit(s);
  std::vector<uint8_t> bytes = Escape(Build(s));
  H264SpsInfo info;
  // The fps sentinel: cases that never reach timing info expect 777 back.
  info.fps = 777;
  ASSERT_EQ(ParseH264Sps(bytes.data(), static_cast<int>(bytes.size()), &info), 1);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.fps, c.fps);
  EXPECT_EQ(info.profile, s.profile);
  EXPECT_EQ(info.level, 51u);
}

// Worked sizes: Interlaced gives 34 × 16 × 2 = 1088 rows, minus 2 × 4 = 1080; Chroma422 crops 4 ×
// 2 columns (1912) and 8 × 1 rows; Chroma444 crops 4 × 1 columns (1916); TinyTick's float quotient
// exceeds 32 bits and is expected to clamp to 0xFFFFFFFF.
const BuiltCase kBuilt[] = {
    {"Crop1080", [](Sps&) {}, 1920, 1080, 29},
    {"FreeRate", [](Sps& s) { s.fixedRate = false; }, 1920, 1080, 59},
    {"Camera3648NoCrop", [](Sps& s) { s.widthMbsMinus1 = 227; s.heightMapUnitsMinus1 = 142; s.cropBottom = 0; },
     3648, 2288, 29},
    {"Camera3648Crop", [](Sps& s) { s.widthMbsMinus1 = 227; s.heightMapUnitsMinus1 = 142; }, 3648, 2280, 29},
    // Field coding: map units count field rows, and the vertical crop unit is 4.
    {"Interlaced", [](Sps& s) { s.frameMbsOnly = false; s.heightMapUnitsMinus1 = 33; s.cropBottom = 2; }, 1920, 1080,
     29},
    {"Chroma422Crop", [](Sps& s) { s.chroma = 2; s.cropBottom = 8; s.cropRight = 4; }, 1912, 1080, 29},
    {"Chroma444Crop", [](Sps& s) { s.chroma = 3; s.cropBottom = 8; s.cropRight = 4; }, 1916, 1080, 29},
    {"ScalingLists", [](Sps& s) { s.scaling = true; }, 1920, 1080, 29},
    {"ScalingLists444", [](Sps& s) { s.scaling = true; s.chroma = 3; s.cropBottom = 8; }, 1920, 1080, 29},
    {"Main", [](Sps& s) { s.profile = 77; }, 1920, 1080, 29},
    {"PocType1", [](Sps& s) { s.pocType = 1; }, 1920, 1080, 29},
    {"PocType2", [](Sps& s) { s.pocType = 2; }, 1920, 1080, 29},
    {"NoVuiKeepsFps", [](Sps& s) { s.vui = false; }, 1920, 1080, 777},
    {"NoTimingKeepsFps", [](Sps& s) { s.timing = false; }, 1920, 1080, 777},
    {"ZeroTickKeepsFps", [](Sps& s) { s.unitsInTick = 0; }, 1920, 1080, 777},
    {"TinyTickSaturates", [](Sps& s) { s.unitsInTick = 1; s.timeScale = 0xFFFFFFFFu; s.fixedRate = false; }, 1920,
     1080, 0xFFFFFFFFu},
};
INSTANTIATE_TEST_SUITE_P(Cases, TidewireSpsBuilt, ::testing::ValuesIn(kBuilt),
                         [](const ::testing::TestParamInfo<BuiltCase>& info) { return info.param.name; });

TEST(TidewireSps, RefusalsLeaveTheRecord) {
  H264SpsInfo info;
  info.width = 11;
  info.height = 22;
  // Header byte 0x68 has nal_unit_type 8, a PPS, so it is refused.
  const uint8_t pps[] = {0x68, 0xCE, 0x0D, 0x88};
  EXPECT_EQ(ParseH264Sps(pps, sizeof pps, &info), 0);
  // A null source, a zero or negative length, and a null record are each refused with 0, and the
  // record keeps its values.
  EXPECT_EQ(ParseH264Sps(nullptr, 4, &info), 0);
  EXPECT_EQ(ParseH264Sps(pps, 0, &info), 0);
  EXPECT_EQ(ParseH264Sps(pps, -5, &info), 0);
  EXPECT_EQ(ParseH264Sps(pps, sizeof pps, nullptr), 0);
  EXPECT_EQ(info.width, 11u);
  EXPECT_EQ(info.height, 22u);
}

TEST(TidewireSps, EarlyEndReadsZeros) {
  // Cut inside the VUI: the size is complete, fps is not reached.
  std::vector<uint8_t> whole = Build(Sps());
  H264SpsInfo full;
  ASSERT_EQ(ParseH264Sps(whole.data(), static_cast<int>(whole.size()), &full), 1);
  H264SpsInfo cut;
  cut.fps = 5;
  ASSERT_EQ(ParseH264Sps(whole.data(), static_cast<int>(whole.size()) - 6, &cut), 1);
  EXPECT_EQ(cut.width, 1920u);
  EXPECT_EQ(cut.height, 1080u);
  // Cut right after level_idc: every later field reads 0: one macroblock,
  // frame_mbs_only_flag 0 (two field rows), no crop.
  H264SpsInfo header;
  // Four bytes cover only the header, profile, constraint and level bytes; everything after them
  // reads as zeros.
  ASSERT_EQ(ParseH264Sps(whole.data(), 4, &header), 1);
  EXPECT_EQ(header.profile, 100u);
  EXPECT_EQ(header.width, 16u);
  EXPECT_EQ(header.height, 32u);
}

TEST(TidewireSps, EmulationPreventionOnAPrivateCopy) {
  // Constraint byte 00, level 00 and an seq_parameter_set_id whose code
  // starts 00 03 make the payload 00 00 00 03, carried as 00 00 03 00 03:
  // only the first 03 may go, or every later field shifts by a byte.
  Sps s;
  s.level = 0;
  // 24575 + 1 = 0x6000 needs 15 bits, so its code is 14 zeros and then 11 followed by zeros; the
  // byte after the level is 00 and the next is 03.
  s.spsId = 16383 + 8192;
  std::vector<uint8_t> rbsp = Build(s);
  std::vector<uint8_t> escaped = Escape(rbsp);
  const std::vector<uint8_t> literal = {0x00, 0x00, 0x03, 0x00, 0x03};
  ASSERT_NE(std::search(escaped.begin(), escaped.end(), literal.begin(), literal.end()), escaped.end());
  // Kept to show that the parser strips emulation bytes in its own buffer, not in the caller's.
  std::vector<uint8_t> copy = escaped;
  H264SpsInfo info;
  ASSERT_EQ(ParseH264Sps(escaped.data(), static_cast<int>(escaped.size()), &info), 1);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(info.fps, 29u);
  EXPECT_EQ(escaped, copy);  // the caller's bytes keep their 03
}

TEST(TidewireSps, CorruptPocCycleIsCapped) {
  // num_ref_frames_in_pic_order_cnt_cycle of 2^32 - 2 in a short unit: the
  // parse ends at once instead of reading billions of values.
  Sps s;
  s.pocType = 1;
  // The count 0xFFFFFFFE is written, but Build emits only 255 offsets after it.
  s.pocCycle = 0xFFFFFFFEu;
  std::vector<uint8_t> bytes = Escape(Build(s));
  H264SpsInfo info;
  // The parse still succeeds and reaches the picture size, so the cap does not cost the width and
  // height.
  EXPECT_EQ(ParseH264Sps(bytes.data(), static_cast<int>(bytes.size()), &info), 1);
  // The unit carries 255 values, as many as the parser reads.
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
}

}  // namespace
