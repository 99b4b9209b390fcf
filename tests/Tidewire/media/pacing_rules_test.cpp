// Frame pacing's rules as tables: which decoded frame a render event
// uploads, when sub-streams may start, the audio position between pulls, the
// wall clock that stands in for missing sound; and runs of render events and
// audio pulls against a simulated clock, which show where each picture lands
// beside its sound for the host's render and pull rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "receiver/frame_pacing.h"

namespace {

using tidewire::FramePick;
using tidewire::PickFrame;

TEST(TidewirePacing, PickFrame) {
  struct Case {
    const char* name;
    std::vector<int64_t> pending;
    int64_t reference;
    int drop;
    bool upload;
  } cases[] = {
      {"Nothing decoded", {}, 5000, 0, false},
      {"Next frame not due", {5033}, 5000, 0, false},
      {"Due within the lead", {5008}, 5000, 0, true},
      {"Just beyond the lead", {5009}, 5000, 0, false},
      {"Due", {4990, 5023}, 5000, 0, true},
      // Of the frames due, the newest: the older ones are dropped.
      {"Three due", {4900, 4933, 4966, 5000, 5033}, 5000, 3, true},
      {"All due", {4900, 4933}, 5000, 1, true},
      // Far ahead of the sound: shown anyway (the pull then drops audio).
      {"Far ahead", {5401}, 5000, 0, true},
      {"Ahead within the bound", {5400}, 5000, 0, false},
  };
  for (const Case& c : cases) {
    FramePick pick = PickFrame(c.pending.data(), static_cast<int>(c.pending.size()), c.reference);
    EXPECT_EQ(pick.drop, c.drop) << c.name;
    EXPECT_EQ(pick.upload, c.upload) << c.name;
  }
}

TEST(TidewirePacing, SubStreamsStartTogetherOrAfterTheGrace) {
  struct Case {
    int withFrames, count;
    int64_t since;
    bool ready;
  } cases[] = {
      {0, 4, 10000, false}, {4, 4, 0, true},    {1, 1, 0, true},
      {1, 4, 499, false},   {1, 4, 500, true},  {3, 4, 100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tidewire::SubStreamsReady(c.withFrames, c.count, c.since), c.ready)
        << c.withFrames << " of " << c.count << " after " << c.since;
}

TEST(TidewirePacing, AudioPositionRunsOnThroughThePull) {
  // A pull of 21 ms of sound at 1000.
  EXPECT_EQ(tidewire::AudioPosition(5000, 21, 1000, 1000), 5000);
  EXPECT_EQ(tidewire::AudioPosition(5000, 21, 1000, 1016), 5016);
  EXPECT_EQ(tidewire::AudioPosition(5000, 21, 1000, 1021), 5021);
  EXPECT_EQ(tidewire::AudioPosition(5000, 21, 1000, 1100), 5021);  // no further than it handed over
  EXPECT_EQ(tidewire::AudioPosition(5000, 21, 1000, 990), 5000);
  EXPECT_EQ(tidewire::AudioPosition(5000, 0, 1000, 1010), 5000);
}

TEST(TidewirePacing, SoundWaitsForPicturesBeingDecoded) {
  struct Case {
    int64_t audio, pull, newest, ago;
    bool waits;
  } cases[] = {
      {5000, 21, 5033, 10, false},  // the pictures of the pull's time are decoded
      {5000, 21, 5013, 10, false},  // within the lead
      {5000, 21, 5012, 10, true},
      {5000, 21, 4900, 499, true},
      {5000, 21, 4900, 501, false},  // decoding stalled: the sound goes on
      {5000, 21, -1, 10, false},     // nothing decoded yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(tidewire::AudioWaitsForVideo(c.audio, c.pull, c.newest, c.ago), c.waits)
        << c.audio << " " << c.newest << " " << c.ago;
}

TEST(TidewirePacing, AudioPullLiveness) {
  EXPECT_FALSE(tidewire::AudioPullIsLive(false, 1000, 1000));
  EXPECT_FALSE(tidewire::AudioPullIsLive(true, -1, 1000));
  EXPECT_TRUE(tidewire::AudioPullIsLive(true, 1000, 1500));
  EXPECT_FALSE(tidewire::AudioPullIsLive(true, 1000, 1501));
}

TEST(TidewirePacing, PaceStates) {
  EXPECT_EQ(tidewire::PaceStateOf(5000, 5000), tidewire::PaceState::kInStep);
  EXPECT_EQ(tidewire::PaceStateOf(5000, 5100), tidewire::PaceState::kInStep);
  EXPECT_EQ(tidewire::PaceStateOf(5000, 5101), tidewire::PaceState::kAudioFast);
  EXPECT_EQ(tidewire::PaceStateOf(5101, 5000), tidewire::PaceState::kVideoFast);
}

TEST(TidewirePacing, WallClockStandsInForMissingSound) {
  tidewire::WallClock clock;
  // No sound: the clock starts at the video's position and runs in real time.
  EXPECT_EQ(clock.Reference(5000, 200), 5000);
  EXPECT_EQ(clock.Reference(5033, 216), 5016);
  EXPECT_EQ(clock.Reference(5900, 1000), 5800);
  // A jump of the video by more than a second starts it again there.
  EXPECT_EQ(clock.Reference(90000, 1016), 90000);
  EXPECT_EQ(clock.Reference(90000, 1516), 90500);
  clock.Reset();
  EXPECT_EQ(clock.Reference(100, 2000), 100);
}

// A simulated host: render events every `renderMs` (plus `jitterMs` on
// every other one) and audio pulls of `pullFrames` sample frames at 48 kHz
// every `pullMs`, against a stream of frames every `frameMs` that the
// decoder has ready well in time. For each frame: the time of its upload
// minus the time its sound was pulled (the pull that held the value at the
// frame's pts, plus that value's place in the pull), as a host measures a
// flash against its beep.
struct SyncRun {
  std::vector<double> offsets;
  int uploads = 0, dropped = 0;
};
SyncRun Simulate(double renderMs, double jitterMs, double pullMs, int pullFrames, double frameMs, double seconds,
                 bool sound = true) {
  SyncRun run;
  std::deque<int64_t> decoded;
  int64_t nextFrame = 0;  // pts of the next frame to decode
  int64_t pulledFirstMs = -1, lastPullMs = -1;
  const int64_t pulledLengthMs = pullFrames * 1000 / 48000;
  double audioSamples = 0;  // sample frames handed over so far
  std::vector<std::pair<double, double>> pulls;  // (time, stream ms of its first value)
  std::vector<std::pair<int64_t, double>> uploads;  // (pts, time)
  tidewire::WallClock wall;
  double nextRender = 0, nextPull = 0;
  int renderCount = 0;
  for (double t = 0; t < seconds * 1000; t += 0.25) {
    while (static_cast<double>(nextFrame) <= t + 300) {  // the decoder keeps ahead
      decoded.push_back(nextFrame);
      nextFrame = static_cast<int64_t>(std::llround((run.uploads + run.dropped + decoded.size()) * frameMs));
    }
    if (sound && t >= nextPull) {
      const double first = audioSamples * 1000.0 / 48000;
      pulls.push_back({t, first});
      pulledFirstMs = static_cast<int64_t>(first);
      lastPullMs = static_cast<int64_t>(t);
      audioSamples += pullFrames;
      nextPull += pullMs;
    }
    if (t >= nextRender) {
      const int64_t now = static_cast<int64_t>(t);
      const int64_t reference = sound ? tidewire::AudioPosition(pulledFirstMs, pulledLengthMs, lastPullMs, now)
                                      : wall.Reference(decoded.empty() ? 0 : decoded.front(), now);
      std::vector<int64_t> pending(decoded.begin(), decoded.begin() + std::min<size_t>(decoded.size(), 10));
      FramePick pick = PickFrame(pending.data(), static_cast<int>(pending.size()), reference);
      for (int k = 0; k < pick.drop; ++k) decoded.pop_front();
      run.dropped += pick.drop;
      if (pick.upload) {
        uploads.push_back({decoded.front(), t});
        decoded.pop_front();
        ++run.uploads;
      }
      nextRender += renderMs + (renderCount++ % 2 ? jitterMs : 0);
    }
  }
  for (const auto& [pts, at] : uploads) {
    if (pts < 1000) continue;  // settled
    // The pull whose values cover the frame's time.
    for (size_t p = 0; p + 1 < pulls.size(); ++p) {
      if (pulls[p].second <= pts && pts < pulls[p + 1].second) {
        run.offsets.push_back(at - (pulls[p].first + (pts - pulls[p].second)));
        break;
      }
    }
  }
  return run;
}

TEST(TidewirePacing, PicturesLandBesideTheirSound) {
  struct Case {
    const char* name;
    double render, jitter, pull;
    int pullFrames;
    double frame;
  } cases[] = {
      {"30fpsAt60HzPull21ms", 16.667, 0, 21.333, 1024, 33.333},
      {"25fpsAt60Hz", 16.667, 0, 21.333, 1024, 40},
      {"30fpsAt60HzJittered", 16.667, 6, 21.333, 1024, 33.333},
      {"30fpsAt144Hz", 6.944, 0, 21.333, 1024, 33.333},
      {"60fpsAt60HzLargePulls", 16.667, 0, 85.333, 4096, 16.667},
      {"30fpsAt30Hz", 33.333, 0, 10.667, 512, 33.333},
  };
  for (const Case& c : cases) {
    SyncRun run = Simulate(c.render, c.jitter, c.pull, c.pullFrames, c.frame, 30);
    ASSERT_GT(run.offsets.size(), 100u) << c.name;
    double sum = 0, earliest = run.offsets[0], latest = run.offsets[0];
    for (double o : run.offsets) {
      sum += o;
      earliest = std::min(earliest, o);
      latest = std::max(latest, o);
    }
    const double mean = sum / run.offsets.size();
    // An upload lands at the first render event once the sound has come
    // within the lead of the frame: from the lead before its sound to one
    // render period (and its jitter) after that (1 ms for whole-ms clocks).
    const double lead = static_cast<double>(tidewire::kPaceLeadMs);
    EXPECT_GE(earliest, -lead - 1) << c.name;
    EXPECT_LE(latest, c.render + c.jitter - lead + 1) << c.name;
    EXPECT_LE(std::fabs(mean), 10) << c.name;
    // A render rate of at least the frame rate shows every frame.
    if (c.render <= c.frame + 0.01) EXPECT_EQ(run.dropped, 0) << c.name;
  }
}

TEST(TidewirePacing, SlowRenderingSkipsToTheNewestDueFrame) {
  // 20 render events a second for a 30 fps stream: a third of the frames
  // are skipped, and what is shown still lands beside its sound.
  SyncRun run = Simulate(50, 0, 21.333, 1024, 33.333, 30);
  EXPECT_NEAR(run.dropped, run.uploads / 2, run.uploads / 10);
  for (double o : run.offsets) EXPECT_LE(std::fabs(o), 50 - tidewire::kPaceLeadMs + 1);
}

TEST(TidewirePacing, WithoutSoundPicturesKeepTheStreamsPace) {
  for (double frame : {33.333, 40.0}) {
    SyncRun run = Simulate(16.667, 0, 21.333, 1024, frame, 30, false);
    EXPECT_EQ(run.dropped, 0) << frame;
    EXPECT_NEAR(run.uploads, 30000 / frame, 3) << frame;
  }
}

}  // namespace
