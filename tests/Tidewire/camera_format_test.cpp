// The camera live format parser over chunks made in memory: every tag kind,
// truncated and oversized fields, several tags grouped in one chunk, and the
// process-wide frame counter.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "flv_camera.h"
#include "reader/camera_format.h"
#include "tw_test_util.h"

namespace {

using tidewire_pub::Bytes;
using tidewire_pub::FlvTag;
using tidewire_pub::PayloadRecord;
using tidewire_pub::StitchDistanceRecord;
using twtest::Collector;
using twtest::Item;

const Bytes kStart = {0, 0, 0, 1};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fake HEVC units: a 2-byte NAL header of the given type and a few bytes.
Bytes Nal(int type, std::initializer_list<uint8_t> rest = {0xAB, 0xCD}) {
  Bytes out = Cat({kStart, {static_cast<uint8_t>(type << 1), 0x01}});
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct ParseResult {
  std::vector<Item> items;
  int batches = 0;
  bool configSent = false;
};

ParseResult Parse(Bytes chunk, bool configSent = false) {
  Collector collector;
  ParseResult result;
  result.configSent = configSent;
  ParseCameraChunk(chunk.data(), static_cast<int>(chunk.size()), &result.configSent, collector.Handler());
  result.items = collector.Items();
  result.batches = collector.Batches();
  return result;
}

// One expected item; frame > 0 means "the counter's value plus frame - 1
// after the chunk started", 0 a literal frameIndex.
struct Expect {
  int32_t type;
  int32_t frameIndex;
  bool key;
  int64_t pts;
  uint8_t codec;
  Bytes data;
  int frame = 0;
};

struct TagCase {
  const char* name;
  Bytes chunk;
  bool configSentBefore;
  std::vector<Expect> expected;
  int batches;
  bool configSentAfter;
};

Bytes Video(uint32_t time, const Bytes& body) { return FlvTag(tidewire_pub::kTagVideo, time, body); }
Bytes Audio(uint32_t time, const Bytes& body) { return FlvTag(tidewire_pub::kTagAudio, time, body); }

// An H.264 sequence header: SPS 67 .., entry 0 a PPS 68 ...
const Bytes kSps = {0x67, 0x42, 0x00, 0x1F, 0xAA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes HevcGluedHeader() {
  // SPS entry, then entry 0 = an HEVC SPS (0x42 ...), one byte, the PPS with
  // its own 2-byte length.
  Bytes body = {0x1C, 0x00, 0, 0, 0, 0x01, 0x01, 0x60, 0x00, 0x00, 0xE1};
  tidewire_pub::PutBe(body, 3, 2);
  body.insert(body.end(), {0x40, 0x01, 0x0C});  // the SPS entry (a VPS here)
  body.push_back(1);                            // E
  tidewire_pub::PutBe(body, 3, 2);
  body.insert(body.end(), {0x42, 0x01, 0x01});
  body.push_back(0x22);  // skipped
  tidewire_pub::PutBe(body, 2, 2);
  body.insert(body.end(), {0x44, 0x01});
  return body;
}

std::vector<TagCase> TagCases() {
  const Bytes cameraConfig = Cat({Nal(32), Nal(33), Nal(34)});
  const Bytes s0 = Cat({Nal(19, {1, 2, 3}), Nal(1, {4})});
  const Bytes s1 = Nal(19, {5, 6, 7, 8});
  const Bytes s2 = Nal(19, {9});
  const float distance = 2.25f;
  Bytes distanceLe(4);
  std::memcpy(distanceLe.data(), &distance, 4);
  Bytes badMarker = tidewire_pub::CameraFrameBody(true, {s0, s1, s2}, {PayloadRecord(-10, {7})});
  // The marker after section 1 (at header + len(s0) + len(s1)) is spoiled.
  badMarker[5 + s0.size() + s1.size()] = 0x00;
  Bytes badRecord = tidewire_pub::CameraFrameBody(true, {s0}, {PayloadRecord(-10, {7})});
  badRecord[badRecord.size() - 8 - 5 - 6] = 0xAB;  // the first record's 0xAA
  Bytes recordTooLong = tidewire_pub::CameraFrameBody(true, {s0}, {});
  recordTooLong[recordTooLong.size() - 1] = 0xFF;  // R runs before the frame
  Bytes payloadPastTrailer = tidewire_pub::CameraFrameBody(false, {s0}, {PayloadRecord(-6, {1, 2, 3})});
  payloadPastTrailer[payloadPastTrailer.size() - 8 - 5 - 8 + 4] = 0x40;  // V of the watermark: 64

  Bytes shortEos = {0x17, 0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x05, 0x00};
  Bytes eosOne = {0x17, 0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};

  return {
      {"AacConfig", Audio(40, {0xAF, 0x00, 0x12, 0x10}), false, {{AUDIO_CONFIG, 0, false, 40, 0, {0x12, 0x10}}}, 1,
       false},
      {"AacFrame", Audio(41, {0xAF, 0x01, 0x21, 0x22, 0x23}), false, {{AUDIO_DATA, 0, false, 41, 0, {0x21, 0x22, 0x23}}},
       1, false},
      {"AacUpperTagBitsIgnored", FlvTag(0x20 | 8, 41, {0xAF, 0x01, 0x21}), false,
       {{AUDIO_DATA, 0, false, 41, 0, {0x21}}}, 1, false},
      {"Mp3Refused", Audio(1, {0x2F, 0x01, 0x00}), false, {}, 0, false},
      {"AacPacketType2Refused", Audio(1, {0xAF, 0x02, 0x00}), false, {}, 0, false},
      {"AudioBodyTooShort", Audio(1, {0xAF}), false, {}, 0, false},
      {"ScriptData", FlvTag(18, 7, {0x02, 0x00, 0x01, 'x'}), false, {{METADATA, 0, false, 7, 0, {0x02, 0x00, 0x01, 'x'}}},
       1, false},
      {"UnknownTagSkipped", FlvTag(15, 7, {1, 2, 3}), false, {}, 0, false},
      {"VideoCodec10Refused", Video(1, {0x1A, 0x01, 0, 0, 0, 0, 0, 0, 1}), false, {}, 0, false},
      {"VideoBodyTooShort", Video(1, {0x17, 0x01, 0}), false, {}, 0, false},
      {"AvcSequenceHeader", Video(5, tidewire_pub::AvcSequenceHeaderBody(kSps, kPps)), false,
       {{VIDEO_CONFIG, 0, true, 5, 7, Cat({kStart, kSps, kStart, kPps})}, {VIDEO_INFO, 1, true, 5, 0, {}}}, 1, true},
      {"HevcSpsWithGluedPps", Video(6, HevcGluedHeader()), false,
       {{VIDEO_CONFIG, 0, true, 6, 12,
         Cat({kStart, {0x40, 0x01, 0x0C}, kStart, {0x42, 0x01, 0x01}, kStart, {0x44, 0x01}})},
        {VIDEO_INFO, 1, true, 6, 0, {}}},
       1, true},
      {"CameraSequenceHeader", Video(0, tidewire_pub::CameraSequenceHeaderBody(3, cameraConfig, {9, 8, 7})), false,
       {{VIDEO_CONFIG, 0, true, 0, 12, cameraConfig}, {VIDEO_INFO, 3, true, 0, 0, {9, 8, 7}}}, 1, true},
      {"SequenceHeaderWithoutEntries",
       Video(0, Cat({{0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42}, {0x00}})), false,
       {{VIDEO_INFO, 1, true, 0, 0, {}}}, 1, true},
      {"EntryLongerThanBody",
       Video(0, Cat({{0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42},
                     {0x01, 0x00, 0x40, 0x68, 0x01}})),
       false, {{VIDEO_INFO, 1, true, 0, 0, {}}}, 1, true},
      {"SequenceHeaderTooShort", Video(0, {0x17, 0x00, 0, 0, 0, 0x01, 0x42}), false, {}, 0, false},
      {"SpsLongerThanBody", Video(0, {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x09, 0x67}),
       false, {}, 0, false},
      {"CameraFrameSideDataFirst",
       Video(100, tidewire_pub::CameraFrameBody(true, {s0, s1, s2},
                                                {StitchDistanceRecord(distance), PayloadRecord(-10, {'g', 'o'})})),
       true,
       {{STITCH_DISTANCE, 0, false, 0, 0, distanceLe},
        {COMMAND, 0, false, 0, 0, {'g', 'o'}},
        {0, 0, true, 100, 0, s0, 1},
        {1, 0, true, 100, 0, s1, 1},
        {2, 0, true, 100, 0, s2, 1}},
       1, true},
      {"CameraFrameRecordsOutOfOrder",
       Video(101, tidewire_pub::CameraFrameBody(false, {s0, s1, s2}, {}, {2, 0, 1})), true,
       {{0, 0, false, 101, 0, s0, 1}, {1, 0, false, 101, 0, s1, 1}, {2, 0, false, 101, 0, s2, 1}}, 1, true},
      {"SectionWithoutMarker", Video(102, badMarker), true,
       {{COMMAND, 0, false, 0, 0, {7}}, {0, 0, true, 102, 0, s0, 1}}, 1, true},
      {"RecordWithoutAA", Video(103, badRecord), true, {}, 1, true},
      {"RecordAreaBeforeFrame", Video(104, recordTooLong), true, {}, 0, true},
      {"PayloadPastTrailer", Video(105, payloadPastTrailer), true, {}, 1, true},
      {"NegativeTypesPassThrough",
       Video(106, tidewire_pub::CameraFrameBody(true, {s0}, {PayloadRecord(-20, {1}), PayloadRecord(-7, {2})})), true,
       {{-20, 0, false, 0, 0, {1}}, {-7, 0, false, 0, 0, {2}}, {0, 0, true, 106, 0, s0, 1}}, 1, true},
      {"FrameShorterThanTrailer", Video(107, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x26}), true, {}, 0, true},
      {"TrailerlessFirstFrameWithVps",
       Video(108, tidewire_pub::AnnexBFrameBody(true, Cat({Nal(32), Nal(33), Nal(34), Nal(19, {1, 2})}))), false,
       {{VIDEO_CONFIG, 0, true, 108, 12, Cat({Nal(32), Nal(33), Nal(34)})},
        {VIDEO_INFO, 1, true, 108, 0, {}},
        {0, 0, true, 108, 0, Nal(19, {1, 2}), 1}},
       1, true},
      {"TrailerlessFrameWithoutVpsGivesNoConfig",
       Video(109, tidewire_pub::AnnexBFrameBody(false, Cat({Nal(1, {3}), Nal(1, {4})}))), false,
       {{0, 0, false, 109, 0, Cat({Nal(1, {3}), Nal(1, {4})}), 1}}, 1, false},
      {"TrailerlessLaterFrame", Video(110, tidewire_pub::AnnexBFrameBody(true, Cat({Nal(32), Nal(19, {5})}))), true,
       {{0, 0, true, 110, 0, Cat({Nal(32), Nal(19, {5})}), 1}}, 1, true},
      {"EndOfSequencePause", Video(111, tidewire_pub::EndOfSequenceBody(true)), false,
       {{PAUSE, 0, true, 111, 0, {0x00}}}, 1, false},
      {"EndOfSequenceResume", Video(112, tidewire_pub::EndOfSequenceBody(false)), false,
       {{PAUSE, 0, false, 112, 0, {0x00}}}, 1, false},
      {"EndOfSequenceOneByte", Video(113, eosOne), false, {{PAUSE, 0, false, 113, 0, {0x00}}}, 1, false},
      {"EndOfSequenceTruncated", Video(114, shortEos), false, {}, 0, false},
      {"UnknownPacketType", Video(115, {0x17, 0x03, 0, 0, 0, 1, 2, 3}), false, {}, 0, false},
      {"TimestampHighBitNegative", Audio(0x80000000u, {0xAF, 0x01, 0x01}),
       false, {{AUDIO_DATA, 0, false, INT32_MIN, 0, {0x01}}}, 1, false},
      {"TimestampExtendedByte", Audio(0x01000005u, {0xAF, 0x01, 0x01}), false,
       {{AUDIO_DATA, 0, false, 0x01000005, 0, {0x01}}}, 1, false},
  };
}

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class TidewireCameraTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(TidewireCameraTags, Items) {
  const TagCase& c = GetParam();
  const int32_t counterBefore = CurrentZerinFrameNumber();
  ParseResult r = Parse(c.chunk, c.configSentBefore);
  EXPECT_EQ(r.batches, c.batches);
  EXPECT_EQ(r.configSent, c.configSentAfter);
  ASSERT_EQ(r.items.size(), c.expected.size());
  for (size_t i = 0; i < r.items.size(); ++i) {
    const Item& got = r.items[i];
    const Expect& want = c.expected[i];
    EXPECT_EQ(got.type, want.type) << i;
    EXPECT_EQ(got.frameIndex, want.frame > 0 ? counterBefore + want.frame : want.frameIndex) << i;
    EXPECT_EQ(got.key, want.key) << i;
    EXPECT_EQ(got.pts, want.pts) << i;
    EXPECT_EQ(got.codec, want.codec) << i;
    EXPECT_EQ(got.data, want.data) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Tags, TidewireCameraTags, ::testing::ValuesIn(TagCases()),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

// Every coded frame counts, also one whose payload is then refused; the
// batch handler is called with the tag's own time.
TEST(TidewireCameraChunk, CodedFramesAdvanceTheCounterEvenWhenRefused) {
  const int32_t before = CurrentZerinFrameNumber();
  ParseResult r = Parse(Video(7, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x26}), true);
  EXPECT_EQ(r.batches, 0);
  EXPECT_EQ(CurrentZerinFrameNumber(), before + 1);
  // Not a coded frame (sequence header, end of sequence): no count.
  Parse(Video(7, tidewire_pub::EndOfSequenceBody(true)));
  EXPECT_EQ(CurrentZerinFrameNumber(), before + 1);
}

// A first chunk of a connection holds the FLV header and several tags; each
// coded frame is parsed within its own body, also when it is not the last
// tag of the chunk.
TEST(TidewireCameraChunk, GroupedTagsEachWithinItsOwnBody) {
  const Bytes config = Cat({Nal(32), Nal(33), Nal(34)});
  const Bytes s0 = Nal(19, {1, 1, 1});
  const Bytes s1 = Nal(19, {2, 2});
  const Bytes plain = Cat({Nal(32), Nal(19, {3})});
  const Bytes chunk = Cat({tidewire_pub::FlvFileHeader(),
                           FlvTag(18, 0, {0x02, 0x00, 0x00}),
                           Video(0, tidewire_pub::CameraSequenceHeaderBody(2, config, {})),
                           Audio(0, {0xAF, 0x00, 0x11, 0x90}),
                           Video(33, tidewire_pub::CameraFrameBody(true, {s0, s1}, {PayloadRecord(-6, {5})})),
                           Video(66, tidewire_pub::AnnexBFrameBody(false, plain)),
                           Audio(70, {0xAF, 0x01, 0x42})});
  const int32_t before = CurrentZerinFrameNumber();
  ParseResult r = Parse(chunk);
  EXPECT_EQ(r.batches, 6);
  std::vector<int32_t> types;
  for (const Item& item : r.items) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<int32_t>{METADATA, VIDEO_CONFIG, VIDEO_INFO, AUDIO_CONFIG, WATERMARK, 0, 1, 0,
                                         AUDIO_DATA}));
  EXPECT_EQ(r.items[5].data, s0);
  EXPECT_EQ(r.items[6].data, s1);
  EXPECT_EQ(r.items[5].frameIndex, before + 1);
  // The trailer-less frame ends with its own body, not with the audio tag
  // behind it.
  EXPECT_EQ(r.items[7].data, plain);
  EXPECT_EQ(r.items[7].frameIndex, before + 2);
  EXPECT_EQ(r.items[7].unitPts, 66);
  EXPECT_EQ(r.items[8].data, Bytes{0x42});
}

// A tag whose body (or header) runs past the bytes read so far is not
// walked: the walk answers how far it got, and the reader keeps the rest for
// the next read.
TEST(TidewireCameraChunk, TagsNotYetWholeAreLeftForTheNextRead) {
  const Bytes first = Audio(1, {0xAF, 0x01, 0x01});
  Bytes oversized = Audio(2, {0xAF, 0x01, 0x02});
  oversized[1] = 0x7F;  // body size far beyond the chunk
  Bytes chunk = Cat({first, oversized, Audio(3, {0xAF, 0x01, 0x03})});
  Collector collector;
  bool configSent = false;
  EXPECT_EQ(ParseCameraChunk(chunk.data(), static_cast<int>(chunk.size()), &configSent, collector.Handler()),
            static_cast<int>(first.size()));
  EXPECT_EQ(collector.Items().size(), 1u);

  // Fewer than a tag header's bytes, an FLV header alone, nothing at all.
  EXPECT_TRUE(Parse(Bytes(10, 0)).items.empty());
  EXPECT_TRUE(Parse(tidewire_pub::FlvFileHeader()).items.empty());
  EXPECT_TRUE(Parse({}).items.empty());
}

// However a read cuts the stream, the tags arrive whole and once: the bytes
// not walked, followed by the next read's, give every item of the stream.
TEST(TidewireCameraChunk, ACutAnywhereLosesNothing) {
  const Bytes config = Cat({Nal(32), Nal(33), Nal(34)});
  const Bytes stream = Cat({tidewire_pub::FlvFileHeader(),
                            Video(0, tidewire_pub::CameraSequenceHeaderBody(2, config, {7})),
                            Video(33, tidewire_pub::CameraFrameBody(true, {Nal(19, {1, 1}), Nal(19, {2})}, {})),
                            Audio(40, {0xAF, 0x00, 0x11, 0x90})});
  const ParseResult whole = Parse(stream);
  ASSERT_EQ(whole.items.size(), 5u);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Collector collector;
    bool configSent = false;
    Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const int walked = ParseCameraChunk(buffer.data(), static_cast<int>(buffer.size()), &configSent, collector.Handler());
    ASSERT_GE(walked, 0);
    ASSERT_LE(static_cast<size_t>(walked), cut);
    Bytes rest(stream.begin() + walked, stream.end());
    EXPECT_EQ(ParseCameraChunk(rest.data(), static_cast<int>(rest.size()), &configSent, collector.Handler()),
              static_cast<int>(rest.size()));
    const std::vector<Item> items = collector.Items();
    ASSERT_EQ(items.size(), whole.items.size()) << "cut at " << cut;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].type, whole.items[i].type) << "cut at " << cut;
      EXPECT_EQ(items[i].data, whole.items[i].data) << "cut at " << cut;
    }
  }
}

// Camera readers of one process continue one counter: a second reader's
// first frame does not start again at 1.
TEST(TidewireCameraChunk, ReadersShareOneFrameCounter) {
  const Bytes frame = Video(1, tidewire_pub::CameraFrameBody(true, {Nal(19)}, {}));
  ParseResult first = Parse(frame, true);
  ParseResult second = Parse(frame, false);
  ASSERT_EQ(first.items.size(), 1u);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_EQ(second.items[0].frameIndex, first.items[0].frameIndex + 1);
}

TEST(TidewireFrameCounter, WrapsPastZero) {
  SetZerinFrameNumberForTest(INT32_MAX);
  EXPECT_EQ(NextZerinFrameNumber(), INT32_MIN);
  SetZerinFrameNumberForTest(-1);
  EXPECT_EQ(NextZerinFrameNumber(), 1);
  EXPECT_EQ(NextZerinFrameNumber(), 2);
}

struct ItemCase {
  const char* name;
  const uint8_t* bytes;
  int32_t size;
  size_t expectedSize;
};

TEST(TidewireNaluInfo, PayloadIsCopiedOrEmpty) {
  static const uint8_t kBytes[5] = {1, 2, 3, 4, 5};
  const ItemCase cases[] = {
      {"NullPointerWithCount", nullptr, 5, 0},
      {"ZeroCount", kBytes, 0, 0},
      {"NegativeCount", kBytes, -3, 0},
      {"Copied", kBytes, 5, 5},
      {"Part", kBytes, 2, 2},
  };
  for (const ItemCase& c : cases) {
    NaluInfo item(VIDEO_INFO, 4, true, c.bytes, c.size, 9, 0);
    ASSERT_EQ(item.data.size(), c.expectedSize) << c.name;
    if (c.expectedSize) EXPECT_EQ(std::memcmp(item.data.data(), kBytes, c.expectedSize), 0) << c.name;
    EXPECT_EQ(item.frameIndex, 4);
    EXPECT_EQ(item.pts, 9);
  }
  // The item owns a copy: the source buffer may be rewritten afterwards.
  uint8_t buffer[3] = {7, 8, 9};
  NaluInfo item(0, 1, false, buffer, 3, 0, 0);
  buffer[0] = 0;
  EXPECT_EQ(item.data[0], 7);
}

}  // namespace
