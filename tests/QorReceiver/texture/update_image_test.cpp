// The player's texture calls driven directly through its frame queues and
// state: the update call never blocks the host's graphics thread without a
// bound, the first-frame report comes after the update-image lock is
// released, and the size wait of the texture call ends early when the
// player stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "player/stream_player.h"
#include "render/d3d9_render.h"
#include "render/opengl_render.h"
#include "platform/d3d_memory.h"

namespace {

using qortest_log::LogCapture;
using namespace std::chrono_literals;

// A generous ceiling for calls that must not hang (the update call's own
// bound is 100 ms, the size wait's 10 s).
constexpr auto kHang = 5s;

class CountingRender : public IQorVideoRender {
 public:
  int GetAndroidGLES2_TextureID() override { return -1; }
  int Init(void*, int, int, int) override { return 0; }
  int Draw(const uint8_t*, int) override { return ++draws; }
  int Close() override { return 0; }
  std::atomic<int> draws{0};
};

class TexturePlayer : public CQorStreamPlayer {
 public:
  using CQorBasePlayer::m_eState;
  using CQorBasePlayer::m_freeRenderFrame;
  using CQorBasePlayer::m_hasDecodedFrame;
  using CQorBasePlayer::m_showRenderFrame;
  using CQorBasePlayer::m_updateImageLock;
  using CQorBasePlayer::m_videoRender;
  using CQorBasePlayer::NoteCurrentFrame;

  // No receive thread runs here: a ready player's destructor does not wait.
  ~TexturePlayer() override { m_eState = QOR_RECEIVE_STATE_READY; }

  CountingRender* InstallCounter() {
    auto* render = new CountingRender;
    std::lock_guard<QorCriticalSection> lock(m_updateImageLock);
    delete m_videoRender;
    m_videoRender = render;
    return render;
  }
  void SetSize(int width, int height) {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    m_videoStreamInfo.width = static_cast<uint32_t>(width);
    m_videoStreamInfo.height = static_cast<uint32_t>(height);
  }
  void Queue() { m_showRenderFrame.Push(AllocFrame(QOR_FRAME_YUV420P, 16, 16)); }
  void SetStateCallback(QorStateCallback callback, void* user) {
    m_stateCallback = callback;
    m_stateUser = user;
  }
};

template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, f);
}

TEST(TextureUpdate, PlayerNeitherPlayingNorPausedAnswersMinus12) {
  for (int state : {QOR_RECEIVE_STATE_READY, QOR_RECEIVE_STATE_STOPPED}) {
    TexturePlayer player;
    player.m_eState = state;
    EXPECT_EQ(player.UpdateVideoImage(), -12) << "state " << state;
  }
}

TEST(TextureUpdate, PausedPlayerTakesAndDrawsNothing) {
  TexturePlayer player;
  CountingRender* render = player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PAUSED;
  player.Queue();
  auto call = Async([&] { return player.UpdateVideoImage(); });
  ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(render->draws, 0);
  EXPECT_EQ(player.m_showRenderFrame.Size(), 1u);
}

// The end of play leaves the player playing-then-paused with no frame ever
// coming; a stalled input leaves it playing with none. Either way the host's
// graphics thread gets control back.
TEST(TextureUpdate, NoFrameComingDoesNotHoldTheGraphicsThread) {
  TexturePlayer player;
  CountingRender* render = player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  for (int i = 0; i < 3; ++i) {
    auto call = Async([&] { return player.UpdateVideoImage(); });
    ASSERT_EQ(call.wait_for(kHang), std::future_status::ready) << "call " << i;
    EXPECT_EQ(call.get(), 0);
  }
  EXPECT_EQ(render->draws, 0);
}

TEST(TextureUpdate, AFrameQueuedWhileWaitingIsDrawnAndRecycled) {
  TexturePlayer player;
  CountingRender* render = player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  std::atomic<bool> waiting{false};
  auto call = Async([&] {
    waiting = true;
    int r = 0;
    // Until the frame queued by the test has been drawn (each call waits
    // at most its own bound).
    while (render->draws == 0 && r == 0) r = player.UpdateVideoImage();
    return r;
  });
  while (!waiting) std::this_thread::yield();
  player.Queue();
  ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(render->draws, 1);
  EXPECT_EQ(player.m_freeRenderFrame.Size(), 1u) << "a short show queue: the frame goes back to the pool";
  EXPECT_EQ(player.m_showRenderFrame.Size(), 0u);
}

// The drawn frame is the position the host reads, and what the render
// thread's end-of-play test compares with the last pts.
TEST(TextureUpdate, DrawnFrameIsTheCurrentPosition) {
  TexturePlayer player;
  player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
  frame->pts = 1234000;
  frame->variablepts = 1234000;
  player.m_showRenderFrame.Push(frame);
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  int ms = -1;
  player.GetCurrentPosition(&ms);
  EXPECT_EQ(ms, 1234);
}

// The render thread and the update call take frames from one queue; a
// consumer that notes its frame late must not put the position back to a
// frame that left the queue earlier (the end-of-play test would then wait
// for a frame that never comes).
TEST(TextureUpdate, PositionFollowsTheFrameThatLeftTheQueueLast) {
  TexturePlayer player;
  QorFrame* frames[3];
  uint64_t order[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    frames[i] = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
    frames[i]->pts = (i + 1) * 40000;
    player.m_showRenderFrame.Push(frames[i]);
  }
  ASSERT_EQ(player.m_showRenderFrame.Pop(&order[0]), frames[0]);
  ASSERT_EQ(player.m_showRenderFrame.WaitPopFor(0ms, &order[1]), frames[1]);
  ASSERT_EQ(player.m_showRenderFrame.Pop(&order[2]), frames[2]);
  EXPECT_LT(order[0], order[1]);
  EXPECT_LT(order[1], order[2]);
  int ms = -1;
  player.NoteCurrentFrame(frames[2], order[2]);
  player.NoteCurrentFrame(frames[0], order[0]);  // the other consumer, late
  player.GetCurrentPosition(&ms);
  EXPECT_EQ(ms, 120);
  for (QorFrame* frame : frames) DeleteFrame(frame);
}

TEST(TextureUpdate, AbortedQueueEndsTheWait) {
  TexturePlayer player;
  player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  player.m_showRenderFrame.Abort();
  auto call = Async([&] { return player.UpdateVideoImage(); });
  ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
}

// Code 100 is raised by the sixth drawn frame. The host's state callback
// runs on the updating thread with the update-image lock free, so a stop
// from it (whose Close takes that lock on the receive thread) cannot hang.
struct FirstFrameProbe {
  TexturePlayer* player = nullptr;
  std::thread::id updater;
  std::atomic<int> reports{0};
  std::atomic<bool> onUpdater{false};
  std::atomic<bool> lockFree{false};
  static void Callback(void* user, int, int, int code) {
    auto* self = static_cast<FirstFrameProbe*>(user);
    if (code != QOR_CODE_FIRST_FRAME) return;
    self->reports++;
    self->onUpdater = std::this_thread::get_id() == self->updater;
    self->lockFree = std::async(std::launch::async, [self] {
                       if (!self->player->m_updateImageLock.try_lock()) return false;
                       self->player->m_updateImageLock.unlock();
                       return true;
                     }).get();
  }
};

TEST(TextureUpdate, FirstFrameIsReportedOnceAfterTheLockIsReleased) {
  TexturePlayer player;
  player.InstallCounter();
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  player.m_hasDecodedFrame = 1;
  FirstFrameProbe probe;
  probe.player = &player;
  probe.updater = std::this_thread::get_id();
  player.SetStateCallback(FirstFrameProbe::Callback, &probe);
  for (int i = 0; i < 8; ++i) {
    player.Queue();
    ASSERT_EQ(player.UpdateVideoImage(), 0);
    EXPECT_EQ(probe.reports, i >= 5 ? 1 : 0) << "after draw " << i + 1;
  }
  EXPECT_TRUE(probe.onUpdater);
  EXPECT_TRUE(probe.lockFree);
}

// --- SetVideoTextureForDisplay ---

TEST(TextureSet, UnknownRendererCodeMakesNoRenderer) {
  for (int code : {0, 4, 16}) {
    LogCapture log("unknown_code");
    TexturePlayer player;
    player.m_eState = QOR_RECEIVE_STATE_PLAYING;
    player.SetSize(64, 32);
    EXPECT_EQ(player.SetVideoTextureForDisplay(reinterpret_cast<void*>(7), code), -1) << code;
    EXPECT_EQ(player.m_videoRender, nullptr);
    EXPECT_NE(log.Text().find("create video render failed"), std::string::npos);
    // Updates then draw nothing and report success.
    player.Queue();
    EXPECT_EQ(player.UpdateVideoImage(), 0);
  }
}

TEST(TextureSet, WaitsForTheVideoSize) {
  TexturePlayer player;
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  std::atomic<bool> sizeSet{false};
  auto call = Async([&] {
    int r = player.SetVideoTextureForDisplay(reinterpret_cast<void*>(5), 17);
    return std::make_pair(r, sizeSet.load());
  });
  std::this_thread::sleep_for(50ms);  // let the call start waiting; the outcome does not depend on it
  sizeSet = true;
  player.SetSize(64, 32);
  ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
  auto [r, sawSize] = call.get();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(sawSize);
  EXPECT_NE(dynamic_cast<CQorOpenglCoreRender*>(player.m_videoRender), nullptr);
}

// A player that stops or fails while the host waits for the size will never
// know it: the wait ends with it, well before 10 s.
TEST(TextureSet, SizeWaitEndsWhenThePlayerStops) {
  for (int state : {QOR_RECEIVE_STATE_READY, QOR_RECEIVE_STATE_STOPPED}) {
    LogCapture log("size_wait");
    TexturePlayer player;
    player.m_eState = QOR_RECEIVE_STATE_PLAYING;
    auto call = Async([&] { return player.SetVideoTextureForDisplay(reinterpret_cast<void*>(5), 17); });
    player.m_eState = state;
    ASSERT_EQ(call.wait_for(kHang), std::future_status::ready) << "state " << state;
    EXPECT_EQ(call.get(), -1);
    EXPECT_NE(log.Text().find("can't find video stream"), std::string::npos);
    // The renderer stays installed, uninitialised; the player frees it.
    EXPECT_NE(player.m_videoRender, nullptr);
  }
}

TEST(TextureSet, ASecondTextureReplacesTheRenderer) {
  TexturePlayer player;
  player.m_eState = QOR_RECEIVE_STATE_PLAYING;
  player.SetSize(64, 32);
  ASSERT_EQ(player.SetVideoTextureForDisplay(reinterpret_cast<void*>(5), 17), 0);
  qor_platform::MemoryD3D9Texture texture(64, 32, 256);
  ASSERT_EQ(player.SetVideoTextureForDisplay(static_cast<IDirect3DTexture9*>(&texture), 1), 0);
  ASSERT_NE(dynamic_cast<CQorD3d9Render*>(player.m_videoRender), nullptr);
  player.m_showRenderFrame.Push(AllocFrame(QOR_FRAME_YUV420P, 64, 32));
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255) << "the new texture was drawn";
}

}  // namespace
