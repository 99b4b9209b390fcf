// The raw TCP protocol's rules as pure functions: the header bytes, the
// length rules, the address text, the time-out floor, the parameter sets a
// stream is described by, the 64-bit pts timeline, and the picture size a
// decoder delivers for an SPS (against the size ffmpeg was asked to encode).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "reader/h264_sps.h"
#include "reader/tcp_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reading these 16 bytes must give the fields asserted below. The pts is read as signed, so a set
// top bit yields INT32_MIN. Writing the fields back must then reproduce the same 16 bytes.
TEST(QorTcpProtocol, HeaderIsBigEndianWithSignedPts) {
  const uint8_t wire[16] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0xAB, 0xCD,
                            0x80, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x10};
  UserProtocolHeader h;
  ASSERT_TRUE(ReadUserProtocolHeader(wire, &h));
  EXPECT_EQ(h.keyFrame, 1);
  EXPECT_EQ(h.reserved, 0xABCD);
  EXPECT_EQ(h.pts, INT32_MIN);
  EXPECT_EQ(h.length, 0x120010u);
  uint8_t back[16];
  WriteUserProtocolHeader(h, back);
  EXPECT_EQ(Bytes(back, back + 16), Bytes(wire, wire + 16));

  // Changing one byte within the first four must make the read fail, so those bytes are checked
  // and not merely stored.
  uint8_t wrong[16];
  std::copy(wire, wire + 16, wrong);
  wrong[3] = 0x79;
  EXPECT_FALSE(ReadUserProtocolHeader(wrong, &h));
}

TEST(QorTcpProtocol, LengthRules) {
  struct Case {
    uint32_t length;
    TcpLengthRule rule;
  };
  // The boundaries: 0 is skipped as empty, and 1 up to 32 MiB (33554432) is accepted. 33554433 up
  // to 0x7FFFFFFF is skipped as too large, and any length with the top bit set is refused.
  const Case cases[] = {
      {0, TcpLengthRule::kSkipEmpty},
      {1, TcpLengthRule::kAccept},
      {(1u << 20) + 1, TcpLengthRule::kAccept},  // larger than a fresh slot: the slot grows
      {32u << 20, TcpLengthRule::kAccept},
      {(32u << 20) + 1, TcpLengthRule::kSkipTooLarge},
      {0x7FFFFFFFu, TcpLengthRule::kSkipTooLarge},
      {0x80000000u, TcpLengthRule::kRefuse},
      {0xFFFFFFFFu, TcpLengthRule::kRefuse},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyTcpLength(c.length), c.rule) << c.length;
}

TEST(QorTcpProtocol, AddressText) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Eight characters of address plus 120 digits make 128 characters, which must be refused even
  // though the host part is valid.
  const std::string tooLong = "1.2.3.4:" + std::string(120, '5');
  // A missing, empty or non-numeric port falls back to 6666. Ports 0 and 65536, host names, URL
  // schemes and empty text all fail.
  const Case cases[] = {
      {"192.168.1.10:7000", true, "192.168.1.10", 7000},
      {"192.168.1.10", true, "192.168.1.10", 6666},
      {"192.168.1.10:", true, "192.168.1.10", 6666},
      {"10.0.0.1:abc", true, "10.0.0.1", 6666},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"10.0.0.1:65536", false, "", 0},
      {"10.0.0.1:0", false, "", 0},
      {"localhost:7000", false, "", 0},
      {"rtmp://10.0.0.1:7000", false, "", 0},
      {"", false, "", 0},
      {tooLong.c_str(), false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(ParseTcpAddress(c.text, &host, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  std::string host;
  uint16_t port = 0;
  EXPECT_FALSE(ParseTcpAddress(nullptr, &host, &port));
}

// Any time-out below one second, zero or negative, becomes one; larger values pass through
// unchanged.
TEST(QorTcpProtocol, TimeoutHasAFloorOfOneSecond) {
  EXPECT_EQ(EffectiveTcpTimeout(0), 1);
  EXPECT_EQ(EffectiveTcpTimeout(-3), 1);
  EXPECT_EQ(EffectiveTcpTimeout(1), 1);
  EXPECT_EQ(EffectiveTcpTimeout(5), 5);
}

// Builds a NAL unit from a four-byte start code and the given header byte. The body cycles through
// 0x40 to 0x5E, so it never contains a zero byte and can't be mistaken for a start code.
Bytes Unit(uint8_t header, size_t bodySize) {
  Bytes u = {0, 0, 0, 1, header};
  for (size_t i = 0; i < bodySize; ++i) u.push_back(static_cast<uint8_t>(0x40 + i % 31));
  return u;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(QorTcpProtocol, ParameterSetsAreTheFirstTwoUnits) {
  const Bytes sps = Unit(0x67, 20), pps = Unit(0x68, 4), idr = Unit(0x65, 300), sei = Unit(0x06, 10),
              slice = Unit(0x41, 200);
  struct Case {
    const char* name;
    Bytes payload;
    bool used;
  };
  // The SPS and PPS must be the first two units, in either order, each behind a four-byte start
  // code. Unit(0x67, 95) is 5 + 95 = 100 bytes and is kept, while 101 bytes is not. A PPS of 5 +
  // 60 = 65 bytes is refused.
  const Case cases[] = {
      {"SpsPpsIdr", Concat({sps, pps, idr}), true},
      {"PpsSps", Concat({pps, sps}), true},
      {"SpsPpsOnly", Concat({sps, pps}), true},
      {"IdrFirst", Concat({idr, sps, pps}), false},
      {"SpsThenSei", Concat({sps, sei, idr}), false},
      {"SpsAlone", sps, false},
      {"Slice", slice, false},
      {"NoStartCode", Bytes(40, 0x55), false},
      {"ThreeByteStartCodes", Concat({Bytes(sps.begin() + 1, sps.end()), Bytes(pps.begin() + 1, pps.end())}), false},
      {"SpsOver100Bytes", Concat({Unit(0x67, 96), pps, idr}), false},
      {"Sps100Bytes", Concat({Unit(0x67, 95), pps, idr}), true},
      {"PpsOver64Bytes", Concat({sps, Unit(0x68, 60), idr}), false},
  };
  for (const Case& c : cases) {
    TcpParameterSets sets;
    EXPECT_EQ(TakeParameterSets(c.payload.data(), c.payload.size(), &sets), c.used) << c.name;
    // A refused payload must leave a fresh set empty.
    if (!c.used) EXPECT_TRUE(sets.sps.empty() && sets.pps.empty()) << c.name;
  }

  // Kept sets persist; the latest of each is used.
  TcpParameterSets sets;
  Bytes sps2 = Unit(0x67, 22);
  ASSERT_TRUE(TakeParameterSets(Concat({sps, pps, idr}).data(), Concat({sps, pps, idr}).size(), &sets));
  EXPECT_EQ(sets.sps, sps);
  EXPECT_EQ(sets.pps, pps);
  // With a PPS already kept, two SPS units are enough, and the later one, sps, replaces the stored
  // SPS while the PPS stays.
  Bytes next = Concat({sps2, sps});
  ASSERT_TRUE(TakeParameterSets(next.data(), next.size(), &sets));
  EXPECT_EQ(sets.sps, sps);
  EXPECT_EQ(sets.pps, pps);
  // A payload that doesn't start with parameter sets is refused and leaves the kept SPS as it was.
  Bytes unused = Concat({slice, pps});
  EXPECT_FALSE(TakeParameterSets(unused.data(), unused.size(), &sets));
  EXPECT_EQ(sets.sps, sps);
}

TEST(QorTcpProtocol, PtsTimelineIsSixtyFourBits) {
  struct Case {
    const char* name;
    std::vector<int32_t> raw;
    std::vector<int64_t> expected;
  };
  // The first value is taken as it is, even when negative. In AcrossTwoToThe31, INT32_MIN + 39999
  // follows 2147443647 and becomes 2147523647, 80000 later, because the raw value is read as
  // wrapped past 2^31. A move from -40000 to 0 and a step back of 40000 are taken as ordinary
  // signed steps.
  const Case cases[] = {
      {"FirstKept", {5000000, 5040000}, {5000000, 5040000}},
      {"FirstNegative", {INT32_MIN, INT32_MIN + 40000}, {-2147483648LL, -2147443648LL}},
      {"AcrossTwoToThe31",
       {2147443647, INT32_MIN + 39999, -2147403649},
       {2147443647LL, 2147523647LL, 2147563647LL}},
      {"AcrossTwoToThe32", {-40000, 0, 40000}, {-40000, 0, 40000}},
      {"SmallStepBack", {1000000, 960000}, {1000000, 960000}},
  };
  for (const Case& c : cases) {
    PtsUnwrapper unwrap;
    for (size_t i = 0; i < c.raw.size(); ++i) EXPECT_EQ(unwrap.Next(c.raw[i]), c.expected[i]) << c.name << " " << i;
  }
  // A camera running for two days stays on one increasing timeline.
  PtsUnwrapper unwrap;
  int64_t last = unwrap.Next(0);
  const int64_t step = 40000;
  uint32_t raw = 0;
  // Two days at 25 fps is 4,320,000 steps of 40000 µs, 172.8e9 µs in all. The 32-bit raw value
  // wraps about forty times, and each step must still come out as exactly 40000.
  for (int64_t i = 1; i <= 2 * 24 * 3600 * 25; ++i) {
    raw += static_cast<uint32_t>(step);
    int64_t now = unwrap.Next(static_cast<int32_t>(raw));
    ASSERT_EQ(now - last, step) << i;
    last = now;
  }
  EXPECT_EQ(last, 2LL * 24 * 3600 * 1000000);
}

// NAL units of an Annex-B stream (without start codes).
std::vector<Bytes> SplitNals(const std::string& bytes) {
  // Collects the positions just after each three-byte start code. Skipping two extra bytes on a
  // match moves the search past that code.
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= bytes.size(); ++p) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      starts.push_back(p + 3);
      p += 2;
    }
  }
  std::vector<Bytes> nals;
  for (size_t i = 0; i < starts.size(); ++i) {
    // A unit ends at the next start code. Its trailing zeros are dropped, which also removes the
    // extra leading zero of a following four-byte start code.
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : bytes.size();
    while (end > starts[i] && bytes[end - 1] == 0) --end;
    nals.emplace_back(bytes.begin() + static_cast<long>(starts[i]), bytes.begin() + static_cast<long>(end));
  }
  return nals;
}

struct CropCase {
  const char* name;
  uint32_t width, height;
  std::vector<std::string> args;
};

class QorTcpSpsCroppedSize : public ::testing::TestWithParam<CropCase> {};

TEST_P(QorTcpSpsCroppedSize, IsThePictureSizeEncoded) {
  const CropCase& c = GetParam();
  std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=0.2",
                                   "-frames:v", "1", "-c:v", "libx264", "-preset", "ultrafast"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // One frame of a test pattern is encoded at the asked size with libx264 plus the case's own
  // options. The last SPS in the output (NAL type 7 in the low five bits) is the one checked.
  std::string path = qortest::MediaFixture(std::string("tcp_crop_") + c.name + ".h264", args);
  Bytes sps;
  for (const Bytes& nal : SplitNals(qortest::ReadFile(path)))
    if (!nal.empty() && (nal[0] & 0x1F) == 7) sps = nal;
  ASSERT_FALSE(sps.empty());
  uint32_t width = 0, height = 0, coded = 0, fps = 0;
  // The cropped size must equal the asked size, while the coded size stays a multiple of 16; for
  // example, 180 rows are coded as 192.
  ASSERT_EQ(GetH264SpsCroppedSize(sps.data(), static_cast<uint32_t>(sps.size()), &width, &height), 1);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  ASSERT_EQ(ParseH264Sps(sps.data(), static_cast<uint32_t>(sps.size()), &coded, &coded, &fps), 1);
  EXPECT_EQ(coded % 16, 0u) << "the coded size stays whole macroblocks";
}

// The cases cover sizes that are and aren't multiples of 16, interlaced coding, and 4:2:2, 4:4:4
// and gray, whose H.264 crop units differ. 320x240 needs no cropping at all.
const CropCase kCropCases[] = {
    {"Hd1080", 1920, 1080, {"-pix_fmt", "yuv420p"}},
    {"Q180", 320, 180, {"-pix_fmt", "yuv420p"}},
    {"Odd330x250", 330, 250, {"-pix_fmt", "yuv420p"}},
    {"Interlaced", 320, 180, {"-pix_fmt", "yuv420p", "-flags", "+ildct+ilme"}},
    {"Chroma422", 330, 250, {"-pix_fmt", "yuv422p"}},
    {"Chroma444", 322, 182, {"-pix_fmt", "yuv444p"}},
    {"Gray", 322, 182, {"-pix_fmt", "gray"}},
    {"NoCrop", 320, 240, {"-pix_fmt", "yuv420p"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorTcpSpsCroppedSize, ::testing::ValuesIn(kCropCases),
                         [](const ::testing::TestParamInfo<CropCase>& info) { return info.param.name; });

}  // namespace
