// The render thread driven directly through the player's frame queues: the
// frame interval, the end of play and its state change, seeks completed while
// paused, pause holding frames back, and recycling into the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qortest/player_recorder.h"
#include "qortest/wait.h"
#include "player/live_player.h"
#include "qorplayertest/player_probe.h"

namespace {

using qortest_log::LogCapture;

class RenderProbe : public CQorLivePlayer {
 public:
  using CQorBasePlayer::EndOfPlay;
  using CQorBasePlayer::GetFrameInterval;
  using CQorBasePlayer::HandOffFrame;
  using CQorBasePlayer::m_framePool;
  using CQorBasePlayer::m_playback;
  using CQorBasePlayer::parseVariableMsg;
  using CQorBasePlayer::m_seek;
  using CQorBasePlayer::m_hasAudio;
  using CQorBasePlayer::m_clock;
  using CQorBasePlayer::m_streams;
  using CQorBasePlayer::Rendering;

  ~RenderProbe() override { StopThread(); }

  void StartThread() {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_PLAYING);
    m_thread = std::thread([this] { Rendering(this); });
  }
  void StopThread() {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_STOPPED);
    if (m_thread.joinable()) m_thread.join();
  }
  void SetStateCallback(QorStateCallback cb, void* user) {
    m_callbacks.stateCallback = cb;
    m_callbacks.stateUser = user;
  }
  void QueueFrame(int64_t pts) {
    QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
    frame->pts = pts;
    frame->variablepts = pts;
    m_framePool.Show(frame);
  }

 private:
  std::thread m_thread;
};

// What the host saw, in order: the shared recorder, read as these tests
// need it.
struct HostLog {
  qortest::PlayerRecorder recorder;
  std::vector<int> VideoPts() {
    std::vector<int> pts;
    for (const qortest::RecordedPicture& p : recorder.Pictures()) pts.push_back(p.pts);
    return pts;
  }
  // When each picture was shown (microseconds, steady clock).
  std::vector<int64_t> VideoAtUs() {
    std::vector<int64_t> at;
    for (const qortest::RecordedPicture& p : recorder.Pictures()) at.push_back(p.atUs);
    return at;
  }
  // Pictures shown before `t`.
  size_t ShownBefore(std::chrono::steady_clock::time_point t) {
    const int64_t tUs = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    size_t n = 0;
    for (int64_t at : VideoAtUs()) n += at < tUs;
    return n;
  }
  size_t Code(int code) { return static_cast<size_t>(recorder.CodeCount(code)); }
  std::vector<int> LastPts() {
    std::vector<int> pts;
    for (const qortest::RecordedLastPts& p : recorder.LastPts()) pts.push_back(p.pts);
    return pts;
  }
};

using qortest::PlayerRecorder;

template <typename Pred>
bool WaitFor(Pred pred) {
  return qortest::WaitUntil(pred, std::chrono::seconds(30), std::chrono::milliseconds(1));
}

struct IntervalCase {
  const char* name;
  double fps;
  int hasAudio;
  int64_t videoPts, audioPts;
  bool noAudioSync;
  int interval;
};

class QorWorkersFrameInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(QorWorkersFrameInterval, RateAndAudioCorrection) {
  const IntervalCase& c = GetParam();
  RenderProbe player;
  player.m_streams.video.fps = c.fps;
  player.m_hasAudio = c.hasAudio;
  player.m_clock.SetVideoPts(c.videoPts);
  player.m_clock.SetAudioPts(c.audioPts);
  EXPECT_EQ(player.GetFrameInterval(c.noAudioSync), c.interval);
}

const IntervalCase kIntervalCases[] = {
    {"fps25", 25.0, 0, 0, 0, false, 40000},
    {"fps23976", 23.976, 0, 0, 0, false, 41718},
    {"fps0", 0.0, 0, 0, 0, false, 33000},
    {"negative", -5.0, 0, 0, 0, false, 33000},
    {"fps150", 150.0, 0, 0, 0, false, 33000},
    {"tiny", 0.001, 0, 0, 0, false, 33000},  // (int)(fps x 100) is 0: no division by zero
    {"behindExactly100ms", 25.0, 1, 0, 100000, false, 40000},
    {"behind100001", 25.0, 1, 0, 100001, false, 30000},
    {"ahead100001", 25.0, 1, 100001, 0, false, 50000},
    {"aheadButNoAudio", 25.0, 0, 500000, 0, false, 40000},
    {"variableRangeNoSync", 25.0, 1, 0, 500000, true, 40000},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorWorkersFrameInterval, ::testing::ValuesIn(kIntervalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pace, on frames that are all queued (so only the render thread's own
// timing counts): 23.976 fps, 41708 us apart. A machine that keeps the thread
// from running now and then makes single intervals long and the following
// ones short (the lateness is charged to the next slot); the median interval
// shows the pacing itself, which sleeps in whole milliseconds would miss.
TEST(QorWorkersRender, PacesQueuedFramesAtTheStreamRate) {
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(PlayerRecorder::OnVideo, &host.recorder);
  player.m_streams.video.fps = 24000.0 / 1001.0;
  const int kFrames = 120;
  for (int i = 0; i < kFrames; ++i) player.QueueFrame(static_cast<int64_t>(i) * 41708);
  player.StartThread();
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == kFrames; }));
  player.StopThread();
  std::vector<int64_t> intervals;
  const std::vector<int64_t> shownAt = host.VideoAtUs();
  for (size_t i = 1; i < shownAt.size(); ++i) intervals.push_back(shownAt[i] - shownAt[i - 1]);
  std::sort(intervals.begin(), intervals.end());
  EXPECT_NEAR(static_cast<double>(intervals[intervals.size() / 2]), 41708.0, 0.005 * 41708)
      << "the median interval between frames";
}

TEST(QorWorkersRender, DrainedQueueEndsPlayOnceAndRecyclesEveryFrame) {
  LogCapture log("qw_render_end");
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(PlayerRecorder::OnVideo, &host.recorder);
  player.SetLastPtsCallback(PlayerRecorder::OnLastPts);
  player.m_streams.video.fps = 100.0;
  // Frames leave a B-frame decoder in display order; the last packet read
  // (decode order) carries a pts below the last picture's.
  const int64_t pts[] = {0, 10000, 20000};
  for (int64_t p : pts) player.QueueFrame(p);
  player.m_clock.SetLastVideoPts(10000);
  player.m_playback.Drained();
  player.SetStateCallback(PlayerRecorder::OnState, &host.recorder);
  player.StartThread();
  ASSERT_TRUE(WaitFor([&] { return host.Code(QOR_CODE_PLAY_FINISHED) == 1; }));
  EXPECT_EQ(player.m_playback.Get(), QOR_RECEIVE_STATE_PAUSED);
  EXPECT_TRUE(player.m_playback.IsPlayOver());
  // Once the thread has ended, what it reported is all it reported.
  player.StopThread();
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{0, 10000, 20000})) << "the last picture in display order is shown";
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 1u);
  EXPECT_EQ(host.LastPts(), (std::vector<int>{20000}));
  EXPECT_EQ(player.m_framePool.FreeCount(), 3u) << "all three pool frames back for a replay";
}

// A host that loops its media seeks back when it hears of the end of the
// input, so new pictures are handed off while the render thread is still
// ending the play. Their end is reported too: the end of the first play
// must not stay marked once pictures came after it.
RenderProbe* g_looping = nullptr;
void HandOffOnLastPts(void* user, int sdkObject, int pts, int variablePts) {
  PlayerRecorder::OnLastPts(user, sdkObject, pts, variablePts);
  if (RenderProbe* player = g_looping) {
    g_looping = nullptr;
    player->m_framePool.Add(AllocFrame(QOR_FRAME_YUV420P, 16, 16));
    QorFrame* frame = player->m_framePool.TakeFree();
    frame->pts = 30000;
    player->HandOffFrame(frame);  // as the video decode thread does
  }
}

TEST(QorWorkersRender, PicturesHandedOffWhilePlayEndsAreEndedAgain) {
  LogCapture log("qw_render_end_again");
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(PlayerRecorder::OnVideo, &host.recorder);
  player.SetLastPtsCallback(HandOffOnLastPts);
  player.SetStateCallback(PlayerRecorder::OnState, &host.recorder);
  player.m_streams.video.fps = 100.0;
  for (int64_t p : {0, 10000, 20000}) player.QueueFrame(p);
  player.m_clock.SetLastVideoPts(20000);
  player.m_playback.Drained();
  g_looping = &player;
  player.StartThread();
  ASSERT_TRUE(WaitFor([&] { return host.Code(QOR_CODE_PLAY_FINISHED) == 1; }));
  EXPECT_FALSE(player.m_playback.IsPlayOver()) << "a picture came after the end";
  player.Resume();
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 4; }));
  player.m_playback.Drained();  // the decoder has given everything again
  EXPECT_TRUE(WaitFor([&] { return host.Code(QOR_CODE_PLAY_FINISHED) == 2; })) << "the second end was not reported";
  player.StopThread();
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{0, 10000, 20000, 30000}));
}

TEST(QorWorkersRender, EndOfPlayNeverOverwritesAStop) {
  HostLog host;
  RenderProbe player;
  player.SetStateCallback(PlayerRecorder::OnState, &host.recorder);
  for (bool queueRanEmpty : {false, true}) {
    qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_STOPPED);
    player.EndOfPlay(queueRanEmpty);
    EXPECT_EQ(player.m_playback.Get(), QOR_RECEIVE_STATE_STOPPED);
  }
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 0u) << "a stopping player reports nothing";
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.EndOfPlay(false);
  EXPECT_EQ(player.m_playback.Get(), QOR_RECEIVE_STATE_PAUSED);
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 1u);
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_STOPPED);
}

TEST(QorWorkersRender, SeekWhilePausedShowsExactlyTheTargetFrame) {
  LogCapture log("qw_render_seek");
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(PlayerRecorder::OnVideo, &host.recorder);
  player.m_streams.video.fps = 100.0;
  player.StartThread();
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PAUSED);
  player.m_seek.SetTarget(200000);
  player.m_seek.MarkInProgress();
  for (int64_t p : {0, 100000, 200000, 300000, 400000}) player.QueueFrame(p);
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 1; }));
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{200000}));
  EXPECT_EQ(player.m_clock.VideoPts(), 200000);

  auto resumed = std::chrono::steady_clock::now();
  player.Resume();
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 3; }));
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{200000, 300000, 400000}));
  EXPECT_EQ(host.ShownBefore(resumed), 1u) << "later frames wait for Resume";
  player.StopThread();
}

TEST(QorWorkersRender, PauseHoldsFramesAndFirstShownFrameGatesAudio) {
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(PlayerRecorder::OnVideo, &host.recorder);
  player.m_streams.video.fps = 100.0;
  player.StartThread();
  player.Pause();
  for (int64_t p : {0, 40000, 80000}) player.QueueFrame(p);
  auto resumed = std::chrono::steady_clock::now();
  player.Resume();
  // pts 0 and 40000 are below 50001: only the third frame lets the sound
  // start.
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 3; }));
  EXPECT_TRUE(player.m_playback.VideoShown());
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{0, 40000, 80000}));
  EXPECT_EQ(host.ShownBefore(resumed), 0u) << "a paused player showed a frame";
  player.StopThread();
}

}  // namespace

namespace {

// Slow motion at 4K on a loaded machine: the decoder is slower than the
// pictures are shown, so the consumers find the show queue short every
// time they return a frame. Each decoded picture at 0.25 is queued four
// times (three copies); whichever consumer releases them, only the pool's
// three frames may stay alive between pictures. (Frames once went back to
// the free pool whenever the show queue was short, copies included: the pool
// grew by three frames per picture, about 3 GB for a 3 s clip at 3840x1920.)
TEST(QorWorkersRender, SlowMotionCopiesAreFreedOnceShownNotPooled) {
  RenderProbe player;
  player.m_streams.video.fps = 30;
  ASSERT_TRUE(player.parseVariableMsg(R"({"speed":[{"startpts":0.001,"endpts":1.0,"variable":0.25}]})", 10000000));
  for (int i = 0; i < 3; ++i) player.m_framePool.Add(AllocFrame(QOR_FRAME_YUV420P, 16, 16));
  int mostAlive = 0;
  for (int picture = 1; picture <= 40; ++picture) {
    QorFrame* frame = player.m_framePool.TakeFree();
    ASSERT_NE(frame, nullptr) << "picture " << picture;
    frame->pts = picture * 33333;
    player.HandOffFrame(frame);
    ASSERT_EQ(player.m_framePool.ShowCount(), 4u) << "the picture and its three copies";
    mostAlive = std::max(mostAlive, player.m_framePool.LiveFrames());
    while (QorFrame* shown = player.m_framePool.TakeShown()) player.m_framePool.Release(shown);
    EXPECT_LE(player.m_framePool.FreeCount(), 3u) << "after picture " << picture;
    EXPECT_EQ(player.m_framePool.LiveFrames(), 3) << "after picture " << picture;
  }
  EXPECT_EQ(mostAlive, 6);
}

}  // namespace
