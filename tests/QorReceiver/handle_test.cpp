// Handles as a managed host handles them: kept after MediaPlayer_Stop,
// stopped twice (an explicit stop, then a finalizer), made up, or used on one
// thread while another stops the player. Every export refuses a handle that
// is not live with its own code and never follows it (AddressSanitizer
// watches the test build).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "log_capture.h"
#include "qortest/wait.h"

namespace {

using qortest_log::LogCapture;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every export that takes a handle, with the answer it gives for one that
// is not live.
struct HandleCall {
  const char* name;
  std::function<int(void*)> call;
  int refused;
};

std::vector<HandleCall> EveryExport() {
  static int i;
  static double d;
  static char msg[] = "{\"speed\":[]}";
  return {
      {"MediaPlayer_GetVideoInfo", [](void* h) { return MediaPlayer_GetVideoInfo(h, &i, &i, &d); }, -10},
      {"MediaPlayer_GetAudioInfo", [](void* h) { return MediaPlayer_GetAudioInfo(h, &i, &i, &i); }, -10},
      {"MediaPlayer_GetVideoCodeId", [](void* h) { return MediaPlayer_GetVideoCodeId(h); }, -10},
      {"MediaPlayer_GetAudioCodeId", [](void* h) { return MediaPlayer_GetAudioCodeId(h); }, -10},
      {"MediaPlayer_SetAndroidSurfaceForVideoDecoder",
       [](void* h) { return MediaPlayer_SetAndroidSurfaceForVideoDecoder(h, &i); }, -10},
      {"MediaPlayer_UpdateVariableMsg", [](void* h) { return MediaPlayer_UpdateVariableMsg(h, msg); }, -10},
      {"MediaPlayer_setCutLastPts", [](void* h) { return MediaPlayer_setCutLastPts(h, 5); }, -10},
      {"MediaPlayer_SetLiveMaxDelay", [](void* h) { return MediaPlayer_SetLiveMaxDelay(h, 300); }, -10},
      {"MediaPlayer_GetFileDuration", [](void* h) { return MediaPlayer_GetFileDuration(h, &i); }, -10},
      {"MediaPlayer_GetCurrentPosition", [](void* h) { return MediaPlayer_GetCurrentPosition(h, &i); }, -10},
      {"MediaPlayer_GetCurrentDownloadPosition", [](void* h) { return MediaPlayer_GetCurrentDownloadPosition(h, &i); },
       -10},
      {"MediaPlayer_GetCurrentState", [](void* h) { return MediaPlayer_GetCurrentState(h, &i); }, -10},
      {"MediaPlayer_Seek", [](void* h) { return MediaPlayer_Seek(h, 10); }, -10},
      {"MediaPlayer_Pause", [](void* h) { return MediaPlayer_Pause(h); }, -10},
      {"MediaPlayer_Resume", [](void* h) { return MediaPlayer_Resume(h); }, -10},
      {"MediaPlayer_PushIOSHomeKey", [](void* h) { return MediaPlayer_PushIOSHomeKey(h); }, -10},
      {"MediaPlayer_Stop", [](void* h) { return MediaPlayer_Stop(h); }, 0},
  };
}

void* CreatePlayer(const char* url = "file:///no/such/handle_clip.mp4") {
  void* player = nullptr;
  EXPECT_EQ(MediaPlayer_Create(&player, url, 1000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, 1, 0, 0, 0),
            0);
  return player;
}

// The two kinds of dead handle a host can hold.
struct DeadHandleCase {
  const char* name;
  void* (*make)();
};

void* StoppedHandle() {
  void* player = CreatePlayer();
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
  return player;
}

void* NeverMadeHandle() {
  static long long notAPlayer[64];  // readable memory: following it would not crash without a sanitizer
  return notAPlayer;
}

void PrintTo(const DeadHandleCase& c, std::ostream* os) { *os << c.name; }

class QorReceiverDeadHandle : public ::testing::TestWithParam<DeadHandleCase> {};

TEST_P(QorReceiverDeadHandle, EveryExportRefusesIt) {
  for (const HandleCall& c : EveryExport()) {
    void* handle = GetParam().make();
    LogCapture log(std::string("qr_dead_") + GetParam().name + "_" + c.name);
    EXPECT_EQ(c.call(handle), c.refused) << c.name;
    EXPECT_NE(log.Text().find("not a live player"), std::string::npos) << c.name << "\n" << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Handles, QorReceiverDeadHandle,
                         ::testing::Values(DeadHandleCase{"Stopped", StoppedHandle},
                                           DeadHandleCase{"NeverMade", NeverMadeHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

// An explicit stop, then a finalizer's, then one more: only the first acts.
TEST(QorReceiverHandles, StopThreeTimesIsHarmless) {
  LogCapture log("qr_stop_thrice");
  void* player = CreatePlayer();
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return log.Text().find("~CQorBasePlayer()") != std::string::npos; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(Count(log.Text(), "destroy player:"), 1u) << log.Text();
}

// The memory of a freed player is soon another player's: a handle kept from
// the first must not reach the second.
TEST(QorReceiverHandles, AStoppedHandleNeverNamesALaterPlayer) {
  std::vector<void*> stopped;
  for (int round = 0; round < 20; ++round) {
    void* player = CreatePlayer();
    ASSERT_NE(player, nullptr);
    for (void* old : stopped) {
      EXPECT_NE(old, player) << "round " << round;
      int state = -5;
      EXPECT_EQ(MediaPlayer_GetCurrentState(old, &state), -10);
      EXPECT_EQ(state, -5);
    }
    int state = -5;
    EXPECT_EQ(MediaPlayer_GetCurrentState(player, &state), 0);
    EXPECT_EQ(MediaPlayer_Stop(player), 0);
    stopped.push_back(player);
  }
}

// Getters on several threads while another thread stops the player: each
// call either works on the live player or is refused; none touches a freed
// one, and the player is still freed once they are done.
TEST(QorReceiverHandles, CallsRacingAStopNeverReachAFreedPlayer) {
  LogCapture log("qr_race_stop");
  const std::vector<HandleCall> calls = EveryExport();
  for (int round = 0; round < 30; ++round) {
    void* player = CreatePlayer(round % 2 ? "file:///no/such/race.mp4" : "rtmp://127.0.0.1:1/live/none");
    std::atomic<bool> stopped{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&, t] {
        // Until the stop has returned, and a few calls after.
        for (int n = 0, after = 0; after < 20; ++n) {
          if (stopped) ++after;
          const HandleCall& c = calls[(n + t) % (calls.size() - 1)];  // every export but Stop
          const int r = c.call(player);
          if (stopped && after > 1 && r != c.refused) ++unexpected;
        }
      });
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      EXPECT_EQ(MediaPlayer_Stop(player), 0);
      stopped = true;
    });
    stopper.join();
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(unexpected.load(), 0) << "round " << round << ": a call after the stop was not refused";
  }
  EXPECT_TRUE(qortest::WaitUntil([&] { return Count(log.Text(), "~CQorBasePlayer()") == 30u; }, std::chrono::seconds(60)))
      << Count(log.Text(), "~CQorBasePlayer()") << " of 30 players freed";
}

// A host that stops its players and ends at once: the release threads of
// the last stops still run while the process takes down the library's
// statics, and none of them may reach the handle table after it is gone
// (AddressSanitizer turns such a reach into a failed exit).
TEST(QorReceiverHandlesDeathTest, AProcessEndingRightAfterItsStopsEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<void*> players;
        for (int i = 0; i < 24; ++i) players.push_back(CreatePlayer());
        for (void* player : players) MediaPlayer_Stop(player);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
