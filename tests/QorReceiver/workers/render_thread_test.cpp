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
#include "qortest/wait.h"
#include "player/live_player.h"

namespace {

using qortest_log::LogCapture;

class RenderProbe : public CQorLivePlayer {
 public:
  using CQorBasePlayer::EndOfPlay;
  using CQorBasePlayer::GetFrameInterval;
  using CQorBasePlayer::HandOffFrame;
  using CQorBasePlayer::m_liveFrames;
  using CQorBasePlayer::NoteFrameMade;
  using CQorBasePlayer::parseVariableMsg;
  using CQorBasePlayer::ReleaseShownFrame;
  using CQorBasePlayer::m_bHasSeekPosition;
  using CQorBasePlayer::m_decEnd;
  using CQorBasePlayer::m_eState;
  using CQorBasePlayer::m_freeRenderFrame;
  using CQorBasePlayer::m_hasAudio;
  using CQorBasePlayer::m_lastVideoPts;
  using CQorBasePlayer::m_nCurrentAudioPts;
  using CQorBasePlayer::m_nCurrentVideoPts;
  using CQorBasePlayer::m_playOver;
  using CQorBasePlayer::m_seekPosition;
  using CQorBasePlayer::m_showRenderFrame;
  using CQorBasePlayer::m_showVideoFirst;
  using CQorBasePlayer::m_videoStreamInfo;
  using CQorBasePlayer::Rendering;

  ~RenderProbe() override { StopThread(); }

  void StartThread() {
    m_eState = QOR_RECEIVE_STATE_PLAYING;
    m_thread = std::thread([this] { Rendering(this); });
  }
  void StopThread() {
    m_eState = QOR_RECEIVE_STATE_STOPPED;
    if (m_thread.joinable()) m_thread.join();
  }
  void SetStateCallback(QorStateCallback cb, void* user) {
    m_stateCallback = cb;
    m_stateUser = user;
  }
  void QueueFrame(int64_t pts) {
    QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
    frame->pts = pts;
    frame->variablepts = pts;
    m_showRenderFrame.Push(frame);
  }

 private:
  std::thread m_thread;
};

// What the host saw, in order.
struct HostLog {
  std::mutex lock;
  std::vector<int> videoPts;
  std::vector<std::chrono::steady_clock::time_point> videoAt;  // when each was shown
  std::vector<int> lastPts;
  std::vector<std::pair<int, int>> states;
  std::vector<int> VideoPts() {
    std::lock_guard<std::mutex> l(lock);
    return videoPts;
  }
  // Pictures shown before `t`.
  size_t ShownBefore(std::chrono::steady_clock::time_point t) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (auto at : videoAt) n += at < t;
    return n;
  }
  size_t Code(int code) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (auto& s : states) n += s.second == code;
    return n;
  }
};

void OnVideo(void* user, int, uint8_t*, int, int, int, int pts, int) {
  auto* log = static_cast<HostLog*>(user);
  std::lock_guard<std::mutex> l(log->lock);
  log->videoPts.push_back(pts);
  log->videoAt.push_back(std::chrono::steady_clock::now());
}
void OnLastPts(void* user, int, int pts, int) {
  auto* log = static_cast<HostLog*>(user);
  std::lock_guard<std::mutex> l(log->lock);
  log->lastPts.push_back(pts);
}
void OnState(void* user, int, int state, int code) {
  auto* log = static_cast<HostLog*>(user);
  std::lock_guard<std::mutex> l(log->lock);
  log->states.emplace_back(state, code);
}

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
  player.m_videoStreamInfo.fps = c.fps;
  player.m_hasAudio = c.hasAudio;
  player.m_nCurrentVideoPts = c.videoPts;
  player.m_nCurrentAudioPts = c.audioPts;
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
  player.SetVideoDecodeCallback(OnVideo, &host);
  player.m_videoStreamInfo.fps = 24000.0 / 1001.0;
  const int kFrames = 120;
  for (int i = 0; i < kFrames; ++i) player.QueueFrame(static_cast<int64_t>(i) * 41708);
  player.StartThread();
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == kFrames; }));
  player.StopThread();
  std::vector<int64_t> intervals;
  {
    std::lock_guard<std::mutex> l(host.lock);
    for (size_t i = 1; i < host.videoAt.size(); ++i)
      intervals.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(host.videoAt[i] - host.videoAt[i - 1]).count());
  }
  std::sort(intervals.begin(), intervals.end());
  EXPECT_NEAR(static_cast<double>(intervals[intervals.size() / 2]), 41708.0, 0.005 * 41708)
      << "the median interval between frames";
}

TEST(QorWorkersRender, DrainedQueueEndsPlayOnceAndRecyclesEveryFrame) {
  LogCapture log("qw_render_end");
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(OnVideo, &host);
  player.SetLastPtsCallback(OnLastPts);
  player.m_videoStreamInfo.fps = 100.0;
  // Frames leave a B-frame decoder in display order; the last packet read
  // (decode order) carries a pts below the last picture's.
  const int64_t pts[] = {0, 10000, 20000};
  for (int64_t p : pts) player.QueueFrame(p);
  player.m_lastVideoPts = 10000;
  player.m_decEnd = true;
  player.SetStateCallback(OnState, &host);
  player.StartThread();
  ASSERT_TRUE(WaitFor([&] { return host.Code(QOR_CODE_PLAY_FINISHED) == 1; }));
  EXPECT_EQ(player.m_eState.load(), QOR_RECEIVE_STATE_PAUSED);
  EXPECT_TRUE(player.m_playOver.load());
  // Once the thread has ended, what it reported is all it reported.
  player.StopThread();
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{0, 10000, 20000})) << "the last picture in display order is shown";
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 1u);
  EXPECT_EQ(host.lastPts, (std::vector<int>{20000}));
  EXPECT_EQ(player.m_freeRenderFrame.Size(), 3u) << "all three pool frames back for a replay";
}

TEST(QorWorkersRender, EndOfPlayNeverOverwritesAStop) {
  HostLog host;
  RenderProbe player;
  player.SetStateCallback(OnState, &host);
  for (bool queueRanEmpty : {false, true}) {
    player.m_eState = QOR_RECEIVE_STATE_STOPPED;
    player.EndOfPlay(queueRanEmpty);
    EXPECT_EQ(player.m_eState.load(), QOR_RECEIVE_STATE_STOPPED);
  }
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 0u) << "a stopping player reports nothing";
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  player.EndOfPlay(false);
  EXPECT_EQ(player.m_eState.load(), QOR_RECEIVE_STATE_PAUSED);
  EXPECT_EQ(host.Code(QOR_CODE_PLAY_FINISHED), 1u);
  player.m_eState = QOR_RECEIVE_STATE_STOPPED;
}

TEST(QorWorkersRender, SeekWhilePausedShowsExactlyTheTargetFrame) {
  LogCapture log("qw_render_seek");
  HostLog host;
  RenderProbe player;
  player.SetVideoDecodeCallback(OnVideo, &host);
  player.m_videoStreamInfo.fps = 100.0;
  player.StartThread();
  player.m_eState = QOR_RECEIVE_STATE_PAUSED;
  player.m_seekPosition = 200000;
  player.m_bHasSeekPosition = true;
  for (int64_t p : {0, 100000, 200000, 300000, 400000}) player.QueueFrame(p);
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 1; }));
  EXPECT_EQ(host.VideoPts(), (std::vector<int>{200000}));
  EXPECT_EQ(player.m_nCurrentVideoPts.load(), 200000);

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
  player.SetVideoDecodeCallback(OnVideo, &host);
  player.m_videoStreamInfo.fps = 100.0;
  player.StartThread();
  player.Pause();
  for (int64_t p : {0, 40000, 80000}) player.QueueFrame(p);
  auto resumed = std::chrono::steady_clock::now();
  player.Resume();
  // pts 0 and 40000 are below 50001: only the third frame lets the sound
  // start.
  ASSERT_TRUE(WaitFor([&] { return host.VideoPts().size() == 3; }));
  EXPECT_TRUE(player.m_showVideoFirst.load());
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
  player.m_videoStreamInfo.fps = 30;
  ASSERT_TRUE(player.parseVariableMsg(R"({"speed":[{"startpts":0.001,"endpts":1.0,"variable":0.25}]})", 10000000));
  for (int i = 0; i < 3; ++i) {
    player.m_freeRenderFrame.Push(AllocFrame(QOR_FRAME_YUV420P, 16, 16));
    player.NoteFrameMade();
  }
  int mostAlive = 0;
  for (int picture = 1; picture <= 40; ++picture) {
    QorFrame* frame = player.m_freeRenderFrame.Pop();
    ASSERT_NE(frame, nullptr) << "picture " << picture;
    frame->pts = picture * 33333;
    player.HandOffFrame(frame);
    ASSERT_EQ(player.m_showRenderFrame.Size(), 4u) << "the picture and its three copies";
    mostAlive = std::max(mostAlive, player.m_liveFrames.load());
    while (QorFrame* shown = player.m_showRenderFrame.Pop()) player.ReleaseShownFrame(shown);
    EXPECT_LE(player.m_freeRenderFrame.Size(), 3u) << "after picture " << picture;
    EXPECT_EQ(player.m_liveFrames.load(), 3) << "after picture " << picture;
  }
  EXPECT_EQ(mostAlive, 6);
}

}  // namespace
