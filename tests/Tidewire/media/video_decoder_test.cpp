// The sub-stream decoder without OpenGL: the packet cap and the drop to the
// next key frame as tables, the read-ahead wait for room, the
// send-and-resend rule, and real H.264 and HEVC decoding into the ten slots
// (order, equal-pts rule, discard of late frames, the configuration packet,
// the slot wait and a prompt stop).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decode_video.h"
#include "decoder/ffmpeg_steps.h"
#include "media_packets.h"
#include "qortest/wait.h"
#include "video_clips.h"

namespace {


void NoTextures(int, int, int, int, uint64_t, uint64_t, uint64_t) {}

NaluPtr Packet(bool key, int64_t pts) {
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
  return std::make_unique<NaluInfo>(0, 1, key, bytes, 5, pts, 0);
}

// A decoder whose thread waits for textures that no render event makes:
// its queue only changes by the calls of the test.
std::unique_ptr<DecodeVideo> IdleDecoder() {
  return std::make_unique<DecodeVideo>(0, 64, 64, false, std::vector<uint8_t>{}, &NoTextures);
}

struct CapCase {
  const char* name;
  std::string keys;  // one letter per packet in arrival order: K key frame, P other
  size_t remaining;
  int64_t headPts;  // pts of the head afterwards (the packet's index), -1 when empty
  // Packets that arrive next, and how many are queued after them: a queue
  // the cap emptied takes nothing but a key frame, then everything again.
  std::string then = "";
  size_t remainingThen = 0;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class TidewireVideoCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(TidewireVideoCap, DropsToTheNextKeyFrame) {
  const CapCase& c = GetParam();
  auto decoder = IdleDecoder();
  for (size_t i = 0; i < c.keys.size(); ++i) decoder->addNaluInfo(Packet(c.keys[i] == 'K', static_cast<int64_t>(i)));
  EXPECT_EQ(static_cast<size_t>(decoder->getQueueSize()), c.remaining);
  EXPECT_EQ(decoder->awaitingKeyFrame(), c.remaining == 0);
  if (c.then.empty()) return;
  for (size_t i = 0; i < c.then.size(); ++i) decoder->addNaluInfo(Packet(c.then[i] == 'K', static_cast<int64_t>(500 + i)));
  EXPECT_EQ(static_cast<size_t>(decoder->getQueueSize()), c.remainingThen);
  EXPECT_FALSE(decoder->awaitingKeyFrame());
}

std::string Repeat(char letter, int count) { return std::string(count, letter); }

const CapCase kCaps[] = {
    // The head goes whatever it is, then everything up to a key frame.
    {"KeyHeadThenKey", "KK" + Repeat('P', 199), 200, 1},
    {"NoKeyAfterHead", "K" + Repeat('P', 200), 0, -1},
    // The packets after an emptied queue lost their references: they wait
    // for the next key frame.
    {"NoKeyAfterHeadThenWaitsForAKeyFrame", "K" + Repeat('P', 200), 0, -1, "PPPKPP", 3},
    {"KeyInTheMiddle", "K" + Repeat('P', 9) + "K" + Repeat('P', 190), 191, 10, "PP", 193},
    {"UnderTheCap", Repeat('P', 200), 200, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, TidewireVideoCap, ::testing::ValuesIn(kCaps),
                         [](const ::testing::TestParamInfo<CapCase>& info) { return info.param.name; });

TEST(TidewireVideoQueue, DropPaket) {
  auto decoder = IdleDecoder();
  decoder->dropPaket();  // empty: nothing happens
  EXPECT_EQ(decoder->getQueueSize(), 0);
  decoder->addNaluInfo(Packet(true, 1));
  decoder->addNaluInfo(Packet(false, 2));
  decoder->addNaluInfo(Packet(false, 3));
  decoder->dropPaket();  // the only key frame is the head: all go
  EXPECT_EQ(decoder->getQueueSize(), 0);
  // Until the next key frame, what comes is discarded.
  decoder->addNaluInfo(Packet(false, 4));
  EXPECT_EQ(decoder->getQueueSize(), 0);
  decoder->addNaluInfo(Packet(true, 5));
  decoder->addNaluInfo(Packet(false, 6));
  decoder->addNaluInfo(Packet(false, 7));
  decoder->addNaluInfo(Packet(true, 8));
  decoder->addNaluInfo(Packet(false, 9));
  EXPECT_EQ(decoder->getQueueSize(), 5);
  decoder->dropPaket();  // to the key frame at 8, which stays
  EXPECT_EQ(decoder->getQueueSize(), 2);
  EXPECT_FALSE(decoder->awaitingKeyFrame());
}

// The read thread's wait for room under the read-ahead limit: it ends when
// the decode thread takes a packet, when a drop cuts the queue, and at once
// when interrupted (the receiver's teardown); a queue within the limit does
// not wait at all.
TEST(TidewireVideoQueue, ReadAheadWaitEndsWhenThePacketsGo) {
  struct Case {
    const char* name;
    void (*release)(DecodeVideo& decoder);
    bool room;
  };
  const Case cases[] = {
      {"DecodeThreadTakes", [](DecodeVideo& d) { d.setTextureIds(1, 2, 3); }, true},
      {"RenderThreadDrops", [](DecodeVideo& d) { d.dropPaket(); }, true},
      {"Interrupted", [](DecodeVideo& d) { d.interruptQueueWait(); }, false},
  };
  for (const Case& c : cases) {
    auto decoder = IdleDecoder();
    EXPECT_TRUE(decoder->waitForQueueAtMost(100)) << c.name;  // empty: no wait
    for (int i = 0; i < 101; ++i) decoder->addNaluInfo(Packet(i == 0 || i == 50, i));
    std::atomic<int> result{-1};
    std::thread reader([&] { result = decoder->waitForQueueAtMost(100) ? 1 : 0; });
    // Nothing takes a packet while the decode thread waits for its textures.
    EXPECT_EQ(decoder->getQueueSize(), 101) << c.name;
    c.release(*decoder);
    EXPECT_TRUE(qortest::WaitUntil([&] { return result.load() != -1; }, std::chrono::seconds(30))) << c.name;
    reader.join();
    EXPECT_EQ(result.load(), c.room ? 1 : 0) << c.name;
    if (!c.room) {
      EXPECT_EQ(decoder->getQueueSize(), 101) << c.name;
      EXPECT_FALSE(decoder->waitForQueueAtMost(100)) << c.name;  // every later wait ends at once
    }
  }
}

TEST(TidewireVideoSend, ResendAfterReceive) {
  const int kAgain = -11;
  struct Case {
    std::vector<int> sends;     // successive send results
    std::vector<int> receives;  // successive receive results
    int result;
    size_t sent, received;
  } cases[] = {
      {{0}, {}, 0, 1, 0},
      {{kAgain, 0}, {0}, 0, 2, 1},                // output taken, then accepted
      {{kAgain, kAgain, 0}, {0, 0}, 0, 3, 2},
      {{kAgain}, {-4}, -4, 1, 1},                 // stopped while waiting for a slot
      {{-22}, {}, -22, 1, 0},                     // refused: no receive
      {{kAgain, kAgain, kAgain, kAgain}, {0, 0, 0}, kAgain, 4, 3},  // bounded
  };
  for (const Case& c : cases) {
    size_t sent = 0, received = 0;
    int r = tidewire::SendWithResend([&] { return c.sends[sent++]; }, [&] { return c.receives[received++]; }, kAgain,
                                     static_cast<int>(c.receives.size()));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(received, c.received);
  }
}

// Starts decoding: without a texture callback the first render-side call
// lets the decode thread go on (no OpenGL is loaded here, nothing is made).
std::unique_ptr<DecodeVideo> RunningDecoder(const std::vector<uint8_t>& config, bool hevc = false) {
  auto decoder = std::make_unique<DecodeVideo>(0, 320, 240, hevc, config, nullptr);
  EXPECT_FALSE(decoder->hasDecodeFrame());
  return decoder;
}

// Feeds the clip's packets with the given pts, then `tail` more packets of
// the clip stamped far ahead, which push the frames still held by the
// decoder's threads out.
void Feed(DecodeVideo& decoder, const twtest::Packets& clip, const std::vector<int64_t>& pts, size_t tail) {
  size_t i = 0;
  for (; i < pts.size(); ++i) {
    auto item = twtest::Copy(clip.items[i]);
    item->pts = pts[i];
    decoder.addNaluInfo(std::move(item));
  }
  for (size_t t = 0; t < tail && i < clip.items.size(); ++t, ++i) {
    auto item = twtest::Copy(clip.items[i]);
    item->pts = 100000 + static_cast<int64_t>(t);
    decoder.addNaluInfo(std::move(item));
  }
}

// Takes every decoded frame below 100000 in the order the render side shows them.
std::vector<int64_t> Shown(DecodeVideo& decoder, size_t expected) {
  std::vector<int64_t> shown;
  qortest::WaitUntil(
      [&] {
        int64_t r;
        while ((r = decoder.updateTexture(-1000)) >= 0 && r < 100000) shown.push_back(r);
        return shown.size() >= expected;
      },
      std::chrono::seconds(60));
  return shown;
}

TEST(TidewireVideoDecode, EqualPtsAreRaised) {
  std::string path = twtest::VideoClip("tw_dec_320.ts", "320x240", 24);
  twtest::Packets clip = twtest::Demux(path, "video");
  auto decoder = RunningDecoder({});
  // The first frame's 0 meets the initial last pts 0 and becomes 1.
  Feed(*decoder, clip, {0, 1000, 1000, 1001, 1500}, 8);
  EXPECT_EQ(Shown(*decoder, 5), (std::vector<int64_t>{1, 1000, 1001, 1002, 1500}));
}

TEST(TidewireVideoDecode, FramesNotNewerThanTheClockAreDiscarded) {
  std::string path = twtest::VideoClip("tw_dec_320.ts", "320x240", 24);
  twtest::Packets clip = twtest::Demux(path, "video");
  auto decoder = RunningDecoder({});
  Feed(*decoder, clip, {480, 520}, 8);
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder->hasDecodeFrame() && !decoder->isBufferEmpty(); },
                                 std::chrono::seconds(60)));
  // Both early frames are in their slots before the first call.
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder->getQueueSize() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(decoder->updateTexture(500), -4);
  EXPECT_EQ(decoder->updateTexture(500), 520);
}

TEST(TidewireVideoDecode, EmptyOrContainerConfigurationIsNotSent) {
  std::string path = twtest::VideoClip("tw_dec_320.ts", "320x240", 24);
  twtest::Packets clip = twtest::Demux(path, "video");
  // An empty configuration (an FFmpeg-path stream without kept extradata)
  // and an avcC record (extradata kept from FLV) both leave the stream
  // decodable: its parameter sets come in band.
  const std::vector<std::vector<uint8_t>> configs = {{}, {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04}};
  for (const auto& config : configs) {
    auto decoder = RunningDecoder(config);
    Feed(*decoder, clip, {10, 20, 30}, 8);
    EXPECT_EQ(Shown(*decoder, 3), (std::vector<int64_t>{10, 20, 30}));
  }
}

TEST(TidewireVideoDecode, AnnexBConfigurationGoesFirst) {
  // HEVC from x265 with the parameter sets only in the configuration, as
  // the camera sends them: the first packet without them still decodes.
  std::string path = twtest::VideoClip("tw_dec_hevc_320.ts", "320x240", 24, true);
  twtest::Packets clip = twtest::Demux(path, "video");
  // Move the first packet's parameter sets (VPS, SPS, PPS) into the configuration.
  std::vector<uint8_t> config, rest;
  for (const std::vector<uint8_t>& nal : twtest::SplitNals(clip.items[0].data)) {
    int type = (nal[0] >> 1) & 0x3F;
    std::vector<uint8_t>& to = type >= 32 && type <= 34 ? config : rest;
    to.insert(to.end(), {0, 0, 0, 1});
    to.insert(to.end(), nal.begin(), nal.end());
  }
  ASSERT_FALSE(config.empty());
  clip.items[0].data = rest;
  auto decoder = RunningDecoder(config, true);
  Feed(*decoder, clip, {10, 20}, 8);
  EXPECT_EQ(Shown(*decoder, 2), (std::vector<int64_t>{10, 20}));
}

TEST(TidewireVideoDecode, FullSlotsHoldThePacketsBackAndStopPromptly) {
  std::string path = twtest::VideoClip("tw_dec_320_g10.ts", "320x240", 300, false, {"-g", "10"});
  twtest::Packets clip = twtest::Demux(path, "video");
  auto decoder = RunningDecoder({});
  size_t next = 0;
  for (; next < 40; ++next) decoder->addNaluInfo(twtest::Copy(clip.items[next]));
  // No render event frees a slot: ten frames are decoded, then the decode
  // thread waits for a slot and takes no more packets.
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder->filledSlotCount() == DecodeVideo::kSlotCount; },
                                 std::chrono::seconds(60)));
  int held = decoder->getQueueSize();
  EXPECT_GT(held, 0);
  for (; next < clip.items.size(); ++next) decoder->addNaluInfo(twtest::Copy(clip.items[next]));
  // The rest piles up to the cap, which cuts back to key frames.
  EXPECT_LE(decoder->getQueueSize(), 200);
  EXPECT_GT(decoder->getQueueSize(), 150);
  EXPECT_EQ(decoder->filledSlotCount(), DecodeVideo::kSlotCount);
  // The decode thread sits in its slot wait; destruction ends it.
  auto start = std::chrono::steady_clock::now();
  decoder.reset();
  EXPECT_LT(qortest::ElapsedMs(start), 5000);
}

TEST(TidewireVideoDecode, HasDecodeFrameStaysTrue) {
  std::string path = twtest::VideoClip("tw_dec_320.ts", "320x240", 24);
  twtest::Packets clip = twtest::Demux(path, "video");
  auto decoder = RunningDecoder({});
  EXPECT_FALSE(decoder->hasDecodeFrame());
  Feed(*decoder, clip, {10}, 8);
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder->hasDecodeFrame(); }, std::chrono::seconds(60)));
  while (decoder->updateTexture(-1000) >= 0) {
  }
  EXPECT_TRUE(decoder->isBufferEmpty());
  EXPECT_TRUE(decoder->hasDecodeFrame());
}

}  // namespace
