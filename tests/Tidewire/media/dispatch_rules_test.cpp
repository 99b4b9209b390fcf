// The item dispatch's decisions on bytes: the user record near the end of a
// key frame, the SPS in a decoder configuration and the size it gives
// (against x264 and x265 outputs), size and count limits, the stitch
// distance threshold and the camera's HEVC header byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media_packets.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "receiver/dispatch_rules.h"
#include "sps_test_util.h"

namespace {

TEST(TidewireDispatchRules, UserRecordNearTheEnd) {
  struct Case {
    size_t size;
    long markerAt;  // -1: none
    long recordAt;  // -1: not found
  } cases[] = {
      {200, 116, 120},  // t = 4
      {200, 120, 124},  // t = 0
      {200, 111, 115},  // t = 9
      {200, 110, -1},   // t = 10: too far from the end
      {200, -1, -1},
      {80, 0, 4},       // the smallest packet that holds one
      {79, -1, -1},
      {85, 0, 4},       // t = 5
      {90, 0, -1},      // t = 10
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> packet(c.size, 0xAB);
    if (c.markerAt >= 0) {
      const uint8_t marker[] = {0x12, 0x34, 0x56, 0x78};
      std::copy(marker, marker + 4, packet.begin() + c.markerAt);
    }
    const uint8_t* record = tidewire::FindDiyDataRecord(packet.data(), packet.size());
    if (c.recordAt < 0) {
      EXPECT_EQ(record, nullptr) << c.size << " " << c.markerAt;
    } else {
      EXPECT_EQ(record, packet.data() + c.recordAt) << c.size << " " << c.markerAt;
    }
  }
  EXPECT_EQ(tidewire::FindDiyDataRecord(nullptr, 200), nullptr);
}

TEST(TidewireDispatchRules, SizeFromConfiguration) {
  struct Case {
    const char* name;
    bool hevc;
    const char* size;
    int width, height;
  } cases[] = {
      {"tw_cfg_h264_3840x1920.ts", false, "3840x1920", 3840, 1920},
      {"tw_cfg_h264_1920x1080.ts", false, "1920x1080", 1920, 1080},
      // HEVC: the picture size; x265 codes both in larger blocks and marks
      // the extra rows and columns outside the conformance window.
      {"tw_cfg_hevc_3648x2280.ts", true, "3648x2280", 3648, 2280},
      {"tw_cfg_hevc_1002x566.ts", true, "1002x566", 1002, 566},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc2=size=") + c.size + ":rate=30",
                                     "-frames:v", "1", "-pix_fmt", "yuv420p"};
    if (c.hevc) {
      args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"});
    } else {
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
    }
    args.insert(args.end(), {"-f", "mpegts"});
    std::string path = qortest::MediaFixture(c.name, args);
    std::vector<uint8_t> config = twtest::ParameterSetConfig(path, c.hevc);
    const int expectedWidth = c.width, expectedHeight = c.height;
    if (c.hevc) {
      auto trace = qortest_sps::TraceSps(path);
      EXPECT_GT(trace["pic_height_in_luma_samples"], c.height) << c.name << " is not coded with a window";
    }
    ASSERT_FALSE(config.empty()) << c.name;
    int width = 0, height = 0;
    ASSERT_TRUE(tidewire::VideoSizeFromConfig(config.data(), config.size(), c.hevc ? 12 : 7, &width, &height))
        << c.name;
    EXPECT_EQ(width, expectedWidth) << c.name;
    EXPECT_EQ(height, expectedHeight) << c.name;
    // The other codec's SPS header byte is not looked for.
    EXPECT_FALSE(tidewire::VideoSizeFromConfig(config.data(), config.size(), c.hevc ? 7 : 12, &width, &height));
    EXPECT_FALSE(tidewire::VideoSizeFromConfig(config.data(), config.size(), 10, &width, &height));
  }
}

TEST(TidewireDispatchRules, ConfigurationsThatGiveNoSize) {
  int width = 7, height = 7;
  // No start code before the SPS header byte, or a PPS only.
  const std::vector<uint8_t> bare = {0x67, 0x64, 0x00, 0x1F, 0xAC};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x0D, 0x88};
  // An SPS of 16384 x 16384 macroblocks: parsed, but beyond any level.
  const std::vector<uint8_t> huge = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0xE8, 0x00, 0x00, 0x80, 0x00, 0x08,
                                     0x00, 0x00, 0x40, 0x00, 0x08};
  for (const auto& config : {bare, pps, huge})
    EXPECT_FALSE(tidewire::VideoSizeFromConfig(config.data(), config.size(), 7, &width, &height));
  EXPECT_EQ(width, 7);
  EXPECT_EQ(height, 7);
}

TEST(TidewireDispatchRules, Limits) {
  EXPECT_TRUE(tidewire::IsValidVideoSize(1, 1));
  EXPECT_TRUE(tidewire::IsValidVideoSize(3648, 2280));
  EXPECT_TRUE(tidewire::IsValidVideoSize(8192, 4352));
  EXPECT_FALSE(tidewire::IsValidVideoSize(0, 1080));
  EXPECT_FALSE(tidewire::IsValidVideoSize(1920, -16));
  EXPECT_FALSE(tidewire::IsValidVideoSize(16889, 16));
  EXPECT_FALSE(tidewire::IsValidVideoSize(8192, 8192));
  const int counts[][2] = {{1, 1}, {3, 3}, {4, 4}, {5, 4}, {255, 4}, {0, 1}, {-3, 1}};
  for (const auto& c : counts) EXPECT_EQ(tidewire::ClampSubStreamCount(c[0]), c[1]) << c[0];
}

TEST(TidewireDispatchRules, StitchDistance) {
  float last = 0.0f;
  std::vector<float> reported;
  for (float next : {0.0005f, 1.5f, 1.5008f, 1.502f}) {
    uint8_t bytes[4];
    std::memcpy(bytes, &next, 4);  // little-endian on this machine, as the camera sends it
    float read = 0.0f;
    ASSERT_TRUE(tidewire::ReadStitchDistance(bytes, 4, &read));
    if (tidewire::StitchDistanceChanged(last, read)) {
      last = read;
      reported.push_back(read);
    }
  }
  EXPECT_EQ(reported, (std::vector<float>{1.5f, 1.502f}));
  const uint8_t three[3] = {};
  float read = 0.0f;
  EXPECT_FALSE(tidewire::ReadStitchDistance(three, 3, &read));
}

TEST(TidewireDispatchRules, CameraHevcHeaderByte) {
  EXPECT_EQ(tidewire::CameraHevcHeaderByte(0x65), 0x28);
  EXPECT_EQ(tidewire::CameraHevcHeaderByte(0x21), 0x02);
  EXPECT_EQ(tidewire::CameraHevcHeaderByte(0x26), 0x26);
  EXPECT_EQ(tidewire::CameraHevcHeaderByte(0x02), 0x02);
}

}  // namespace

namespace {

// Stream times as they arrive (video and audio mixed) and the receiver's
// times for them: a publisher that starts again continues the timeline.
TEST(TidewireDispatchRules, StreamTimelineAcrossRestarts) {
  struct Step {
    int64_t streamTime;
    int64_t placed;
    bool restarted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady", {{0, 0, false}, {33, 33, false}, {21, 21, false}, {66, 66, false}}},
      {"small steps back stay", {{1000, 1000, false}, {1033, 1033, false}, {100, 100, false}, {1066, 1066, false}}},
      {"restart after 39 minutes",
       {{2340000, 2340000, false}, {2340033, 2340033, false}, {0, 2340073, true}, {33, 2340106, false}}},
      {"audio first in the new run", {{5000, 5000, false}, {4990, 4990, false}, {0, 5040, true}, {10, 5050, false}}},
      {"forward jumps stay", {{100, 100, false}, {100000, 100000, false}, {100033, 100033, false}}},
      {"two restarts", {{3000, 3000, false}, {0, 3040, true}, {1500, 4540, false}, {20, 4580, true}}},
      {"negative tag times", {{-2147483648LL, -2147483648LL, false}, {-2147483615LL, -2147483615LL, false}}},
  };
  for (const Case& c : cases) {
    tidewire::StreamTimeline timeline;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      bool restarted = !c.steps[i].restarted;
      EXPECT_EQ(timeline.Place(c.steps[i].streamTime, &restarted), c.steps[i].placed) << c.name << " step " << i;
      EXPECT_EQ(restarted, c.steps[i].restarted) << c.name << " step " << i;
    }
  }
}

}  // namespace
