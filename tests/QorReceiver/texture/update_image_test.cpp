// The player's texture calls driven directly through its due slot and
// state: the update call never waits for a frame and draws each frame the
// render thread hands over at most once, the texture call never waits for the
// video size, and the first-frame report comes after the update-image lock
// is released.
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
#include "qorplayertest/player_probe.h"

namespace {

using qortest_log::LogCapture;
using namespace std::chrono_literals;

// A generous ceiling for calls that must not hang.
constexpr auto kHang = 5s;

class CountingRender : public IQorVideoRender {
 public:
  int GetAndroidGLES2_TextureID() override { return -1; }
  int Init(void*, int, int, int) override { return 0; }
  int Draw(const uint8_t*, int) override { return ++draws; }
  int DrawPicture(const QorPicture&) override { return ++draws; }
  int Close() override { return 0; }
  std::atomic<int> draws{0};
};

class TexturePlayer : public CQorStreamPlayer {
 public:
  using CQorBasePlayer::m_framePool;
  using CQorBasePlayer::m_playback;
  using CQorBasePlayer::m_texture;
  using CQorBasePlayer::m_clock;

  // No receive thread runs here: a ready player's destructor does not wait.
  ~TexturePlayer() override { qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_READY); }

  CountingRender* InstallCounter() {
    auto* render = new CountingRender;
    std::lock_guard<QorRecursiveMutex> lock(m_texture.Lock());
    m_texture.Install(render, nullptr, 0);
    return render;
  }
  void SetSize(int width, int height) {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    m_streams.video.width = static_cast<uint32_t>(width);
    m_streams.video.height = static_cast<uint32_t>(height);
  }
  // What the render thread does when a frame is due on the texture road: a
  // pool frame (one more made; each test uses one size) goes into the slot.
  void Due(int width = 16, int height = 16) {
    m_framePool.Add(AllocFrame(QOR_FRAME_YUV420P, width, height));
    m_framePool.OfferDue(m_framePool.TakeFree());
  }
  void SetStateCallback(QorStateCallback callback, void* user) {
    m_callbacks.stateCallback = callback;
    m_callbacks.stateUser = user;
  }
};

template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, f);
}

TEST(TextureUpdate, PlayerNeitherPlayingNorPausedAnswersMinus12) {
  for (int state : {QOR_RECEIVE_STATE_READY, QOR_RECEIVE_STATE_STOPPED}) {
    TexturePlayer player;
    qorplayertest::DriveState(player.m_playback, state);
    EXPECT_EQ(player.UpdateVideoImage(), -12) << "state " << state;
  }
}

// The show queue is the render thread's: the update call draws only what
// the render thread has found due, playing or paused (a seek while paused
// hands over the frame that completes it).
TEST(TextureUpdate, TakesNothingFromTheShowQueue) {
  for (int state : {QOR_RECEIVE_STATE_PLAYING, QOR_RECEIVE_STATE_PAUSED}) {
    TexturePlayer player;
    CountingRender* render = player.InstallCounter();
    qorplayertest::DriveState(player.m_playback, state);
    player.m_framePool.Show(AllocFrame(QOR_FRAME_YUV420P, 16, 16));
    EXPECT_EQ(player.UpdateVideoImage(), 0);
    EXPECT_EQ(render->draws, 0) << "state " << state;
    EXPECT_EQ(player.m_framePool.ShowCount(), 1u);
    player.Due();
    EXPECT_EQ(player.UpdateVideoImage(), 0);
    EXPECT_EQ(render->draws, 1) << "state " << state;
  }
}

// A host loop at any rate: with nothing due the call returns at once, so a
// stalled input, a slow stream or the end of play never holds the graphics
// thread. Calls that waited for a frame, even 10 ms each, would take longer
// over these calls than the hang bound; calls that never wait take
// microseconds each, so the bound holds on any machine.
TEST(TextureUpdate, NeverWaitsForAFrame) {
  constexpr int kCalls = 1000;
  TexturePlayer player;
  CountingRender* render = player.InstallCounter();
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  auto calls = Async([&] {
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(player.UpdateVideoImage(), 0);
  });
  ASSERT_EQ(calls.wait_for(kHang), std::future_status::ready) << "the update call waited for frames";
  EXPECT_EQ(render->draws, 0);
}

// Each frame handed over is drawn once, then goes back to the pool; a frame
// the host had no update for is replaced by the newer one (newest wins) and
// goes back to the pool undrawn.
TEST(TextureUpdate, ADueFrameIsDrawnOnceAndNewestWins) {
  TexturePlayer player;
  CountingRender* render = player.InstallCounter();
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.Due();
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_EQ(render->draws, 1);
  EXPECT_EQ(player.m_framePool.FreeCount(), 1u);
  player.Due();
  player.Due();
  EXPECT_EQ(player.m_framePool.FreeCount(), 2u) << "the replaced frame is back in the pool";
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_EQ(render->draws, 2);
  EXPECT_EQ(player.m_framePool.FreeCount(), 3u);
}

// The render thread and the host's update call once took frames from one
// queue; the position must still follow the frame that left it last, not a
// consumer that noted its frame late.
TEST(TextureUpdate, PositionFollowsTheFrameThatLeftTheQueueLast) {
  TexturePlayer player;
  QorFrame* frames[3];
  uint64_t order[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    frames[i] = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
    frames[i]->pts = (i + 1) * 40000;
    player.m_framePool.Show(frames[i]);
  }
  ASSERT_EQ(player.m_framePool.TakeShown(&order[0]), frames[0]);
  ASSERT_EQ(player.m_framePool.WaitShown(0ms, &order[1]), frames[1]);
  ASSERT_EQ(player.m_framePool.TakeShown(&order[2]), frames[2]);
  EXPECT_LT(order[0], order[1]);
  EXPECT_LT(order[1], order[2]);
  int ms = -1;
  player.m_clock.NoteCurrentFrame(frames[2], order[2]);
  player.m_clock.NoteCurrentFrame(frames[0], order[0]);  // the other consumer, late
  player.GetCurrentPosition(&ms);
  EXPECT_EQ(ms, 120);
  for (QorFrame* frame : frames) DeleteFrame(frame);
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
                       if (!self->player->m_texture.Lock().try_lock()) return false;
                       self->player->m_texture.Lock().unlock();
                       return true;
                     }).get();
  }
};

TEST(TextureUpdate, FirstFrameIsReportedOnceAfterTheLockIsReleased) {
  TexturePlayer player;
  player.InstallCounter();
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.m_playback.MarkDecoderOutput();
  FirstFrameProbe probe;
  probe.player = &player;
  probe.updater = std::this_thread::get_id();
  player.SetStateCallback(FirstFrameProbe::Callback, &probe);
  for (int i = 0; i < 8; ++i) {
    player.Due();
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
    qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
    player.SetSize(64, 32);
    EXPECT_EQ(player.SetVideoTextureForDisplay(reinterpret_cast<void*>(7), code), -1) << code;
    EXPECT_EQ(player.m_texture.Render(), nullptr);
    EXPECT_NE(log.Text().find("create video render failed"), std::string::npos);
    // Updates then draw nothing and report success.
    player.Due();
    EXPECT_EQ(player.UpdateVideoImage(), 0);
  }
}

// The texture call never waits for the video size: it records the texture
// and returns; the first update call after the receive thread knows the size
// binds the renderer, and from then on due frames are drawn.
TEST(TextureSet, ReturnsAtOnceAndTheFirstUpdateAfterTheSizeBindsTheTexture) {
  TexturePlayer player;
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  qor_platform::MemoryD3D9Texture texture(64, 32, 256);
  auto call = Async([&] { return player.SetVideoTextureForDisplay(static_cast<IDirect3DTexture9*>(&texture), 1); });
  ASSERT_EQ(call.wait_for(kHang), std::future_status::ready) << "the texture call waited for the video size";
  EXPECT_EQ(call.get(), 0);
  ASSERT_NE(dynamic_cast<CQorD3d9Render*>(player.m_texture.Render()), nullptr);
  player.Due(64, 32);
  EXPECT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_NE(texture.Row(31)[63 * 4 + 3], 255) << "nothing is drawn before the size is known";
  player.SetSize(64, 32);
  player.Due(64, 32);
  EXPECT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255) << "bound by the update call";
}

// A texture the renderer refuses: the texture call says so when the size is
// known already, else the update call that tries to bind it (once).
TEST(TextureSet, ARefusedTextureIsReportedOnce) {
  for (bool sizeFirst : {true, false}) {
    TexturePlayer player;
    qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
    if (sizeFirst) player.SetSize(64, 32);
    // Smaller than the 64x32 picture: the Direct3D 9 renderer refuses it.
    qor_platform::MemoryD3D9Texture small(16, 16, 64);
    int r = player.SetVideoTextureForDisplay(static_cast<IDirect3DTexture9*>(&small), 1);
    if (sizeFirst) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(player.UpdateVideoImage(), 0);
    } else {
      EXPECT_EQ(r, 0);
      player.SetSize(64, 32);
      EXPECT_LT(player.UpdateVideoImage(), 0);
      EXPECT_EQ(player.UpdateVideoImage(), 0) << "reported once";
    }
  }
}

TEST(TextureSet, ASecondTextureReplacesTheRenderer) {
  TexturePlayer player;
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.SetSize(64, 32);
  ASSERT_EQ(player.SetVideoTextureForDisplay(reinterpret_cast<void*>(5), 17), 0);
  qor_platform::MemoryD3D9Texture texture(64, 32, 256);
  ASSERT_EQ(player.SetVideoTextureForDisplay(static_cast<IDirect3DTexture9*>(&texture), 1), 0);
  ASSERT_NE(dynamic_cast<CQorD3d9Render*>(player.m_texture.Render()), nullptr);
  player.Due(64, 32);
  ASSERT_EQ(player.UpdateVideoImage(), 0);
  EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255) << "the new texture was drawn";
}

}  // namespace
