// Parameter-set priming (avcC, hvcC and Annex-B configurations from real
// streams and hand-built ones) and SEI user-data extraction from streams made
// with FFmpeg's h264_metadata filter and spliced HEVC prefix SEI units.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "decoder/param_sets.h"
#include "log_capture.h"
#include "media.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"

namespace {

using qorinput::Clip;
using qorinput::ReadAll;
using qorinput::ReadPacket;
using qortest_log::LogCapture;
using Bytes = std::vector<uint8_t>;

// Keeps what the priming hands the decoder.
class RecordingDecoder : public IQorDecoder {
 public:
  int Init(const QorDecoderConfig*) override { return 0; }
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override {
    // Copies each unit so the test can compare it after the call returns, whatever the caller then
    // does with its buffer. It records the frame pointer and pts alongside, then returns `result`.
    // The tables expect the splitters to return 1 with the default, and the HEVC stream test sets
    // 0 and expects DecodeHEVC_VpsSpsPPs to return 0.
    calls.emplace_back(data, data + size);
    frames.push_back(out);
    ptss.push_back(pts);
    return result;
  }
  int Interrupt() override { return 0; }
  int Close() override { return 0; }
  int ParseStreamInfo(QorVideoStreamDesc*, const uint8_t*, int) override { return 0; }

  // One entry per Decode call, in call order; frames and ptss run parallel to it, so index 1 is
  // the second unit handed over.
  std::vector<Bytes> calls;
  std::vector<QorFrame*> frames;
  std::vector<int64_t> ptss;
  int result = 1;
};

// Puts a four-byte start code in front of a NAL unit: Unit({0x67, 0x22}) gives 00 00 00 01 67 22,
// and Unit({}) gives the bare start code that RecordEmptyCounts expects.
Bytes Unit(std::initializer_list<uint8_t> nal) {
  Bytes unit = {0, 0, 0, 1};
  unit.insert(unit.end(), nal);
  return unit;
}

// The first video packet of a file after the reader's Annex-B filter: it
// starts with the parameter sets the filter put in front of the first key
// frame.
Bytes FirstVideoPacket(const std::string& path, QorStreamInfo* record) {
  std::vector<QorStreamInfo> records;
  // Starts at -100 so that a ReadAll which never writes the open code fails the check below
  // instead of passing on 0.
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  EXPECT_EQ(openCode, 0);
  for (const ReadPacket& p : packets) {
    // Type 1 marks a video record, so this returns the first video packet; a file with no video
    // gives an empty vector, which the callers assert against.
    if (records[p.streamIndex].type == 1) {
      *record = records[p.streamIndex];
      return p.bytes;
    }
  }
  return {};
}

// The parameter sets sit in the key frame after any access-unit delimiter
// or SEI unit the stream puts first.
bool Contains(const Bytes& whole, const Bytes& part) {
  // std::search finds `part` as one contiguous run. An empty `part` matches at the start, so it
  // counts as contained.
  return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

TEST(QorInputParamSets, H264RecordAndAnnexBFromStreams) {
  LogCapture log("qi_ps_h264");
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  for (const char* file : {"ps_h264.mp4", "ps_h264.ts"}) {
    QorStreamInfo record;
    Bytes first = FirstVideoPacket(Clip(file, "320x240", 25, 0.2, x264, {}), &record);
    ASSERT_FALSE(first.empty());
    RecordingDecoder decoder;
    // The MP4 gives an avcC record and the TS an Annex-B configuration; both must come out as the
    // same two calls.
    EXPECT_EQ(DecodeSpsPPs(&decoder, record.extradata, record.extradataSize), 1) << file;
    ASSERT_EQ(decoder.calls.size(), 2u) << file;
    // Byte 4 is the NAL header after the four-byte start code; its low five bits are the unit
    // type: 7 for SPS, 8 for PPS.
    EXPECT_EQ(decoder.calls[0][4] & 31, 7);
    EXPECT_EQ(decoder.calls[1][4] & 31, 8);
    // Priming passes no output frame, and the PPS goes in with pts -1.
    EXPECT_EQ(decoder.frames[0], nullptr);
    EXPECT_EQ(decoder.ptss[1], -1);
    // The key frame carries the same SPS and PPS units.
    Bytes both = decoder.calls[0];
    both.insert(both.end(), decoder.calls[1].begin(), decoder.calls[1].end());
    EXPECT_TRUE(Contains(first, both)) << file;
  }
  EXPECT_NE(log.Text().find("DecodeSpsPPs() over"), std::string::npos);
}

TEST(QorInputParamSets, HevcRecordAndAnnexBFromStreams) {
  const std::vector<std::string> x265 = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                         "log-level=none:info=0"};
  for (const char* file : {"ps_hevc.mp4", "ps_hevc.ts"}) {
    QorStreamInfo record;
    Bytes first = FirstVideoPacket(Clip(file, "320x240", 25, 0.2, x265, {}), &record);
    ASSERT_FALSE(first.empty());
    RecordingDecoder decoder;
    // With 0 from the decoder, the function's 0 shows the decoder's answer is what it returns.
    decoder.result = 0;
    EXPECT_EQ(DecodeHEVC_VpsSpsPPs(&decoder, record.extradata, record.extradataSize), 0) << file;
    // HEVC priming hands VPS, SPS and PPS over in one joined call, not one call per unit.
    ASSERT_EQ(decoder.calls.size(), 1u);
    const Bytes& joined = decoder.calls[0];
    ASSERT_GT(joined.size(), 12u);
    // The HEVC unit type is bits 1 to 6 of the first header byte: 0x40 >> 1 gives 32, a VPS, so
    // the joined buffer starts with the VPS.
    EXPECT_EQ((joined[4] >> 1) & 63, 32);
    EXPECT_TRUE(Contains(first, joined)) << file;
  }
}

TEST(QorInputParamSets, AvcRecordUsesLastUnits) {
  // Two SPS entries and one PPS.
  const Bytes record = {1, 0x64, 0, 0x1F, 0xFF, 0xE2, 0, 3, 0x67, 0x11, 0x11, 0, 2, 0x67, 0x22,
                        1, 0, 2, 0x68, 0x33};
  RecordingDecoder decoder;
  // The record reads 0xE2 & 31 = 2 SPS entries: 67 11 11 (length 3), then 67 22 (length 2). Next
  // comes a PPS count of 1 with 68 33 (length 2). Only the second SPS reaches the decoder, so the
  // last unit of each list is the one used.
  EXPECT_EQ(DecodeSpsPPs(&decoder, record.data(), static_cast<int>(record.size())), 1);
  ASSERT_EQ(decoder.calls.size(), 2u);
  EXPECT_EQ(decoder.calls[0], Unit({0x67, 0x22}));
  EXPECT_EQ(decoder.calls[1], Unit({0x68, 0x33}));
}

// `result` is the splitter's expected return and `calls` the units the decoder must receive; an
// empty `calls` means nothing reached it.
struct AnnexBCase {
  const char* name;
  Bytes config;
  int result;
  std::vector<Bytes> calls;
};

// One configuration through a parameter-set splitter: its result and the
// units it hands the decoder, in order.
void ExpectSplit(int (*split)(IQorDecoder*, const uint8_t*, int), const AnnexBCase& c) {
  RecordingDecoder decoder;
  EXPECT_EQ(split(&decoder, c.config.data(), static_cast<int>(c.config.size())), c.result);
  // Checked on failing cases too, so a configuration refused after its SPS was already handed over
  // would show up here.
  EXPECT_EQ(decoder.calls, c.calls);
}

class QorInputParamSetsH264 : public ::testing::TestWithParam<AnnexBCase> {};

TEST_P(QorInputParamSetsH264, Configurations) { ExpectSplit(DecodeSpsPPs, GetParam()); }

// Start codes of three or four bytes all come out as four-byte units, and a PPS ahead of the SPS
// gives -10. Record cases fail with -1 when a length runs past the end: 0xE1 announces one SPS of
// 40 bytes with one byte left. A missing PPS count also gives -1. With 0xE0 and a PPS count of 0,
// both calls are bare start codes and the result is 1.
const AnnexBCase kH264Cases[] = {
    {"FourByteCodes", {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC}, 1,
     {Unit({0x67, 0xAA, 0xBB}), Unit({0x68, 0xCC})}},
    {"PpsFirst", {0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x67, 0xAA}, -10, {}},
    {"ThreeByteCodes", {0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 1, 0x68, 0xCC}, 1,
     {Unit({0x67, 0xAA, 0xBB}), Unit({0x68, 0xCC})}},
    {"FourThenThree", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xCC}, 1, {Unit({0x67, 0xAA}), Unit({0x68, 0xCC})}},
    {"TooShort", {0, 0, 0, 1}, -1, {}},
    {"NoSecondStartCode", {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0xCC}, -1, {}},
    {"NoStartCode", {0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xCC}, -1, {}},
    {"RecordSpsPastEnd", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 40, 0x67, 0x11}, -1, {}},
    {"RecordPpsPastEnd", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 9, 0x68}, -1, {}},
    {"RecordWithoutPpsCount", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67}, -1, {}},
    {"RecordEmptyCounts", {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0}, 1, {Unit({}), Unit({})}},
};
// Each case's name becomes its test name, so names must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, QorInputParamSetsH264, ::testing::ValuesIn(kH264Cases),
                         [](const ::testing::TestParamInfo<AnnexBCase>& info) { return info.param.name; });

class QorInputParamSetsHevc : public ::testing::TestWithParam<AnnexBCase> {};

TEST_P(QorInputParamSetsHevc, Configurations) { ExpectSplit(DecodeHEVC_VpsSpsPPs, GetParam()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 22 fixed bytes of an hvcC record with configuration version 1, followed by the array count
// 3. Each array is then a type byte, a two-byte unit count and, per unit, a two-byte length and
// its bytes.
Bytes HvccHead() {
  Bytes head(22, 0);
  head[0] = 1;
  head.push_back(3);  // arrays
  return head;
}

// Three-byte codes are rewritten to four-byte ones and the last unit keeps its final byte 0xC3. A
// first unit that is not a VPS (0x42 instead of 0x40) comes out as its start code with three zero
// bytes. Two units or two bytes give -1. In Record the SPS array holds two units and only the
// last, 42 01 EE, is passed on. A unit length of 50 with two bytes left, or a head with no arrays,
// gives -1.
const AnnexBCase kHevcCases[] = {
    {"FourByteCodes",
     Concat({Unit({0x40, 0x01, 0xA1}), Unit({0x42, 0x01, 0xB2}), Unit({0x44, 0x01, 0xC3})}),
     1,
     {Concat({Unit({0x40, 0x01, 0xA1}), Unit({0x42, 0x01, 0xB2}), Unit({0x44, 0x01, 0xC3})})}},
    {"ThreeByteCodesKeepLastByte",
     {0, 0, 1, 0x40, 0x01, 0xA1, 0, 0, 1, 0x42, 0x01, 0xB2, 0, 0, 1, 0x44, 0x01, 0xC3},
     1,
     {Concat({Unit({0x40, 0x01, 0xA1}), Unit({0x42, 0x01, 0xB2}), Unit({0x44, 0x01, 0xC3})})}},
    {"WrongTypeGivesZeros",
     Concat({Unit({0x42, 0x01, 0xA1}), Unit({0x42, 0x01, 0xB2}), Unit({0x44, 0x01, 0xC3})}),
     1,
     {Concat({Unit({0, 0, 0}), Unit({0x42, 0x01, 0xB2}), Unit({0x44, 0x01, 0xC3})})}},
    {"TwoStartCodes", Concat({Unit({0x40, 0x01}), Unit({0x42, 0x01})}), -1, {}},
    {"TooShort", {0, 0}, -1, {}},
    {"Record",
     Concat({HvccHead(), {0x20, 0, 1, 0, 2, 0x40, 0x01}, {0x21, 0, 2, 0, 2, 0x42, 0x01, 0, 3, 0x42, 0x01, 0xEE},
             {0x22, 0, 1, 0, 2, 0x44, 0x01}}),
     1,
     {Concat({Unit({0x40, 0x01}), Unit({0x42, 0x01, 0xEE}), Unit({0x44, 0x01})})}},
    {"RecordArraysByPosition",  // the first array is the SPS array: taken as the VPS all the same
     Concat({HvccHead(), {0x21, 0, 1, 0, 2, 0x42, 0x01}, {0x20, 0, 1, 0, 2, 0x40, 0x01},
             {0x22, 0, 1, 0, 2, 0x44, 0x01}}),
     1,
     {Concat({Unit({0x42, 0x01}), Unit({0x40, 0x01}), Unit({0x44, 0x01})})}},
    {"RecordPastEnd", Concat({HvccHead(), {0x20, 0, 1, 0, 50, 0x40, 0x01}}), -1, {}},
    {"RecordHeadOnly", HvccHead(), -1, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputParamSetsHevc, ::testing::ValuesIn(kHevcCases),
                         [](const ::testing::TestParamInfo<AnnexBCase>& info) { return info.param.name; });

// SEI payloads handed to the host.
struct SeiSink {
  // Guards both vectors should the callback run on a thread other than the test's, as the
  // StartSeiTask test allows.
  std::mutex lock;
  std::vector<Bytes> payloads;
  std::vector<int> sdkObjects;
  // `user` is the SeiSink given to GetH26xSeiInfo. The callback copies the payload and keeps the
  // integer passed through unchanged (77, 5, 1 and 9 in the tests below).
  static void Callback(void* user, int sdkObject, const uint8_t* data, int size) {
    auto* self = static_cast<SeiSink*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->payloads.emplace_back(data, data + size);
    self->sdkObjects.push_back(sdkObject);
  }
};

// Thirty-two hex digits that the h264_metadata filter writes as the 16-byte UUID in front of the
// text.
const char kUuid[] = "086f3693b7b34f2c965321492feee5b8";

struct StreamSeiCase {
  const char* name;
  // For example, 11 letters give 16 + 11 + 1 = 28 bytes, which is the case name Payload28.
  int textLength;  // payload = 16-byte UUID + text + its terminating 0
  int result;
};

class QorInputSeiH264 : public ::testing::TestWithParam<StreamSeiCase> {};

TEST_P(QorInputSeiH264, PayloadOfFirstKeyFrame) {
  const StreamSeiCase& c = GetParam();
  std::string text;
  // Letters a to z repeated, so long texts are built without a fixed string.
  for (int i = 0; i < c.textLength; ++i) text.push_back(static_cast<char>('a' + i % 26));
  // filter_units drops every existing SEI unit (type 6), so the SEI that h264_metadata inserts is
  // the only one in the first key frame.
  std::string path = Clip(std::string("sei_h264_") + c.name + ".mp4", "160x120", 25, 0.2, {"-c:v", "libx264",
                          "-bsf:v", "filter_units=remove_types=6,h264_metadata=sei_user_data=" + std::string(kUuid) +
                                        "+" + text},
                          {});
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  ASSERT_FALSE(packets.empty());
  ASSERT_TRUE(packets[0].key);
  SeiSink sink;
  // Codec id 0 selects H.264 parsing; 77 must come back unchanged through the callback.
  EXPECT_EQ(GetH26xSeiInfo(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), 0, SeiSink::Callback,
                           &sink, 77),
            c.result);
  if (c.result == 0) {
    ASSERT_EQ(sink.payloads.size(), 1u);
    // The callback gets the payload after the 16-byte UUID: the text plus the terminating 0 that
    // the filter writes.
    Bytes expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(sink.payloads[0], expected);
    EXPECT_EQ(sink.sdkObjects[0], 77);
  } else {
    EXPECT_TRUE(sink.payloads.empty());
  }
}

// 495 letters give exactly 512 payload bytes, which are accepted; 496 give 513, which are refused
// with -1 and never reach the callback.
const StreamSeiCase kH264Sei[] = {{"Payload28", 11, 0}, {"Payload512", 495, 0}, {"Payload513", 496, -1}};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputSeiH264, ::testing::ValuesIn(kH264Sei),
                         [](const ::testing::TestParamInfo<StreamSeiCase>& info) { return info.param.name; });

// An x265 stream with an SEI unit spliced in front of its first slice.
TEST(QorInputSei, HevcPrefixSeiInStream) {
  std::string raw = qortest::ReadFile(Clip("sei_hevc_src.hevc", "160x120", 25, 0.2,
                                           {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                            "log-level=none:info=0"},
                                           {}));
  ASSERT_FALSE(raw.empty());
  size_t slice = std::string::npos;
  // Looks for the first three-byte start code whose unit type is below 32, the first slice. A
  // four-byte code matches at its last three bytes, so its leading zero stays in front of the
  // spliced unit.
  for (size_t p = 0; p + 4 < raw.size(); ++p) {
    if (raw[p] == 0 && raw[p + 1] == 0 && raw[p + 2] == 1 && ((static_cast<uint8_t>(raw[p + 3]) >> 1) & 63) < 32) {
      slice = p;
      break;
    }
  }
  ASSERT_NE(slice, std::string::npos);
  const std::string text = "hevc prefix sei payload";
  for (int nalType : {39, 40}) {
    // Builds a three-byte start code and a header of type << 1 (0x4E for 39, a prefix SEI; 0x50
    // for 40, a suffix SEI) with 0x01. Then comes payload type 5 and a single size byte of 16 + 23
    // = 39. After that are 16 bytes of 0x11 as the UUID, the text and the trailing 0x80.
    std::string sei = std::string("\0\0\1", 3) + static_cast<char>(nalType << 1) + '\x01' + '\x05' +
                      static_cast<char>(16 + text.size()) + std::string(16, '\x11') + text + '\x80';
    // The SEI goes right before the first slice, so the reader delivers it inside the first
    // key-frame packet.
    std::string spliced = raw.substr(0, slice) + sei + raw.substr(slice);
    // Written to a file so the reader opens it like any other input.
    std::string path = qortest::FixtureDir() + "/sei_hevc_" + std::to_string(nalType) + ".hevc";
    ASSERT_TRUE(qortest::WriteFile(path, spliced));
    std::vector<QorStreamInfo> records;
    int openCode = -100;
    std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
    ASSERT_EQ(openCode, 0);
    ASSERT_FALSE(packets.empty());
    ASSERT_TRUE(packets[0].key);
    SeiSink sink;
    int r = GetH26xSeiInfo(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), 1, SeiSink::Callback,
                           &sink, 5);
    if (nalType == 39) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(sink.payloads.size(), 1u);
      // The handed payload is the text alone, without the UUID or the trailing 0x80.
      EXPECT_EQ(std::string(sink.payloads[0].begin(), sink.payloads[0].end()), text);
    } else {
      EXPECT_EQ(r, -1);  // a suffix SEI is not looked at
      EXPECT_TRUE(sink.payloads.empty());
    }
  }
}

struct SeiCase {
  const char* name;
  Bytes data;
  int codecId;
  int result;
  int payloadSize;  // handed to the host
};

// A four-byte start code, an SEI header (0x06) and payload type 5, then the size bytes as given,
// coded the H.264 way where each 0xFF adds 255. Then come `available` bytes cycling through ASCII
// '0' to '9' (0x30 to 0x39).
Bytes H264Sei(std::initializer_list<uint8_t> sizeBytes, int available) {
  Bytes out = {0, 0, 0, 1, 0x06, 0x05};
  out.insert(out.end(), sizeBytes);
  for (int i = 0; i < available; ++i) out.push_back(static_cast<uint8_t>(0x30 + i % 10));
  return out;
}

class QorInputSeiBytes : public ::testing::TestWithParam<SeiCase> {};

TEST_P(QorInputSeiBytes, Extraction) {
  const SeiCase& c = GetParam();
  SeiSink sink;
  EXPECT_EQ(GetH26xSeiInfo(c.data.data(), static_cast<int>(c.data.size()), c.codecId, SeiSink::Callback, &sink, 1),
            c.result);
  if (c.result == 0) {
    ASSERT_EQ(sink.payloads.size(), 1u);
    EXPECT_EQ(static_cast<int>(sink.payloads[0].size()), c.payloadSize);
  } else {
    EXPECT_TRUE(sink.payloads.empty());
  }
  // Without a callback the answer is the same.
  EXPECT_EQ(GetH26xSeiInfo(c.data.data(), static_cast<int>(c.data.size()), c.codecId, nullptr, nullptr, 1), c.result);
}

// Sizes sum their bytes: 255 + 5 = 260 hands 260 - 16 = 244, and 255 + 255 + 2 = 512 hands 496.
// 526 is refused although 530 bytes follow, so 512 is the limit. 10 is below the UUID and is
// refused, while exactly 16 hands an empty payload. 64 with 30 bytes left is refused. In
// HevcPrefix, 0x4E is type 39 and size 0x12 = 18 hands 2. An H.264 SEI read as HEVC has type (0x06
// >> 1) & 63 = 3 and is refused.
const SeiCase kSeiCases[] = {
    {"Size260", H264Sei({0xFF, 0x05}, 260), 0, 0, 244},
    {"Size526Refused", H264Sei({0xFF, 0xFF, 0x10}, 530), 0, -1, 0},
    {"Size512", H264Sei({0xFF, 0xFF, 0x02}, 512), 0, 0, 496},
    {"SizeBelowUuid", H264Sei({0x0A}, 40), 0, -1, 0},
    {"ExactlyUuid", H264Sei({0x10}, 16), 0, 0, 0},
    {"PastThePacket", H264Sei({0x40}, 30), 0, -1, 0},
    {"SizeBytesRunOut", H264Sei({0xFF}, 0), 0, -1, 0},
    {"HeaderAtTheEnd", {0, 0, 0, 1, 0x06}, 0, -1, 0},
    {"OtherPayloadType", {0, 0, 1, 0x06, 0x04, 0x20, 1, 2, 3}, 0, -1, 0},
    {"NoSei", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}, 0, -1, 0},
    {"TooShort", {0, 0}, 0, -1, 0},
    {"HevcPrefix", {0, 0, 1, 0x4E, 0x01, 0x05, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x41, 0x42},
     1, 0, 2},
    {"HevcMessageAtTheEnd", {0, 0, 1, 0x4E, 0x01}, 1, -1, 0},
    {"H264SeiSeenAsHevc", H264Sei({0x20}, 32), 1, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputSeiBytes, ::testing::ValuesIn(kSeiCases),
                         [](const ::testing::TestParamInfo<SeiCase>& info) { return info.param.name; });

// The task works on its own copy: the caller frees its packet right away.
TEST(QorInputSei, TaskKeepsItsOwnCopy) {
  SeiSink sink;
  std::future<int> task;
  {
    // Size 0x14 = 20 with 20 digit bytes; after the 16-byte UUID the last four are indices 16 to
    // 19, that is 0x36 to 0x39.
    Bytes* packet = new Bytes(H264Sei({0x14}, 20));
    task = StartSeiTask(packet->data(), static_cast<int>(packet->size()), 0, SeiSink::Callback, &sink, 9);
    // Zeroed and freed right after the start, so the expected 36 37 38 39 must come from bytes the
    // task holds itself.
    std::memset(packet->data(), 0, packet->size());
    delete packet;
  }
  EXPECT_EQ(task.get(), 0);
  ASSERT_EQ(sink.payloads.size(), 1u);
  EXPECT_EQ(sink.payloads[0], Bytes({0x36, 0x37, 0x38, 0x39}));
}

}  // namespace
