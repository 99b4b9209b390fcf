// The rules of the player's loops as tables: how far the file policy reads
// ahead, where a seek sends the reader and which frame completes it, how many
// packets the live policy drops, how the file policy waits after failed
// reads, when the audio thread without an output plays its next block, and
// when it tells the AAC encoder that the input has ended.
// The loops' tests (file_loop_test.cpp, live_loop_test.cpp) show the loops
// following them on real media.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component_interfaces.h"
#include "core/frame_pool.h"
#include "core/url_kind.h"
#include "player/play_clock.h"
#include "player/player_rules.h"

namespace {

constexpr int64_t kSecond = 1000000;

QueueView Queue(size_t count, int64_t headPts, int64_t tailPts) {
  QueueView q;
  q.count = count;
  q.headPts = headPts;
  q.tailPts = tailPts;
  return q;
}

struct ReadAheadCase {
  const char* name;
  ReadAheadInput in;
  bool full;
};

ReadAheadInput WithAudio(QueueView video, QueueView audio, int64_t playedVideo, int64_t playedAudio,
                         bool videoStarted) {
  ReadAheadInput in;
  in.hasAudio = true;
  in.video = video;
  in.audio = audio;
  in.playedVideoUs = playedVideo;
  in.playedAudioUs = playedAudio;
  in.videoStarted = videoStarted;
  return in;
}

ReadAheadInput VideoOnly(QueueView video, int64_t playedVideo) {
  ReadAheadInput in;
  in.video = video;
  in.playedVideoUs = playedVideo;
  return in;
}

void PrintTo(const ReadAheadCase& c, std::ostream* os) { *os << c.name; }

class DemuxRulesReadAhead : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(DemuxRulesReadAhead, FullOrNot) { EXPECT_EQ(ReadAheadFull(GetParam().in), GetParam().full); }

const ReadAheadCase kReadAhead[] = {
    {"EmptyQueues", WithAudio({}, {}, 0, 0, false), false},
    // Time limits, once the clocks run: 1.5 s of video, 2 s of audio ahead.
    {"VideoAtItsTimeLimit", WithAudio(Queue(40, kSecond, 2500000), Queue(10, kSecond, 1200000), kSecond, kSecond, true),
     false},
    {"VideoPastItsTimeLimit",
     WithAudio(Queue(40, kSecond, 2500001), Queue(10, kSecond, 1200000), kSecond, kSecond, true), true},
    // Pictures behind the sound: their limit counts from the sound's clock.
    {"LateVideoReadsAheadOfTheSound",
     WithAudio(Queue(40, kSecond, 4 * kSecond), Queue(10, 3 * kSecond, 4 * kSecond), kSecond, 3 * kSecond, true),
     false},
    {"LateVideoPastTheSoundsLimit",
     WithAudio(Queue(40, kSecond, 4500001), Queue(10, 3 * kSecond, 4 * kSecond), kSecond, 3 * kSecond, true), true},
    {"AudioAtItsTimeLimit", WithAudio(Queue(10, kSecond, 1200000), Queue(40, kSecond, 3000000), kSecond, kSecond, true),
     false},
    {"AudioPastItsTimeLimit",
     WithAudio(Queue(10, kSecond, 1200000), Queue(40, kSecond, 3000001), kSecond, kSecond, true), true},
    // Without a clock (start, seek) only the counts bound: 150 video, 250 audio.
    {"NoClockVideoCount150", WithAudio(Queue(150, 0, 20 * kSecond), Queue(5, 0, 100000), 0, 0, true), false},
    {"NoClockVideoCount151", WithAudio(Queue(151, 0, 20 * kSecond), Queue(5, 0, 100000), 0, 0, true), true},
    {"NoClockAudioCount251", WithAudio(Queue(5, 0, 100000), Queue(251, 0, 5 * kSecond), 0, 0, true), true},
    {"CountsAlsoBoundWithClocks",
     WithAudio(Queue(151, kSecond, 1200000), Queue(5, kSecond, 1100000), kSecond, kSecond, true), true},
    // Video that has not started, with an empty queue: the audio queue may
    // grow past its limits (the sound waits for the first picture) up to
    // the ceiling of 10 s and 1000 packets.
    {"LateVideoLiftsTheAudioLimit", WithAudio({}, Queue(260, 0, 6 * kSecond), 0, 0, false), false},
    {"LiftedAudioAtTheSpanCeiling", WithAudio({}, Queue(430, 0, 10 * kSecond), 0, 0, false), false},
    {"LiftedAudioPastTheSpanCeiling", WithAudio({}, Queue(431, 0, 10 * kSecond + 1), 0, 0, false), true},
    {"LiftedAudioPastTheCountCeiling", WithAudio({}, Queue(1001, 0, 9 * kSecond), 0, 0, false), true},
    // Once a picture is shown, or while video is queued, no lift: a file
    // whose audio ends early, or whose video ends early, is read no further
    // ahead than usual.
    {"StartedVideoKeepsTheAudioLimit", WithAudio({}, Queue(260, 0, 6 * kSecond), 0, 0, true), true},
    {"QueuedVideoKeepsTheAudioLimit", WithAudio(Queue(1, 0, 0), Queue(260, 0, 6 * kSecond), 0, 0, false), true},
    {"EndedAudioKeepsTheVideoLimit",
     WithAudio(Queue(60, 3 * kSecond, 5 * kSecond), {}, 3 * kSecond, 2 * kSecond, true), true},
    // Audio that has not started (its clock is 0), with an empty queue,
    // lifts the video limit up to 600 packets or 10 s.
    {"LateAudioLiftsTheVideoLimit", WithAudio(Queue(151, 0, 5 * kSecond), {}, 0, 0, true), false},
    {"LiftedVideoPastTheCountCeiling", WithAudio(Queue(601, 0, 5 * kSecond), {}, 0, 0, true), true},
    {"LiftedVideoPastTheSpanCeiling", WithAudio(Queue(300, 0, 10 * kSecond + 1), {}, 0, 0, true), true},
    // Without audio: the video's own limits only.
    {"VideoOnlyWithinLimits", VideoOnly(Queue(150, 6 * kSecond, 11 * kSecond), 0), false},
    {"VideoOnlyCount", VideoOnly(Queue(151, 6 * kSecond, 11 * kSecond), 0), true},
    {"VideoOnlyTime", VideoOnly(Queue(50, 6 * kSecond, 7600000), 6 * kSecond), true},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxRulesReadAhead, ::testing::ValuesIn(kReadAhead),
                         [](const ::testing::TestParamInfo<ReadAheadCase>& info) { return info.param.name; });

struct SeekPlanCase {
  const char* name;
  int64_t targetUs;
  int64_t durationUs;
  double fps;
  int64_t readerUs;
  int64_t displayUs;
};

void PrintTo(const SeekPlanCase& c, std::ostream* os) { *os << c.name; }

class DemuxRulesSeekPlan : public ::testing::TestWithParam<SeekPlanCase> {};

TEST_P(DemuxRulesSeekPlan, ReaderAndDisplayTargets) {
  const SeekPlanCase& c = GetParam();
  SeekPlan plan = PlanSeek(c.targetUs, c.durationUs, c.fps);
  EXPECT_EQ(plan.readerUs, c.readerUs);
  EXPECT_EQ(plan.displayUs, c.displayUs);
}

const SeekPlanCase kSeekPlans[] = {
    {"Start", 0, 60 * kSecond, 30.0, 0, 0},
    {"Middle", 10 * kSecond, 60 * kSecond, 30.0, 10 * kSecond, 10 * kSecond},
    {"BeforeTheLastSecond", 58999999, 60 * kSecond, 30.0, 58999999, 58999999},
    // In the last second the reader goes one second before the end.
    {"LastSecond", 59 * kSecond, 60 * kSecond, 30.0, 59 * kSecond, 59 * kSecond},
    // Within a frame of the end (34 ms at 30 fps: 33.3 rounded down, plus 1)
    // the frame shown is one frame earlier.
    {"LastFrame", 59980000, 60 * kSecond, 30.0, 59 * kSecond, 59946000},
    {"OneFrameBeforeTheEnd", 59966000, 60 * kSecond, 30.0, 59 * kSecond, 59932000},
    {"JustMoreThanAFrame", 59965999, 60 * kSecond, 30.0, 59 * kSecond, 59965999},
    // Beyond the end: one frame back too (the loop lowers the target to the
    // last frame once it reads the end).
    {"BeyondTheEnd", 70 * kSecond, 60 * kSecond, 30.0, 59 * kSecond, 69966000},
    {"TwentyFiveFps", 9990000, 10 * kSecond, 25.0, 9 * kSecond, 9949000},
    // An input shorter than a second reads from its start.
    {"ShortInput", 500000, 800000, 25.0, 0, 500000},
    // No frame rate: counted as 30 fps.
    {"NoFrameRate", 59980000, 60 * kSecond, 0.0, 59 * kSecond, 59946000},
    // Unknown duration: the target as it is.
    {"UnknownDuration", 5 * kSecond, 0, 30.0, 5 * kSecond, 5 * kSecond},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxRulesSeekPlan, ::testing::ValuesIn(kSeekPlans),
                         [](const ::testing::TestParamInfo<SeekPlanCase>& info) { return info.param.name; });

struct OverflowCase {
  const char* name;
  int64_t spanUs;
  int64_t maxDelayUs;
  size_t queued;
  int64_t drop;
};

TEST(DemuxRulesLiveAudio, OverflowDropsDownToThreeQuartersOfTheMaximum) {
  const OverflowCase table[] = {
      {"SixSecondsOverFive", 6 * kSecond, 5 * kSecond, 300, 112},  // (6 - 3.75) s / 20 ms
      {"AtTheMaximum", 5 * kSecond, 5 * kSecond, 300, 0},
      {"JustOver", 5 * kSecond + 1, 5 * kSecond, 300, 62},
      {"NothingQueued", 6 * kSecond, 5 * kSecond, 0, 0},
      {"SmallestMaximum", 400000, 200000, 30, 12},  // (400 - 150) ms / 20 ms
  };
  for (const OverflowCase& c : table)
    EXPECT_EQ(LiveAudioOverflowDrop(c.spanUs, c.maxDelayUs, c.queued), c.drop) << c.name;
}

TEST(DemuxRulesLiveAudio, LagStepDropsFivePacketsAfterFiveHundredLaggingInARow) {
  // 100 ms step, 500 packets: the 501st lagging packet in a row drops 5.
  int lag = 0;
  int drops = 0;
  for (int i = 1; i <= 500; ++i) {
    LiveAudioStep step = LiveAudioLag(150000, 100000, 500, lag);
    EXPECT_EQ(step.drop, 0) << "packet " << i;
    lag = step.lagCount;
  }
  EXPECT_EQ(lag, 500);
  LiveAudioStep step = LiveAudioLag(150000, 100000, 500, lag);
  EXPECT_EQ(step.drop, 5);
  EXPECT_EQ(step.lagCount, 0);
  drops += step.drop;
  // A packet within the step ends the run.
  step = LiveAudioLag(100000, 100000, 500, 300);
  EXPECT_EQ(step.drop, 0);
  EXPECT_EQ(step.lagCount, 0);
  EXPECT_EQ(drops, 5);
}

struct VideoDropCase {
  const char* name;
  std::vector<bool> keys;  // the queue, head first
  bool headInFlight;
  size_t keep;
  size_t drop;
  bool keyFound;
};

void PrintTo(const VideoDropCase& c, std::ostream* os) { *os << c.name; }

void ExpectDrop(const LiveVideoDrop& plan, const VideoDropCase& c) {
  EXPECT_EQ(plan.keep, c.keep);
  EXPECT_EQ(plan.drop, c.drop);
  EXPECT_EQ(plan.keyFound, c.keyFound);
}

class DemuxRulesLiveVideo : public ::testing::TestWithParam<VideoDropCase> {};

TEST_P(DemuxRulesLiveVideo, DropUpToTheNextKeyFrame) {
  ExpectDrop(PlanLiveVideoDrop(GetParam().keys, GetParam().headInFlight), GetParam());
}

const VideoDropCase kVideoDrops[] = {
    {"HeadIsKey", {true, false, false}, false, 0, 0, true},
    {"UpToTheKeyFrame", {false, false, true, false}, false, 0, 2, true},
    {"NoKeyFrame", {false, false, false}, false, 0, 3, false},
    {"Empty", {}, false, 0, 0, false},
    {"KeptHeadThenKey", {false, true, false}, true, 1, 0, true},
    {"KeptHeadThenUpToTheKey", {true, false, false, true}, true, 1, 2, true},
    // Nothing but the head is left: what comes next refers to dropped frames.
    {"KeptHeadAlone", {true, false, false, false}, true, 1, 3, false},
    {"KeptHeadAloneFromTheStart", {true}, true, 1, 0, false},
    {"InFlightOnAnEmptyQueue", {}, true, 0, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxRulesLiveVideo, ::testing::ValuesIn(kVideoDrops),
                         [](const ::testing::TestParamInfo<VideoDropCase>& info) { return info.param.name; });

// Over the maximum delay the cut goes to the newest key frame queued.
class DemuxRulesLiveVideoOverflow : public ::testing::TestWithParam<VideoDropCase> {};

TEST_P(DemuxRulesLiveVideoOverflow, DropUpToTheNewestKeyFrame) {
  ExpectDrop(PlanLiveVideoDropToNewestKey(GetParam().keys, GetParam().headInFlight), GetParam());
}

const VideoDropCase kVideoOverflowDrops[] = {
    {"HeadIsTheOnlyKey", {true, false, false}, false, 0, 0, true},
    {"TwoGroupsQueued", {true, false, true, false, true, false}, false, 0, 4, true},
    {"NewestKeyAtTheTail", {false, true, false, true}, false, 0, 3, true},
    {"NoKeyFrame", {false, false, false}, false, 0, 3, false},
    {"Empty", {}, false, 0, 0, false},
    {"KeptHeadThenTwoGroups", {true, false, true, false, true}, true, 1, 3, true},
    {"KeptHeadAlone", {true, false, false}, true, 1, 2, false},
    {"KeptKeyHeadIsNotTheNewest", {true}, true, 1, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxRulesLiveVideoOverflow, ::testing::ValuesIn(kVideoOverflowDrops),
                         [](const ::testing::TestParamInfo<VideoDropCase>& info) { return info.param.name; });

// A backlog below the maximum delay is cut to the newest key frame queued
// behind the kept head; without one nothing goes and the queue keeps what
// its packets refer to.
class DemuxRulesLiveVideoCatchUp : public ::testing::TestWithParam<VideoDropCase> {};

TEST_P(DemuxRulesLiveVideoCatchUp, CutToTheNewestKeyFrameWhenOneIsQueued) {
  ExpectDrop(PlanLiveVideoCatchUp(GetParam().keys, GetParam().headInFlight), GetParam());
}

const VideoDropCase kVideoCatchUps[] = {
    {"HeadIsTheOnlyKey", {true, false, false}, false, 0, 0, true},
    {"FourGroupsQueued", {true, false, true, false, true, false, true, false}, false, 0, 6, true},
    {"NewestKeyAtTheTail", {false, false, false, true}, false, 0, 3, true},
    {"NoKeyFrameWaitsForOne", {false, false, false}, false, 0, 0, true},
    {"Empty", {}, false, 0, 0, true},
    {"KeptHeadThenTwoGroups", {true, false, true, false, true}, true, 1, 3, true},
    {"KeptHeadWithoutAKeyBehind", {true, false, false}, true, 1, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxRulesLiveVideoCatchUp, ::testing::ValuesIn(kVideoCatchUps),
                         [](const ::testing::TestParamInfo<VideoDropCase>& info) { return info.param.name; });

// A burst of sound beyond half a second is cut back to its last 200 ms.
TEST(DemuxRulesLiveAudio, BacklogIsCutBackToTheFloor) {
  struct Case {
    const char* name;
    std::vector<int64_t> queued;  // pts of the queue, head first, ms
    int64_t newest;               // ms
    size_t drop;
  };
  auto every = [](int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> pts;
    for (int64_t t = from; t <= to; t += step) pts.push_back(t);
    return pts;
  };
  const Case table[] = {
      {"Empty", {}, 4000, 0},
      {"WithinTheThreshold", every(0, 480, 20), 500, 0},
      {"JustOverTheThreshold", every(0, 480, 20), 501, 16},  // older than 301 ms: 0 to 300
      // Four seconds of a stall in 23 ms packets: all but the last 200 ms.
      {"StallBurst", every(1000, 5000, 23), 5023, 167},
      // A queue out of order keeps what follows its first packet that is new enough.
      {"StopsAtTheFirstNewEnough", {0, 900, 100, 950}, 1000, 1},
  };
  for (const Case& c : table) {
    std::vector<int64_t> us;
    for (int64_t ms : c.queued) us.push_back(ms * 1000);
    EXPECT_EQ(LiveAudioBacklogDrop(us, c.newest * 1000), c.drop) << c.name;
  }
  const std::vector<int64_t> queued = {0, 20000, 40000, 60000};
  const std::pair<int64_t, size_t> before[] = {{0, 0}, {1, 1}, {40000, 2}, {60001, 4}, {-5, 0}};
  for (const auto& [pts, n] : before) EXPECT_EQ(LiveAudioBefore(queued, pts), n) << pts;
}

// After a break of the live input: a pause of 0.5 s before the first
// attempt, doubled after each failure up to 5 s; the host hears of the
// outage once as -11 when a read timed out, and as -16 for each attempt that
// failed; an end of the input reopened at once is not reported. A packet
// read ends the outage: the next break starts again at 0.5 s.
TEST(DemuxRulesLiveReconnect, PausesGrowToFiveSecondsAndTheOutageIsReported) {
  struct Event {
    char kind;  // 'b' break, 'f' failed attempt, 'p' packet read
    int code;
    int report;
    int64_t pauseMs;
    bool giveUp;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case table[] = {
      {"TimeOutThenAttemptsFail",
       {{'b', -11, -11, 500, false},
        {'f', -2, -16, 1000, false},
        {'f', -1, -16, 2000, false},
        {'f', -2, -16, 4000, false},
        {'f', -2, -16, 5000, false},
        {'f', -2, -16, 5000, false}}},
      {"EndOfInputReopenedAtOnce", {{'b', -9, 0, 500, false}, {'p', 0, 0, 0, false}, {'b', -9, 0, 500, false}}},
      {"BreakBeforeAnyPacketIsAFailedAttempt",
       {{'b', -9, 0, 500, false}, {'b', -11, -16, 1000, false}, {'p', 0, 0, 0, false}, {'b', -11, -11, 500, false}}},
      // The camera reader's own reconnection failed.
      {"ReaderReconnectionFailed", {{'b', -2, -16, 500, false}}},
      // Another stream answers: opening again cannot help.
      {"DisplaySizeChanged", {{'b', -18, 0, 0, true}}},
      {"BitRateChangedOnReopen", {{'b', -11, -11, 500, false}, {'f', -18, 0, 0, true}}},
      {"CodecChangedOnReopen", {{'b', -9, 0, 500, false}, {'f', -19, 0, 0, true}}},
  };
  for (const Case& c : table) {
    LiveReconnect reconnect;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      if (e.kind == 'p') {
        reconnect.OnPacket();
        continue;
      }
      LiveReconnect::Step step = e.kind == 'b' ? reconnect.OnBreak(e.code) : reconnect.OnAttemptFailed(e.code);
      EXPECT_EQ(step.report, e.report) << c.name << " event " << i;
      EXPECT_EQ(step.giveUp, e.giveUp) << c.name << " event " << i;
      if (!e.giveUp) EXPECT_EQ(step.pauseUs, e.pauseMs * 1000) << c.name << " event " << i;
    }
  }
  // A first pause of the owner's choice grows the same way.
  LiveReconnect quick(20000);
  EXPECT_EQ(quick.OnBreak(-9).pauseUs, 20000);
  EXPECT_EQ(quick.OnAttemptFailed(-2).pauseUs, 40000);
}

// A run of failed reads of one code: waits of 10, 20, 40 ... ms up to 1 s,
// one report, and the end once the run has lasted the time-out (10 s) from
// the start of its first read.
TEST(DemuxRulesFailedReads, RunOfOneCodeWaitsLongerReportsOnceAndEndsAtTheTimeOut) {
  ReadFailureBackoff backoff(10 * kSecond);
  int64_t now = 100 * kSecond;
  const int64_t firstRead = now;
  std::vector<int64_t> waits;
  int reports = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ReadFailureBackoff::Step step = backoff.OnFailure(-11, now, now + 100);
    reports += step.report ? 1 : 0;
    ended = step.giveUp;
    if (!ended) waits.push_back(step.waitUs);
    now += 100 + step.waitUs;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(reports, 1);
  ASSERT_GE(waits.size(), 8u);
  const std::vector<int64_t> first = {10000, 20000, 40000, 80000, 160000, 320000, 640000, 1000000};
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 8), first);
  // It ends at the time-out, not a wait later.
  EXPECT_GE(now - firstRead, 10 * kSecond);
  EXPECT_LE(now - firstRead, 10 * kSecond + 1000);
}

TEST(DemuxRulesFailedReads, ReadThatBlockedForTheTimeOutEndsAtOnce) {
  ReadFailureBackoff backoff(10 * kSecond);
  ReadFailureBackoff::Step step = backoff.OnFailure(-11, 0, 10 * kSecond);
  EXPECT_TRUE(step.giveUp);
}

TEST(DemuxRulesFailedReads, ProgressStartsANewRunAndANewCodeIsReported) {
  ReadFailureBackoff backoff(10 * kSecond);
  int64_t now = 0;
  EXPECT_TRUE(backoff.OnFailure(-11, now, now).report);
  EXPECT_FALSE(backoff.OnFailure(-11, now + 10000, now + 10000).report);
  // Another failure code in the same run is reported, a quarter second on.
  EXPECT_FALSE(backoff.OnFailure(-5, now + 20000, now + 20000).report);
  EXPECT_TRUE(backoff.OnFailure(-5, now + 300000, now + 300000).report);
  // A packet read: the next failure is a new run with the first wait, and
  // its own time-out.
  backoff.OnProgress();
  now = 9 * kSecond;
  ReadFailureBackoff::Step step = backoff.OnFailure(-11, now, now);
  EXPECT_TRUE(step.report);
  EXPECT_FALSE(step.giveUp);
  EXPECT_EQ(step.waitUs, 10000);
  // The last wait of a run ends at the time-out.
  step = backoff.OnFailure(-11, now + 9999000, now + 9999000);
  EXPECT_EQ(step.waitUs, 1000);
}

struct DeadlineCase {
  const char* name;
  int64_t previous;
  int64_t now;
  int64_t block;
  int64_t next;
};

TEST(DemuxRulesAudioPacing, BlocksFollowEachOtherOnTheirDeadlines) {
  const DeadlineCase table[] = {
      {"FirstBlock", 0, 5000000, 26122, 5026122},
      {"OnTime", 5026122, 5026000, 26122, 5052244},
      // A wake-up late by 3 ms is made up by the next block, not carried on.
      {"WokeLate", 5026122, 5029122, 26122, 5052244},
      // A thread starved of CPU for a while catches up, up to 5 s behind.
      {"JustWithinTheCatchUp", 5026122, 10026122, 26122, 5052244},
      {"FarBehindStartsAgain", 5026122, 10026123, 26122, 10052245},
  };
  for (const DeadlineCase& c : table) EXPECT_EQ(NextAudioDeadline(c.previous, c.now, c.block), c.next) << c.name;
}

// ---------------------------------------------------------------------------
// The frame pool: a frame shown goes back to the pool only while no more than
// the pool's three are alive; copies beyond them are freed.

TEST(PlayerRules, FreeAfterShowingKeepsThePoolAndFreesCopies) {
  struct {
    int live;
    bool freed;
  } cases[] = {{1, false}, {2, false}, {3, false}, {4, true}, {6, true}, {40, true}};
  for (const auto& c : cases) EXPECT_EQ(FreeAfterShowing(c.live), c.freed) << c.live << " alive";
}

// ---------------------------------------------------------------------------
// The audio clock: the pts of the byte being heard, from the blocks queued.
// 48 kHz stereo: 192 bytes a millisecond.

TEST(PlayerRules, HeardAudioClockFollowsTheBlocksQueued) {
  HeardAudioClock clock(192000);
  int64_t pts = -1;
  EXPECT_FALSE(clock.PtsAt(0, &pts)) << "nothing queued";
  clock.Queued(0, 4096, 1000000);      // 21.333 ms from 1 s
  clock.Queued(4096, 4096, 1021333);
  clock.Queued(8192, 4096, 5000000);   // after a seek: another place
  struct {
    int64_t heard;
    int64_t pts;
  } cases[] = {{0, 1000000}, {1920, 1010000}, {4096, 1021333}, {6016, 1031333}, {8192, 5000000},
               {12288, 5021333}, {50000, 5021333}};  // ran dry: the end of the last block
  for (const auto& c : cases) {
    ASSERT_TRUE(clock.PtsAt(c.heard, &pts)) << c.heard;
    EXPECT_EQ(pts, c.pts) << "byte " << c.heard;
  }
}

TEST(PlayerRules, HeardAudioClockAnswersNothingBeforeItsFirstBlock) {
  HeardAudioClock clock(192000);
  clock.Queued(10000, 4096, 2000000);  // bytes before it belong to a block no longer known
  int64_t pts = -1;
  EXPECT_FALSE(clock.PtsAt(9999, &pts));
  EXPECT_TRUE(clock.PtsAt(10000, &pts));
  EXPECT_EQ(pts, 2000000);
}

TEST(PlayerRules, HeardAudioClockKeepsABoundedNumberOfBlocks) {
  HeardAudioClock clock(192000);
  for (int i = 0; i < 1000; ++i) clock.Queued(i * 100, 100, i * 1000);
  int64_t pts = -1;
  EXPECT_FALSE(clock.PtsAt(0, &pts)) << "the oldest were let go";
  ASSERT_TRUE(clock.PtsAt(999 * 100, &pts));
  EXPECT_EQ(pts, 999000);
}

// The slot trim towards the audio clock: an eighth of the offset, at most an
// eighth of the interval, nothing beyond the sync rule's 100 ms band.
TEST(PlayerRules, AvTrimTakesOutTheOffsetInsideTheBand) {
  struct {
    int64_t offset;
    int interval;
    int64_t trim;
  } cases[] = {{0, 40000, 0},          {8000, 40000, 1000},     {-8000, 40000, -1000}, {66000, 40000, 5000},
               {-66000, 40000, -5000}, {100000, 33333, 4166},   {100001, 40000, 0},    {-100001, 40000, 0},
               {20000, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(AvTrimUs(c.offset, c.interval), c.trim) << c.offset << " " << c.interval;
}

// A file's late pictures: the render step drops a picture later than the
// sync band of 100 ms (or one frame interval, when longer) only when a newer
// one waits; the decoder skips pictures no other refers to beyond 100 ms,
// until back within 40 ms; beyond a second it skips to the next key frame.
TEST(PlayerRules, LatePicturesAreDroppedSkippedOrJumpedOver) {
  struct DropCase {
    const char* name;
    int64_t lateness;
    int interval;
    bool newer, drop;
  };
  const DropCase drops[] = {
      {"OnTime", 0, 33333, true, false},
      {"EarlyPicture", -80000, 33333, true, false},
      {"WithinTheBand", 100000, 33333, true, false},
      {"LateNewerWaits", 100001, 33333, true, true},
      {"LateButTheLastDecoded", 500000, 33333, false, false},
      {"LateWithinALongFrame", 190000, 200000, true, false},
      {"LateBeyondALongFrame", 200001, 200000, true, true},
  };
  for (const DropCase& c : drops)
    EXPECT_EQ(RenderDropsLatePicture(c.lateness, c.interval, c.newer), c.drop) << c.name;

  struct SkipCase {
    const char* name;
    bool skipping;
    int64_t lateness;
    bool skip;
  };
  const SkipCase skips[] = {
      {"OnTime", false, 0, false},          {"WithinTheBand", false, 100000, false},
      {"FarBehind", false, 100001, true},   {"StillBehind", true, 60000, true},
      {"BackWithinBound", true, 40000, false}, {"AheadOfTheSound", true, -20000, false},
  };
  for (const SkipCase& c : skips) EXPECT_EQ(SkipNonReference(c.skipping, c.lateness), c.skip) << c.name;

  EXPECT_FALSE(SkipToKeyFrame(1000000));
  EXPECT_TRUE(SkipToKeyFrame(1000001));
  EXPECT_FALSE(SkipToKeyFrame(-5000000));
}

// A key frame already queued is jumped to once the next packet is more than
// 200 ms behind the sound: the newest that lies no more than 300 ms ahead of
// the sound, else (beyond a second behind) the nearest.
TEST(PlayerRules, JumpToAQueuedKeyFrame) {
  constexpr int64_t kAudio = 10000000;
  struct Case {
    const char* name;
    int64_t lateness;
    std::vector<int64_t> keys;
    int64_t target;
  };
  const Case cases[] = {
      {"InTheBand", 200000, {kAudio}, -1},
      {"BehindNoKeyQueued", 900000, {}, -1},
      {"BehindKeyBesideTheSound", 200001, {kAudio + 100000}, kAudio + 100000},
      {"BehindKeyAtTheLead", 500000, {kAudio + 300000}, kAudio + 300000},
      {"BehindKeyPastTheLead", 900000, {kAudio + 300001}, -1},
      {"NewestWithinTheLead", 900000, {kAudio - 700000, kAudio + 200000, kAudio + 1200000}, kAudio + 200000},
      {"BehindKeyStillLate", 1500000, {kAudio - 400000}, kAudio - 400000},
      {"FarBehindNearestKeyAhead", 1000001, {kAudio + 900000, kAudio + 1900000}, kAudio + 900000},
      {"EarlyVideo", -300000, {kAudio + 100000}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyFrameJumpTarget(c.lateness, kAudio, c.keys), c.target) << c.name;
}

// A picture leaving the decoder more than 100 ms behind the sound is dropped
// there while more are to come; the input's last picture is not.
TEST(PlayerRules, LatePicturesAreDroppedAtTheDecodersOutput) {
  struct Case {
    int64_t lateness;
    bool moreToCome, drop;
  };
  const Case cases[] = {{0, true, false},        {100000, true, false}, {100001, true, true},
                        {2000000, true, true},   {2000000, false, false}, {-500000, true, false}};
  for (const Case& c : cases)
    EXPECT_EQ(DropAtDecoderOutput(c.lateness, c.moreToCome), c.drop) << c.lateness << " " << c.moreToCome;
}

// A picture more than 100 ms ahead of the sound waits for it, in steps of at
// most 50 ms, unless the sound has stood still for half a second.
TEST(PlayerRules, EarlyPicturesWaitForTheSound) {
  struct Case {
    int64_t early, still, hold;
  };
  const Case cases[] = {{0, 0, 0},         {100000, 0, 0},          {120000, 0, 20000},   {900000, 0, 50000},
                        {900000, 499999, 50000}, {900000, 500000, 0}, {-400000, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(EarlyPictureHoldUs(c.early, c.still), c.hold) << c.early << " " << c.still;
}

// The end of play waits for the input's last video pts, or for the last
// picture handed off when the pictures after it were left out for lateness
// (whichever is earlier); a seek or a new picture forgets the latter.
TEST(PlayerRules, EndOfVideoIsTheLastPictureLeftWhenTheRestWasLeftOut) {
  QorPlayClock clock;
  EXPECT_EQ(clock.EndOfVideoPts(), -1);
  clock.SetLastVideoPts(4966667);
  EXPECT_EQ(clock.EndOfVideoPts(), 4966667);
  clock.SetVideoEndPts(1133333);
  EXPECT_EQ(clock.EndOfVideoPts(), 1133333);
  // The demux notes the input's end again and again while it stays there.
  clock.SetLastVideoPts(4966667);
  EXPECT_EQ(clock.EndOfVideoPts(), 1133333);
  clock.SetVideoEndPts(5000000);  // never later than the input's last
  EXPECT_EQ(clock.EndOfVideoPts(), 4966667);
  clock.SetVideoEndPts(1133333);
  clock.ResetForSeek();
  EXPECT_EQ(clock.EndOfVideoPts(), 4966667);
  clock.SetVideoEndPts(1133333);
  clock.SetVideoEndPts(-1);  // a picture handed off after the drain
  EXPECT_EQ(clock.EndOfVideoPts(), 4966667);
}

TEST(DemuxRulesAudioEncoder, EndOfInputIsToldOnceAfterTheLastBlock) {
  struct Case {
    const char* name;
    bool fed, ended, due;
  };
  const Case table[] = {
      {"QueueRanDryMidStream", true, false, false},
      {"LastBlockEncoded", true, true, true},
      // Told already, and nothing encoded since: the end stays at the end.
      {"ToldAlready", false, true, false},
      {"NothingYet", false, false, false},
  };
  for (const Case& c : table) EXPECT_EQ(AudioEncoderDrainDue(c.fed, c.ended), c.due) << c.name;
}

// The video decode thread after a decode step that gave no picture: wait
// for a packet only when none is queued and the input goes on; keep draining
// at the poll; a hardware decoder that did not take its packet is offered it
// again at the poll; a taken packet leads straight to the next.
TEST(PlayerRules, VideoWaitAfterADecodeStepWithoutAPicture) {
  struct Case {
    const char* name;
    int result;
    bool queueEmpty, inputEnded;
    QorVideoWait wait;
  };
  const Case table[] = {
      {"TakenMoreQueued", QOR_DECODE_NEED_MORE, false, false, QorVideoWait::kNone},
      {"TakenQueueRanEmpty", QOR_DECODE_NEED_MORE, true, false, QorVideoWait::kForPacket},
      {"NothingQueued", QOR_DECODE_EMPTY, true, false, QorVideoWait::kForPacket},
      {"NotTakenDecoderFull", QOR_DECODE_NOT_TAKEN, false, false, QorVideoWait::kPoll},
      {"NotTakenAfterTheEnd", QOR_DECODE_NOT_TAKEN, false, true, QorVideoWait::kPoll},
      {"DrainNoPictureYet", QOR_DECODE_NEED_MORE, true, true, QorVideoWait::kPoll},
      {"DrainedEmpty", QOR_DECODE_EMPTY, true, true, QorVideoWait::kNone},
      {"OtherPositiveCode", 5, false, false, QorVideoWait::kPoll},
  };
  for (const Case& c : table) EXPECT_EQ(VideoWaitAfterDecode(c.result, c.queueEmpty, c.inputEnded), c.wait) << c.name;
}

// The live player's input plays live unless it comes over HTTP and knows its
// duration.
TEST(PlayerRules, LiveUnlessAnHttpInputWithADuration) {
  struct Case {
    const char* name;
    int scheme;
    int64_t duration;
    bool live;
  };
  const Case table[] = {
      {"Rtmp", QOR_SCHEME_RTMP, 0, true},
      {"RtmpClaimingADuration", QOR_SCHEME_RTMP, 60 * kSecond, true},
      {"RtspClaimingADuration", QOR_SCHEME_RTSP, 60 * kSecond, true},
      {"LiveHls", QOR_SCHEME_HTTP, 0, true},
      {"FinishedHls", QOR_SCHEME_HTTP, 60 * kSecond, false},
      {"TcpCamera", QOR_SCHEME_TCP, 0, true},
  };
  for (const Case& c : table) EXPECT_EQ(PlaysLive(c.scheme, c.duration), c.live) << c.name;
}

// After the read-ahead limits are reached, the file policy reads again once
// a few packets have left: fewer when only few are queued.
TEST(DemuxRulesReadAhead, RefillAfterAFewPacketsLeave) {
  const std::pair<size_t, size_t> table[] = {{0, 1}, {1, 1}, {2, 1}, {5, 2}, {16, 8}, {400, kReadAheadRefill}};
  for (const auto& [queued, steps] : table) EXPECT_EQ(ReadAheadRefillSteps(queued), steps) << queued;
}

// A live input without sound plays a backlog beyond one waiting picture out
// at twice the speed.
TEST(PlayerRules, LiveBacklogPlaysOutAtTwiceTheSpeed) {
  struct Case {
    size_t waiting;
    int interval;
  };
  const Case table[] = {{0, 40000}, {1, 40000}, {2, 20000}, {50, 20000}};
  for (const Case& c : table) EXPECT_EQ(LiveCatchUpIntervalUs(40000, c.waiting), c.interval) << c.waiting;
}

// With sound, a live input's pictures more than 200 ms behind it go at twice
// the speed; nearer, the sync rule of every input applies.
TEST(PlayerRules, LivePicturesFarBehindTheSoundCatchUpAtTwiceTheSpeed) {
  const std::pair<int64_t, int> table[] = {{-1000000, 20000}, {-200001, 20000}, {-200000, 30000},
                                           {-100001, 30000},  {-100000, 40000}, {0, 40000},
                                           {100001, 50000},   {900000, 50000}};
  for (const auto& [offset, interval] : table) {
    EXPECT_EQ(LiveSyncedFrameIntervalUs(40000, offset), interval) << offset;
    if (offset >= -200000) EXPECT_EQ(SyncedFrameIntervalUs(40000, offset), interval) << offset;
  }
}

}  // namespace
