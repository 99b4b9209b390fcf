// The decision between the camera road and the FFmpeg road from the camera
// reader's own tags (RoadDecision), and the tag watch that shows them to it.
#include <gtest/gtest.h>

#include "flv_camera.h"
#include "reader/camera_format.h"
#include "receiver/camera_peek.h"
#include "tw_test_util.h"

namespace {

using tidewire_pub::Bytes;
using tidewire_pub::kTagAudio;
using tidewire_pub::kTagScript;
using tidewire_pub::kTagVideo;

struct Tag {
  int type;
  int64_t pts;
  Bytes body;
};

const Bytes kCameraHeader = tidewire_pub::CameraSequenceHeaderBody(4, {0, 0, 0, 1, 0x40, 0x01}, {});
const Bytes kAvcHeader = tidewire_pub::AvcSequenceHeaderBody({0x67, 0x42, 0x00, 0x1F}, {0x68, 0xCE});
const Bytes kAac = tidewire_pub::AacBody(1, {1, 2, 3});
const Bytes kMetadata = tidewire_pub::MetadataBody(320, 192, 30);
// A camera frame before any header (a relay that lost the header).
const Bytes kCameraFrame = tidewire_pub::CameraFrameBody(true, {{0, 0, 0, 1, 0x26, 0x01}}, {});

Bytes WithCodec(Bytes body, int codec) {
  body[0] = static_cast<uint8_t>((body[0] & 0xF0) | codec);
  return body;
}
Bytes Truncated(const Bytes& body, size_t size) { return Bytes(body.begin(), body.begin() + static_cast<long>(size)); }

struct DecisionCase {
  const char* name;
  std::vector<Tag> tags;
  PeekVerdict verdict;
  size_t decidedAt;  // index of the tag that decided (tags.size() when none did)
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

std::vector<Tag> AudioFor(int64_t fromMs, int64_t toMs) {
  std::vector<Tag> tags;
  for (int64_t t = fromMs; t <= toMs; t += 21) tags.push_back({kTagAudio, t, kAac});
  return tags;
}
std::vector<Tag> Then(std::vector<Tag> a, const std::vector<Tag>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<DecisionCase> Cases() {
  const size_t audio5s = AudioFor(0, 5000).size();
  return {
      {"CameraHeader", {{kTagScript, 0, kMetadata}, {kTagVideo, 0, kCameraHeader}}, PeekVerdict::kCamera, 1},
      {"CameraHeaderAfterSound", Then(AudioFor(7000, 7900), {{kTagVideo, 7900, kCameraHeader}}), PeekVerdict::kCamera,
       AudioFor(7000, 7900).size()},
      {"CameraHeaderAsHevc", {{kTagVideo, 0, WithCodec(kCameraHeader, 12)}}, PeekVerdict::kCamera, 0},
      {"AvcHeader", {{kTagScript, 0, kMetadata}, {kTagVideo, 0, kAvcHeader}}, PeekVerdict::kOther, 1},
      {"SignatureCutShort", {{kTagVideo, 0, Truncated(kCameraHeader, 5 + 26)}}, PeekVerdict::kOther, 0},
      {"HeaderWithoutRecord", {{kTagVideo, 0, Truncated(kCameraHeader, 2)}}, PeekVerdict::kOther, 0},
      {"OtherVideoCodec", {{kTagVideo, 0, WithCodec(kAvcHeader, 2)}}, PeekVerdict::kOther, 0},
      {"FrameBeforeAnyHeaderTellsNothing", {{kTagVideo, 0, kCameraFrame}, {kTagVideo, 33, kCameraHeader}},
       PeekVerdict::kCamera, 1},
      {"EmptyVideoTagTellsNothing", {{kTagVideo, 0, {}}, {kTagVideo, 0, kAvcHeader}}, PeekVerdict::kOther, 1},
      // A relay stamps the metadata it sends a new player with 0, the sound
      // with the stream's time: only sound and pictures span time.
      {"MetadataAtZeroBeforeLateSound",
       Then({{kTagScript, 0, kMetadata}}, Then(AudioFor(7066, 7200), {{kTagVideo, 7200, kCameraHeader}})),
       PeekVerdict::kCamera, 1 + AudioFor(7066, 7200).size()},
      {"SoundAloneForFiveSecondsGivesUp", AudioFor(0, 5100), PeekVerdict::kOther, audio5s},
      {"SoundAloneJustUnderFiveSeconds", AudioFor(0, 4990), PeekVerdict::kDeciding, AudioFor(0, 4990).size()},
      {"TimeRunningBackCountsToo", {{kTagAudio, 6000, kAac}, {kTagAudio, 500, kAac}}, PeekVerdict::kOther, 1},
      {"TooManyTagsGiveUp", std::vector<Tag>(RoadDecision::kUndecidedTags, Tag{kTagScript, 0, kMetadata}),
       PeekVerdict::kOther, static_cast<size_t>(RoadDecision::kUndecidedTags) - 1},
  };
}

class TidewireRoadDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(TidewireRoadDecision, FromTheTags) {
  const DecisionCase& c = GetParam();
  RoadDecision decision;
  size_t decidedAt = c.tags.size();
  for (size_t i = 0; i < c.tags.size(); ++i) {
    const Tag& tag = c.tags[i];
    const PeekVerdict v = decision.Observe(tag.type, tag.pts, tag.body.empty() ? nullptr : tag.body.data(), tag.body.size());
    if (v != PeekVerdict::kDeciding && decidedAt == c.tags.size()) decidedAt = i;
  }
  EXPECT_EQ(decision.Verdict(), c.verdict);
  EXPECT_EQ(decidedAt, c.decidedAt);
  // A decision stands whatever comes after it.
  const PeekVerdict before = decision.Verdict();
  if (before != PeekVerdict::kDeciding) {
    EXPECT_EQ(decision.Observe(kTagVideo, 0, kAvcHeader.data(), kAvcHeader.size()), before);
    EXPECT_EQ(decision.Observe(kTagVideo, 0, kCameraHeader.data(), kCameraHeader.size()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TidewireRoadDecision, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

// The watch sees every whole tag once, in order, with its body as received,
// before the parse rewrites length fields to start codes; a tag not yet
// whole is not shown until a later walk has it whole.
TEST(TidewireCameraChunk, WatchSeesEachWholeTagBeforeItsParse) {
  const Bytes frame = tidewire_pub::CameraFrameBody(true, {{0, 0, 0, 1, 0x26, 0x01, 0xAA}}, {});
  Bytes chunk = tidewire_pub::FlvFileHeader();
  for (const Bytes& tag : {tidewire_pub::FlvTag(kTagVideo, 0, kCameraHeader), tidewire_pub::FlvTag(kTagVideo, 33, frame),
                           tidewire_pub::FlvTag(kTagAudio, 40, kAac)})
    chunk.insert(chunk.end(), tag.begin(), tag.end());
  std::vector<Tag> seen;
  const FlvTagWatch watch = [&seen](int type, int64_t pts, const uint8_t* body, size_t size) {
    seen.push_back({type, pts, Bytes(body, body + size)});
  };
  twtest::Collector collector;
  bool configSent = false;
  const int cut = static_cast<int>(chunk.size()) - 3;  // the audio tag not yet whole
  const int walked = ParseCameraChunk(chunk.data(), cut, &configSent, collector.Handler(), watch);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, kTagVideo);
  EXPECT_EQ(seen[0].body, kCameraHeader);
  EXPECT_EQ(seen[1].pts, 33);
  EXPECT_EQ(seen[1].body, frame);  // the FLV length field, not yet 00 00 00 01
  Bytes rest(chunk.begin() + walked, chunk.end());
  ParseCameraChunk(rest.data(), static_cast<int>(rest.size()), &configSent, collector.Handler(), watch);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].type, kTagAudio);
  EXPECT_EQ(seen[2].body, kAac);
}

}  // namespace
