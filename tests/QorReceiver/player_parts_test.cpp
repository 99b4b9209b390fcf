// The parts a player is made of, each on its own: seek requests, the play
// clock, the playback state and its transitions, the variable-speed state.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <limits>
#include <string>
#include <vector>

#include "player/play_clock.h"
#include "player/playback_state.h"
#include "player/player_rules.h"
#include "player/seek_requests.h"
#include "player/variable_speed_state.h"
#include "player/worker_wait.h"
#include "qorplayertest/player_probe.h"

namespace {

struct SeekCase {
  const char* name;
  std::vector<int64_t> requests;  // queued by the host, oldest first
  // One step per letter: n keep the newest request (answer it); o drop the
  // oldest; s serve: drop the request being served under the seek lock.
  const char* steps;
  bool answered;      // n found a request
  int64_t newest;     // what n answered
  std::vector<int64_t> left;
};

class PlayerSeekRequests : public ::testing::TestWithParam<SeekCase> {};

TEST_P(PlayerSeekRequests, NewestWinsAndOnlyTheServedOneGoes) {
  const SeekCase& c = GetParam();
  QorSeekRequests seek;
  for (int64_t target : c.requests) seek.Request(target);
  bool answered = false;
  int64_t newest = -1;
  for (const char* step = c.steps; *step; ++step) {
    if (*step == 'n') answered = seek.Newest(&newest);
    if (*step == 'o') seek.DropOldest();
    if (*step == 's') QorSeekRequests::Serving(seek).DropServed();
    if (*step == 'r') seek.Request(99000000);  // a request while one is served
  }
  EXPECT_EQ(answered, c.answered);
  if (c.answered) EXPECT_EQ(newest, c.newest);
  EXPECT_EQ(seek.Requests(), c.left);
  EXPECT_EQ(seek.HasRequest(), !c.left.empty());
}

const SeekCase kSeekCases[] = {
    {"NoRequest", {}, "n", false, 0, {}},
    {"OneServed", {5000000}, "ns", true, 5000000, {}},
    {"NewestOfThree", {1000000, 2000000, 3000000}, "n", true, 3000000, {3000000}},
    {"ServedThenAnotherWaits", {1000000, 2000000}, "nrs", true, 2000000, {99000000}},
    {"GivenUpRequestGoes", {7000000}, "no", true, 7000000, {}},
    {"DropOfNothing", {}, "os", false, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerSeekRequests, ::testing::ValuesIn(kSeekCases),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return info.param.name; });

TEST(PlayerSeekRequests, SeekInProgressUntilCompleted) {
  QorSeekRequests seek;
  EXPECT_FALSE(seek.InProgress());
  seek.SetTarget(4000000);
  seek.MarkInProgress();
  seek.SetTarget(3900000);  // the input ended before the target
  EXPECT_TRUE(seek.InProgress());
  EXPECT_EQ(seek.Target(), 3900000);
  seek.Complete();
  EXPECT_FALSE(seek.InProgress());
  EXPECT_EQ(seek.Target(), 0);
  seek.SetDecoding(true);
  EXPECT_TRUE(seek.Decoding());
  seek.SetDecoding(false);
  EXPECT_FALSE(seek.Decoding());
}

struct NoteCase {
  const char* name;
  std::vector<std::pair<uint64_t, int64_t>> notes;  // (removal number, pts) in the order consumers note them
  int64_t position;
};

class PlayerClockNotes : public ::testing::TestWithParam<NoteCase> {};

// Two consumers take frames from the show queue; the position follows the
// frame that left it last, whoever notes first.
TEST_P(PlayerClockNotes, FrameThatLeftTheQueueLastWins) {
  const NoteCase& c = GetParam();
  QorPlayClock clock;
  for (const auto& note : c.notes) {
    QorFrame frame;
    frame.pts = note.second;
    frame.variablepts = note.second + 1;
    clock.NoteCurrentFrame(&frame, note.first);
  }
  EXPECT_EQ(clock.VideoPts(), c.position);
  EXPECT_EQ(clock.VariablePts(), c.notes.empty() ? 0 : c.position + 1);
}

const NoteCase kNoteCases[] = {
    {"NothingNoted", {}, 0},
    {"InOrder", {{1, 40000}, {2, 80000}, {3, 120000}}, 120000},
    {"LateConsumerIgnored", {{1, 40000}, {3, 120000}, {2, 80000}}, 120000},
    {"SameFrameTwice", {{5, 200000}, {5, 999}}, 200000},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerClockNotes, ::testing::ValuesIn(kNoteCases),
                         [](const ::testing::TestParamInfo<NoteCase>& info) { return info.param.name; });

TEST(PlayerClockAudio, HeardSampleOrThePacketTakenLast) {
  QorPlayClock clock;
  clock.SetAudioPts(700000);
  int64_t pts = 0;
  ASSERT_TRUE(clock.AudioClockUs(-1, &pts)) << "no output that can tell: the packet taken last";
  EXPECT_EQ(pts, 700000);
  clock.ResetHeard(192000);  // 48 kHz stereo, 16 bits
  EXPECT_FALSE(clock.AudioClockUs(0, &pts)) << "nothing queued has been heard";
  clock.NoteQueued(0, 19200, 1000000);  // 100 ms from pts 1 s
  ASSERT_TRUE(clock.AudioClockUs(9600, &pts));
  EXPECT_EQ(pts, 1050000);
  clock.ResetForSeek();
  EXPECT_EQ(clock.AudioPts(), 0);
  EXPECT_EQ(clock.VideoPts(), 0);
}

struct IntervalRuleCase {
  const char* name;
  double fps;
  int64_t videoMinusAudio;
  int interval;  // the synced interval
};

class PlayerFrameInterval : public ::testing::TestWithParam<IntervalRuleCase> {};

TEST_P(PlayerFrameInterval, RateThenAudioCorrection) {
  const IntervalRuleCase& c = GetParam();
  EXPECT_EQ(SyncedFrameIntervalUs(FrameIntervalUs(c.fps), c.videoMinusAudio), c.interval);
}

const IntervalRuleCase kIntervalRuleCases[] = {
    {"fps30InSync", 30.0, 0, 33333},
    {"fps2997", 29.97, 0, 33366},
    {"fps149", 149.0, 0, 6711},
    {"fps150", 150.0, 0, 33000},
    {"nan", std::numeric_limits<double>::quiet_NaN(), 0, 33000},
    {"behind100000", 25.0, -100000, 40000},
    {"behind100001", 25.0, -100001, 30000},
    {"ahead100001", 25.0, 100001, 50000},
    {"oddQuarter", 23.976, 150000, 41718 + 41718 / 4},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerFrameInterval, ::testing::ValuesIn(kIntervalRuleCases),
                         [](const ::testing::TestParamInfo<IntervalRuleCase>& info) { return info.param.name; });

struct TransitionCase {
  const char* name;
  int from;
  // The state after each event, in the order of QorStateEvent: Start,
  // StartFailed, Pause, PlayFinished, Resume, Stop, Fail, ReceiveExit, Close.
  int after[9];
};

class PlayerStateTransitions : public ::testing::TestWithParam<TransitionCase> {};

// The transition table: every event in every state, applied to a state
// object as the player applies them.
TEST_P(PlayerStateTransitions, OnlyTheTableChangesTheState) {
  const TransitionCase& c = GetParam();
  for (int e = 0; e < 9; ++e) {
    const auto event = static_cast<QorStateEvent>(e);
    EXPECT_EQ(QorStateAfter(c.from, event), c.after[e]) << "event " << e;
    QorPlaybackState state;
    ASSERT_TRUE(qorplayertest::DriveState(state, c.from));
    int before = -1;
    EXPECT_EQ(state.Apply(event, &before), c.after[e] != c.from) << "event " << e;
    EXPECT_EQ(before, c.from);
    EXPECT_EQ(state.Get(), c.after[e]) << "event " << e;
  }
}

constexpr int R = QOR_RECEIVE_STATE_READY, P = QOR_RECEIVE_STATE_PLAYING, S = QOR_RECEIVE_STATE_STOPPED,
              Z = QOR_RECEIVE_STATE_PAUSED;
const TransitionCase kTransitionCases[] = {
    {"Ready", R, {P, R, R, R, R, R, R, R, R}},
    {"Playing", P, {P, R, Z, Z, P, S, S, S, P}},
    {"Paused", Z, {Z, Z, Z, Z, P, S, S, S, Z}},
    {"Stopped", S, {S, S, S, S, S, S, S, S, R}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerStateTransitions, ::testing::ValuesIn(kTransitionCases),
                         [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

struct EndCase {
  const char* name;
  // One step per letter, a named transition each: e input ended; i input
  // resumed; d drain started; D drained; h frame handed off; r render
  // started; p play finished; s seek completed; x stop requested.
  const char* steps;
  uint32_t flags;        // QorEndOfStream afterwards
  bool lastSeekCleared;  // the last s found a drain request
};

class PlayerEndOfStream : public ::testing::TestWithParam<EndCase> {};

TEST_P(PlayerEndOfStream, NamedTransitions) {
  const EndCase& c = GetParam();
  QorPlaybackState state;
  bool cleared = false;
  for (const char* step = c.steps; *step; ++step) {
    switch (*step) {
      case 'e': state.InputEnded(); break;
      case 'i': state.InputResumed(); break;
      case 'd': state.DrainStarted(); break;
      case 'D': state.Drained(); break;
      case 'h': state.FrameHandedOff(); break;
      case 'r': state.RenderStarted(); break;
      case 'p': state.PlayFinished(); break;
      case 's': cleared = state.SeekCompleted(); break;
      case 'x': state.StopRequested(); break;
    }
  }
  EXPECT_EQ(state.EndOfStream(), c.flags);
  EXPECT_EQ(cleared, c.lastSeekCleared);
}

const EndCase kEndCases[] = {
    {"EndOfAFile", "edDp", kInputEnded | kDrainStarted | kDrained | kPlayOver, false},
    // A seek after the end: new packets, a picture, the seek completed.
    {"SeekAfterTheEnd", "edDpihs", 0u, true},
    // A picture handed off while the render thread ends the play: the end
    // is not marked over it.
    {"PictureDuringTheEnd", "edDhp", kInputEnded | kDrainStarted, false},
    {"PlayOverNeedsADrainedDecoder", "p", 0, false},
    {"RenderStartClearsTheEnd", "edDpr", kInputEnded | kDrainStarted | kDrained, false},
    {"StopKeepsDrainRequestAndPlayOver", "edDpx", kDrainStarted | kPlayOver, false},
    {"SeekWithoutDrain", "s", 0, false},
    {"InputGoesOnAfterADrain", "edDi", kDrainStarted | kDrained, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerEndOfStream, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Stop waits for the receive thread on a condition, not by polling.
TEST(PlayerPlaybackState, WaitFinishedReturnsOnceTheReceiveThreadIsDone) {
  QorPlaybackState state;
  state.MarkRunning();
  EXPECT_FALSE(state.Finished());
  auto waiter = std::async(std::launch::async, [&] { state.WaitFinished(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  state.MarkFinished();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(state.Finished());
  state.WaitFinished();  // finished already: returns at once
  EXPECT_TRUE(state.MarkVideoShown());
  EXPECT_FALSE(state.MarkVideoShown()) << "marked once";
}

struct SpeedCase {
  const char* name;
  const char* msg;  // over a duration of 10 s
  bool seekInProgress;
  int64_t cutLastPts;
  std::vector<int64_t> pts;  // pictures, in order
  // Per picture: -2 outside every range, -1 dropped, else the copies queued
  // before it.
  std::vector<int> decisions;
  std::vector<int64_t> variablePts;  // of the pictures kept (interval 40000)
};

class PlayerVariableSpeedState : public ::testing::TestWithParam<SpeedCase> {};

// The video thread's steps through a table built from a message: which
// pictures a range drops or copies, and the variable timeline of those kept.
TEST_P(PlayerVariableSpeedState, VideoStepsAndTimeline) {
  const SpeedCase& c = GetParam();
  QorVariableSpeedState speed;
  ASSERT_TRUE(speed.Parse(c.msg, 10000000, nullptr));
  speed.SetCutLastPts(c.cutLastPts);
  std::vector<int> decisions;
  std::vector<int64_t> variablePts;
  for (int64_t pts : c.pts) {
    VariableFrameDecision d;
    float rangeSpeed = 0;
    if (!speed.VideoStep(pts, c.seekInProgress, -1, &d, &rangeSpeed)) {
      decisions.push_back(-2);
    } else {
      decisions.push_back(d.keep ? d.duplicates : -1);
      if (!d.keep) continue;
    }
    variablePts.push_back(speed.NextVideoPts(pts, 40000));
  }
  EXPECT_EQ(decisions, c.decisions);
  EXPECT_EQ(variablePts, c.variablePts);
  EXPECT_EQ(speed.Mute(), c.decisions.back() != -2) << "the last picture's range";
}

const char kWhole2[] = R"({"speed":[{"startpts":0.0001,"endpts":1.0,"variable":2}]})";
const char kWhole05[] = R"({"speed":[{"startpts":0.0001,"endpts":1.0,"variable":0.5}]})";
const char kSecondHalf4[] = R"({"speed":[{"startpts":0.5,"endpts":1.0,"variable":4}]})";
const SpeedCase kSpeedCases[] = {
    {"NoRanges", "", false, -1, {0, 40000}, {-2, -2}, {0, 40000}},
    {"TwiceAsFast", kWhole2, false, -1, {40000, 80000, 120000, 160000}, {0, -1, 0, -1}, {40000, 80000}},
    {"HalfSpeedCopiesEach", kWhole05, false, -1, {40000, 80000}, {1, 1}, {40000, 80000}},
    {"SeekInProgressIsOutside", kWhole2, true, -1, {40000, 80000}, {-2, -2}, {40000, 80000}},
    {"CutLastPtsZeroDropsNothing", kWhole2, false, 0, {40000, 80000, 120000}, {0, 0, 0}, {40000, 80000, 120000}},
    // Into a range: the timeline goes on one interval a picture from there.
    {"IntoARange", kSecondHalf4, false, -1, {4960000, 5000000, 5040000, 5080000, 5120000, 5160000},
     {-2, 0, -1, -1, -1, 0}, {4960000, 5000000, 5040000}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayerVariableSpeedState, ::testing::ValuesIn(kSpeedCases),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

TEST(PlayerVariableSpeedState, SeekResetRestartsBothTimelinesAndRefusalKeepsTheTable) {
  QorVariableSpeedState speed;
  ASSERT_TRUE(speed.Parse(kWhole2, 10000000, nullptr));
  EXPECT_FALSE(speed.ResetAfterSeek()) << "no range entered yet";
  VariableFrameDecision d;
  VariableAudioDecision a;
  float rangeSpeed = 0;
  ASSERT_TRUE(speed.VideoStep(40000, false, -1, &d, &rangeSpeed));
  ASSERT_TRUE(speed.AudioStep(40000, false, &a, &rangeSpeed));
  EXPECT_EQ(speed.NextVideoPts(40000, 40000), 40000);
  EXPECT_EQ(speed.NextVideoPts(400000, 40000), 80000);
  EXPECT_EQ(speed.NextAudioPts(40000, 48000), 40000);
  EXPECT_EQ(speed.NextAudioPts(60000, 48000), 40000 + 21333);
  EXPECT_EQ(speed.VideoCount(), 100);
  EXPECT_TRUE(speed.ResetAfterSeek());
  EXPECT_EQ(speed.VideoCount(), 0);
  EXPECT_EQ(speed.AudioCount(), 0);
  EXPECT_EQ(speed.NextVideoPts(7000000, 40000), 7000000) << "outside a range since the seek";
  VariableMsgVerdict verdict = VariableMsgVerdict::kAccepted;
  EXPECT_FALSE(speed.Parse("not json", 10000000, &verdict));
  EXPECT_EQ(verdict, VariableMsgVerdict::kRefused);
  EXPECT_TRUE(speed.HasRanges()) << "a refused message keeps the table";
  EXPECT_TRUE(speed.Clear());
  EXPECT_FALSE(speed.HasRanges());
}

// The loops' poll intervals, written once in the wait helper: the decode,
// render and demux loops look again after these waits, and the stop checks
// of a computed wait come at least this often.
struct WaitCase {
  QorWait wait;
  int64_t us;
};

class PlayerWorkerWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PlayerWorkerWaits, IntervalOfEachWait) { EXPECT_EQ(QorPollUs(GetParam().wait), GetParam().us); }

INSTANTIATE_TEST_SUITE_P(
    Table, PlayerWorkerWaits,
    ::testing::Values(
        // Video decode thread: the first key frame, no free frame, no picture.
        WaitCase{QorWait::kKeyFrame, 10000},
        WaitCase{QorWait::kNoFreeFrame, 1000}, WaitCase{QorWait::kNoPicture, 1000},
        // Render thread.
        WaitCase{QorWait::kNothingToShow, 1000}, WaitCase{QorWait::kAfterPlayOver, 100000},
        WaitCase{QorWait::kEndOfPlay, 100000}, WaitCase{QorWait::kLastPicture, 5000},
        // Audio decode thread.
        WaitCase{QorWait::kStartDelay, 1000},
        WaitCase{QorWait::kBehindVideo, 5000}, WaitCase{QorWait::kSoundWaits, 5000},
        WaitCase{QorWait::kOutputFull, 5000},
        // Demux loops and the seek's clean-up.
        WaitCase{QorWait::kQueuesFull, 1000},
        WaitCase{QorWait::kAtEndOfInput, 100000}, WaitCase{QorWait::kDecodingEnds, 1000},
        WaitCase{QorWait::kDecoderCache, 1000}, WaitCase{QorWait::kNoMemory, 1000},
        WaitCase{QorWait::kStopCheck, 10000}));

}  // namespace
