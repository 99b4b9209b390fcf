// Frame pacing's rules as tables: the render event's decision, the drops
// after an upload, the wall clock that stands in for missing sound, and a
// run of render events against a clock, which shows the cadence the rules
// give in step, with video ahead and with audio ahead.
#include <gtest/gtest.h>

#include <vector>

#include "receiver/frame_pacing.h"

namespace {

using tidewire::DecidePace;
using tidewire::PaceReason;
using tidewire::PacingWait;

TEST(TidewirePacing, InStepWaitsFifteenThenUploads) {
  PacingWait wait;
  auto d = DecidePace(wait, 5000, 4990, 1000);
  EXPECT_FALSE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kInStep);
  EXPECT_EQ(wait.waitMs, 15);
  EXPECT_TRUE(wait.waiting);
  d = DecidePace(wait, 5000, 4990, 1016);  // 16 ms later: the wait is over
  EXPECT_TRUE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kInStep);
  EXPECT_EQ(d.diff, 5000 - 4990 - 15);
}

TEST(TidewirePacing, VideoAheadWaitsThirtyThreeOnce) {
  PacingWait wait;
  auto d = DecidePace(wait, 5000, 4800, 1000);
  EXPECT_FALSE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kVideoFast);
  EXPECT_EQ(d.diff, 200);
  // A render event 10 ms into the wait holds, 23 ms remain.
  d = DecidePace(wait, 5000, 4800, 1010);
  EXPECT_FALSE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kWaiting);
  EXPECT_EQ(wait.waitMs, 23);
  // The first event after the wait: still fast (200 - 33), and uploads.
  d = DecidePace(wait, 5000, 4800, 1034);
  EXPECT_TRUE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kVideoFast);
  EXPECT_EQ(d.diff, 167);
}

TEST(TidewirePacing, AudioAheadUploadsAtOnce) {
  PacingWait wait;
  auto d = DecidePace(wait, 5000, 5200, 1000);
  EXPECT_TRUE(d.upload);
  EXPECT_EQ(d.reason, PaceReason::kAudioFast);
  EXPECT_FALSE(wait.waiting);
}

TEST(TidewirePacing, DropsAfterAnUpload) {
  struct Case {
    int64_t d;
    int frames;
    bool packets;
  } cases[] = {
      {-299, 0, false}, {-300, 1, false}, {-350, 1, false}, {-399, 1, false},
      {-400, 2, true},  {-401, 1, true},  {-450, 1, true},  {0, 0, false}, {500, 0, false},
  };
  for (const Case& c : cases) {
    tidewire::VideoDrop drop = tidewire::VideoDropFor(c.d);
    EXPECT_EQ(drop.frames, c.frames) << c.d;
    EXPECT_EQ(drop.packets, c.packets) << c.d;
  }
}

TEST(TidewirePacing, AudioPullLiveness) {
  EXPECT_FALSE(tidewire::AudioPullIsLive(false, 1000, 1000));
  EXPECT_FALSE(tidewire::AudioPullIsLive(true, -1, 1000));
  EXPECT_TRUE(tidewire::AudioPullIsLive(true, 1000, 1500));
  EXPECT_FALSE(tidewire::AudioPullIsLive(true, 1000, 1501));
}

TEST(TidewirePacing, WallClockStandsInForMissingSound) {
  tidewire::PacingClock clock;
  EXPECT_EQ(clock.Reference(true, 4000, 5000, 100), 4000);
  EXPECT_FALSE(clock.followsWallClock());
  // No sound: the clock starts at the video's position and runs in real time.
  EXPECT_EQ(clock.Reference(false, 4000, 5000, 200), 5000);
  EXPECT_TRUE(clock.followsWallClock());
  EXPECT_EQ(clock.Reference(false, 4000, 5033, 216), 5016);
  EXPECT_EQ(clock.Reference(false, 4000, 5900, 1000), 5800);
  // A jump of the video by more than a second starts it again there.
  EXPECT_EQ(clock.Reference(false, 4000, 90000, 1016), 90000);
  EXPECT_EQ(clock.Reference(false, 4000, 90000, 1516), 90500);
  // Sound back: its clock again.
  EXPECT_EQ(clock.Reference(true, 90400, 90500, 1532), 90400);
}

// Render events every `periodMs` against a video of `frameMs` per frame and
// a reference that advances in real time (sound, or the wall clock): the
// uploads, and the largest distance between video and reference.
struct PaceRun {
  int uploads = 0;
  int64_t worstAhead = 0, worstBehind = 0;
};
PaceRun Simulate(int64_t periodMs, int64_t frameMs, int64_t startOffset, int events, bool wallClock) {
  PacingWait wait;
  tidewire::PacingClock clock;
  int64_t video = 10000 + startOffset;  // pts of the frame on screen
  PaceRun run;
  for (int e = 0; e < events; ++e) {
    int64_t now = e * periodMs;
    int64_t audio = 10000 + now;
    int64_t reference = clock.Reference(!wallClock, audio, video, now);
    auto d = DecidePace(wait, video, reference, now);
    if (d.upload) {
      wait.waitedMs = 0;
      video += frameMs;
      ++run.uploads;
    }
    if (e > events / 4) {  // settled
      run.worstAhead = std::max(run.worstAhead, video - reference);
      run.worstBehind = std::min(run.worstBehind, video - reference);
    }
  }
  return run;
}

TEST(TidewirePacing, CadenceFollowsTheClock) {
  struct Case {
    const char* name;
    int64_t period, frame, offset;
    bool wall;
  } cases[] = {
      {"30fpsAt60Hz", 16, 33, 0, false},  {"25fpsAt60Hz", 16, 40, 0, false},
      {"30fpsAt60HzVideoAhead", 16, 33, 600, false}, {"30fpsAt60HzVideoBehind", 16, 33, -600, false},
      {"30fpsAt60HzWithoutSound", 16, 33, 0, true},  {"25fpsAt60HzWithoutSound", 16, 40, 0, true},
  };
  for (const Case& c : cases) {
    const int events = 3000;  // 48 s of render events
    PaceRun run = Simulate(c.period, c.frame, c.offset, events, c.wall);
    // The pictures keep to the clock within the "fast" margin plus a frame.
    EXPECT_LE(run.worstAhead, 100 + c.frame) << c.name;
    EXPECT_GE(run.worstBehind, -100 - c.frame) << c.name;
    // And so show the stream's own rate.
    double expected = static_cast<double>(events * c.period) / c.frame;
    EXPECT_NEAR(run.uploads, expected, expected * 0.05 + std::abs(c.offset) / c.frame) << c.name;
  }
}

}  // namespace
