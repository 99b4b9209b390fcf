// The player core's H.264 SPS parser: x264 outputs compared with the values
// FFmpeg's trace_headers filter prints, and hand-built units for the VUI
// timing, scaling lists, emulation prevention and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "reader/h264_sps.h"
#include "sps_test_util.h"

namespace {

using qortest_sps::BitWriter;
using qortest_sps::Escape;
using qortest_sps::TraceSps;

// NAL units of an Annex-B stream (without start codes).
std::vector<std::string> SplitNals(const std::string& bytes) {
  // Each 00 00 01 records the offset just past it; skipping two more bytes (plus the loop's own
  // step) resumes after the code. A four-byte start code 00 00 00 01 is matched on its last three
  // bytes, and its leading zero is left on the unit before it.
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= bytes.size(); ++p) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      starts.push_back(p + 3);
      p += 2;
    }
  }
  std::vector<std::string> nals;
  for (size_t i = 0; i < starts.size(); ++i) {
    // A unit ends three bytes before the next start, then loses its trailing zero bytes, which
    // takes off the extra zero of a four-byte start code. Example: 00 00 01 67 AA 00 00 00 01 68
    // gives starts {3, 9}; end 6 trims to 5, so the first unit is 67 AA.
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : bytes.size();
    while (end > starts[i] && bytes[end - 1] == 0) --end;
    nals.push_back(bytes.substr(starts[i], end - starts[i]));
  }
  return nals;
}

// The size and rate go into the testsrc2 filter string; args are appended after "-c:v libx264".
struct EncoderCase {
  const char* name;
  const char* size;
  const char* rate;
  std::vector<std::string> args;
};

class QorInputH264SpsEncoders : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(QorInputH264SpsEncoders, MatchesTraceHeaders) {
  const EncoderCase& c = GetParam();
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   std::string("testsrc2=size=") + c.size + ":rate=" + c.rate + ":duration=0.2",
                                   "-frames:v", "1", "-c:v", "libx264"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The fixture name carries the case name, so each case gets its own file.
  std::string path = qortest::MediaFixture(std::string("sps264_") + c.name + ".h264", args);
  std::string sps;
  for (const std::string& nal : SplitNals(qortest::ReadFile(path))) {
    // The low five bits of the header byte are nal_unit_type; 7 is a sequence parameter set, and
    // only the first one is used.
    if (!nal.empty() && (nal[0] & 0x1F) == 7) {
      sps = nal;
      break;
    }
  }
  ASSERT_FALSE(sps.empty());
  auto trace = TraceSps(path);
  ASSERT_TRUE(trace.count("pic_width_in_mbs_minus1"));
  // fps starts at 99 so a case expecting 0 shows that the parser wrote it.
  uint32_t width = 0, height = 0, fps = 99;
  ASSERT_EQ(ParseH264Sps(reinterpret_cast<const uint8_t*>(sps.data()), static_cast<uint32_t>(sps.size()), &width,
                         &height, &fps),
            1);
  // Sizes are whole macroblocks of 16 with no cropping, so 1920x1080 reads as 1920x1088. Without
  // frame_mbs_only a map unit is a field pair: 34 units give 34 * 16 * 2 = 1088.
  EXPECT_EQ(width, (trace["pic_width_in_mbs_minus1"] + 1) * 16);
  EXPECT_EQ(height, (trace["pic_height_in_map_units_minus1"] + 1) * 16 * (2 - trace["frame_mbs_only_flag"]));
  long long expectedFps = 0;
  // Integer division: 60000 / (2 * 1001) = 29, 48000 / 2002 = 23.
  if (trace["timing_info_present_flag"] && trace["num_units_in_tick"] > 0)
    expectedFps = trace["time_scale"] / (2 * trace["num_units_in_tick"]);
  EXPECT_EQ(fps, expectedFps);
}

const EncoderCase kEncoders[] = {
    {"Hd1080", "1920x1080", "25", {"-preset", "ultrafast"}},  // coded 1920 x 1088
    {"Ntsc", "320x240", "30000/1001", {}},                      // 29
    {"Film", "320x240", "24000/1001", {}},                      // 23
    {"Odd330x250", "330x250", "25", {}},
    {"Interlaced", "320x240", "25", {"-flags", "+ildct+ilme"}},
    {"Baseline", "320x240", "25", {"-profile:v", "baseline"}},
    {"High422", "320x240", "25", {"-pix_fmt", "yuv422p"}},
    {"High10", "320x240", "25", {"-pix_fmt", "yuv420p10le"}},
    {"High444", "320x240", "50", {"-pix_fmt", "yuv444p"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputH264SpsEncoders, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

// The defaults describe High profile 4:2:0 at 120 x 68 macroblocks (1920x1088) with timing 1001 /
// 60000, which parses as 29 fps.
struct Sps {
  uint32_t profile = 100;
  uint32_t chroma = 1;
  bool scaling = false;
  uint32_t widthMbsMinus1 = 119;
  uint32_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  bool vui = true;
  bool timing = true;
  uint32_t unitsInTick = 1001;
  uint32_t timeScale = 60000;
  uint32_t pocType = 0;
};

// Fields go out in the standard's SPS order: 0x67 is the header byte of type 7, then profile_idc,
// constraint flags, level 40 and seq_parameter_set_id 0. The result is unescaped; callers that
// need emulation prevention pass it through Escape.
std::vector<uint8_t> Build(const Sps& s) {
  BitWriter w;
  w.Put(0x67, 8);
  w.Put(s.profile, 8);
  w.Put(0, 8);
  w.Put(40, 8);
  w.UE(0);
  // Only these two profiles write the chroma, bit-depth and scaling fields; profile 77 skips
  // straight to frame numbering.
  if (s.profile == 100 || s.profile == 244) {
    w.UE(s.chroma);
    if (s.chroma == 3) w.Put(0, 1);
    w.UE(0);
    w.UE(0);
    w.Put(0, 1);
    w.Put(s.scaling ? 1 : 0, 1);
    if (s.scaling) {
      // 4:4:4 carries 12 lists, the rest 8; the first six are 4x4 (16 deltas), the others 8x8
      // (64). Only lists 0 and 6 are present, so the parser must step over every delta of both and
      // the absent flags between.
      int lists = s.chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        bool present = i == 0 || i == 6;
        w.Put(present ? 1 : 0, 1);
        if (!present) continue;
        int size = i < 6 ? 16 : 64;
        for (int j = 0; j < size; ++j) w.SE(j % 3 == 0 ? 5 : -2);  // never reaches 0
      }
    }
  }
  w.UE(0);  // log2_max_frame_num_minus4
  w.UE(s.pocType);
  // Type 0 carries one more field, type 1 a flag, two offsets, a cycle of two and its two offsets,
  // and type 2 nothing.
  if (s.pocType == 0) w.UE(2);
  if (s.pocType == 1) {
    w.Put(0, 1);
    w.SE(-3);
    w.SE(4);
    w.UE(2);
    w.SE(1);
    w.SE(-1);
  }
  // max_num_ref_frames 4, then gaps_in_frame_num_allowed_flag 0.
  w.UE(4);
  w.Put(0, 1);
  w.UE(s.widthMbsMinus1);
  w.UE(s.heightMapUnitsMinus1);
  w.Put(s.frameMbsOnly ? 1 : 0, 1);
  // mb_adaptive_frame_field_flag is only present when frames may be coded as fields.
  if (!s.frameMbsOnly) w.Put(1, 1);
  w.Put(1, 1);
  w.Put(1, 1);  // cropping: 1080 of 1088
  // Crop offsets left, right and top are 0 and bottom is 4; in 4:2:0 that is 8 rows, yet the cases
  // expect 1088, so the parser reports the coded size.
  w.UE(0);
  w.UE(0);
  w.UE(0);
  w.UE(4);
  w.Put(s.vui ? 1 : 0, 1);
  if (s.vui) {
    w.Put(1, 1);  // aspect ratio: Extended_SAR
    w.Put(255, 8);
    w.Put(0x00010001, 32);
    w.Put(0, 1);
    w.Put(1, 1);  // video signal type with colour description
    // video_format 5, full-range flag, then primaries, transfer and matrix of 1 each in the 24
    // bits.
    w.Put(5, 4);
    w.Put(1, 1);
    w.Put(0x010101, 24);
    w.Put(0, 1);
    w.Put(s.timing ? 1 : 0, 1);
    if (s.timing) {
      w.Put(s.unitsInTick, 32);
      w.Put(s.timeScale, 32);
      // fixed_frame_rate_flag; nothing past the timing fields is written, so the stop bit follows
      // directly.
      w.Put(1, 1);
    }
  }
  w.Put(1, 1);  // rbsp stop bit
  return w.bytes;
}

struct BuiltCase {
  const char* name;
  Sps sps;
  uint32_t width, height, fps;
};

class QorInputH264SpsBuilt : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(QorInputH264SpsBuilt, Parses) {
  const BuiltCase& c = GetParam();
  std::vector<uint8_t> bytes = Escape(Build(c.sps));
  uint32_t width = 0, height = 0, fps = 99;
  ASSERT_EQ(ParseH264Sps(bytes.data(), static_cast<uint32_t>(bytes.size()), &width, &height, &fps), 1);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(fps, c.fps);
}

// Captureless lambdas convert to the function pointer, each editing a copy of the defaults.
BuiltCase Case(const char* name, uint32_t w, uint32_t h, uint32_t fps, void (*edit)(Sps&)) {
  Sps s;
  edit(s);
  return {name, s, w, h, fps};
}

// ZeroTick expects fps 0 from a zero num_units_in_tick rather than a division by it.
const BuiltCase kBuilt[] = {
    Case("Ntsc", 1920, 1088, 29, [](Sps&) {}),
    Case("Pal", 1920, 1088, 25, [](Sps& s) { s.unitsInTick = 1; s.timeScale = 50; }),
    Case("Film", 1920, 1088, 23, [](Sps& s) { s.timeScale = 48000; }),
    Case("ZeroTick", 1920, 1088, 0, [](Sps& s) { s.unitsInTick = 0; }),
    Case("NoVui", 1920, 1088, 0, [](Sps& s) { s.vui = false; }),
    Case("VuiWithoutTiming", 1920, 1088, 0, [](Sps& s) { s.timing = false; }),
    Case("Field1080", 1920, 1088, 29, [](Sps& s) { s.frameMbsOnly = false; s.heightMapUnitsMinus1 = 33; }),
    Case("ScalingLists", 1920, 1088, 29, [](Sps& s) { s.scaling = true; }),
    Case("ScalingLists444", 1920, 1088, 29, [](Sps& s) { s.scaling = true; s.chroma = 3; }),
    Case("Profile244", 1920, 1088, 29, [](Sps& s) { s.profile = 244; s.scaling = true; }),
    Case("Main", 1920, 1088, 29, [](Sps& s) { s.profile = 77; }),
    Case("PocType1", 1920, 1088, 29, [](Sps& s) { s.pocType = 1; }),
    Case("PocType2", 1920, 1088, 29, [](Sps& s) { s.pocType = 2; }),
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputH264SpsBuilt, ::testing::ValuesIn(kBuilt),
                         [](const ::testing::TestParamInfo<BuiltCase>& info) { return info.param.name; });

TEST(QorInputH264Sps, RefusalsAndEmulationPrevention) {
  uint32_t width = 7, height = 7, fps = 9;
  // 0x68 is a picture parameter set (type 8): refused, width untouched, fps set to 0.
  const uint8_t pps[] = {0x68, 0xCE, 0x0D, 0x88};
  EXPECT_EQ(ParseH264Sps(pps, sizeof pps, &width, &height, &fps), 0);
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(fps, 0u);
  // Cut before the size fields: refused, nothing read past the end.
  std::vector<uint8_t> full = Build(Sps());
  // Six bytes hold the header, profile, flags, level and the first few Exp-Golomb fields, well
  // before the size fields.
  EXPECT_EQ(ParseH264Sps(full.data(), 6, &width, &height, &fps), 0);
  EXPECT_EQ(width, 7u);

  // An SPS whose num_units_in_tick 0x000003E9 falls on a byte boundary: the
  // unit carries 00 00 03 03 E9, and the 03 is dropped on a private copy.
  Sps s;
  s.pocType = 1;
  std::vector<uint8_t> escaped = Escape(Build(s));
  // Escaping lengthened the unit, proving an emulation prevention byte is present.
  ASSERT_GT(escaped.size(), Build(s).size());
  std::vector<uint8_t> copy = escaped;
  ASSERT_EQ(ParseH264Sps(escaped.data(), static_cast<uint32_t>(escaped.size()), &width, &height, &fps), 1);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(fps, 29u);
  EXPECT_EQ(escaped, copy);  // the caller's bytes keep their 03
}

TEST(QorInputH264Sps, SignedExpGolomb) {
  BitWriter w;
  const int32_t values[] = {0, 1, -1, 2, -2, 1000, -1000};
  // Signed values map to codes as 1, -1, 2, -2 → 1, 2, 3, 4, so both signs and larger magnitudes
  // exercise longer prefixes.
  for (int32_t v : values) w.SE(v);
  uint32_t pos = 0;
  // pos is a shared bit cursor: each read starts where the previous one ended.
  for (int32_t v : values) EXPECT_EQ(ReadSignedExpGolomb(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), &pos), v);
  // Past the end: 0.
  EXPECT_EQ(ReadSignedExpGolomb(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), &pos), 0);
}

}  // namespace
