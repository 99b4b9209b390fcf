// Whole lives of players through the exports: what the host hears from a
// player whose input fails, stop from the player's own callback, and many
// create/stop cycles that must leave neither memory (LeakSanitizer) nor
// threads behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "log_capture.h"
#include "qortest/fixtures.h"

namespace {

using qortest_log::LogCapture;

int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// The thread count to come back to. A thread is started and joined first:
// sanitizer runtimes start helper threads of their own on the first thread
// creation, and those stay.
int Baseline() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Waits (bounded) until the process is back to `baseline` threads.
bool ThreadsBackTo(int baseline) {
  for (int i = 0; i < 2000; ++i) {
    if (ThreadCount() <= baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct StateLog {
  std::mutex lock;
  std::vector<std::pair<int, int>> events;  // (state, code)
  std::atomic<int> sdkObject{0};

  static void Callback(void* user, int sdkObject, int state, int code) {
    auto* self = static_cast<StateLog*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->events.emplace_back(state, code);
    self->sdkObject = sdkObject;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return events.size();
  }
};

// Stops on a separate thread so a hang fails the test instead of stalling it.
bool StopWithin(void* player, int seconds) {
  auto done = std::async(std::launch::async, [player] { return MediaPlayer_Stop(player); });
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return false;
  return done.get() == 0;
}

int StateOf(void* player) {
  int state = -100;
  MediaPlayer_GetCurrentState(player, &state);
  return state;
}

struct InputCase {
  const char* name;
  std::string (*url)();
  int code;  // what the state callback reports
  const char* logLine;
};

std::string MissingFile() { return "file:///nonexistent/dir/clip.mp4"; }
std::string UnreachableRtmp() { return "rtmp://127.0.0.1:1/live/none"; }
std::string GeneratedFile() {
  return "file://" + qortest::MediaFixture("lifecycle_h264_aac.mp4",
                                           {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f",
                                            "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

class QorReceiverLifecycle : public ::testing::TestWithParam<InputCase> {};

// The player core of this build has no reader linked in yet: every input
// ends on the receive thread with the generic failure, reported once.
TEST_P(QorReceiverLifecycle, FailedInputIsReportedOnceThenStopsPromptly) {
  const InputCase& c = GetParam();
  LogCapture log(std::string("qr_life_") + c.name);
  int baseline = Baseline();
  StateLog states;
  std::string url = c.url();
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 3000, StateLog::Callback, &states, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, 1, 4242, 0, 0),
            0);
  // The receive thread reports, then tears down to ready (0).
  for (int i = 0; i < 20000 && (states.Count() == 0 || StateOf(player) != QOR_RECEIVE_STATE_READY); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(states.Count(), 1u);
  EXPECT_EQ(states.events[0].first, QOR_RECEIVE_STATE_PLAYING);
  EXPECT_EQ(states.events[0].second, c.code);
  EXPECT_EQ(states.sdkObject.load(), 4242);
  EXPECT_EQ(StateOf(player), QOR_RECEIVE_STATE_READY);
  int w = 0;
  EXPECT_EQ(MediaPlayer_GetVideoInfo(player, &w, nullptr, nullptr), -1);
  ASSERT_TRUE(StopWithin(player, 20));
  EXPECT_EQ(states.Count(), 1u);  // stopping adds no report
  EXPECT_TRUE(ThreadsBackTo(baseline));
  EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("destroy player:"), std::string::npos);
}

const InputCase kInputCases[] = {
    {"MissingFile", MissingFile, QOR_ERR_GENERIC, "no reader for this input: scheme=3"},
    {"UnreachableRtmp", UnreachableRtmp, QOR_ERR_GENERIC, "no reader for this input: scheme=1"},
    {"GeneratedFile", GeneratedFile, QOR_ERR_GENERIC, "no reader for this input: scheme=3"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverLifecycle, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

struct SelfStop {
  std::atomic<void*> handle{nullptr};
  std::atomic<int> stopResult{-100};
  std::atomic<bool> returned{false};

  static void Callback(void* user, int sdkObject, int state, int code) {
    auto* self = static_cast<SelfStop*>(user);
    // The handle is published when MediaPlayer_Create returns.
    for (int i = 0; i < 10000 && !self->handle.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self->stopResult = MediaPlayer_Stop(self->handle.load());
    self->returned = true;
  }
};

TEST(QorReceiverLifecycleStop, StopFromTheStateCallbackDoesNotDeadlock) {
  LogCapture log("qr_self_stop");
  int baseline = Baseline();
  SelfStop self;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, "file:///nonexistent/self.mp4", 1000, SelfStop::Callback, &self, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0),
            0);
  self.handle = player;
  for (int i = 0; i < 20000 && !self.returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(self.returned) << "MediaPlayer_Stop hung inside the player's own callback";
  EXPECT_EQ(self.stopResult.load(), 0);
  // The release thread deletes the player once its receive thread ends.
  EXPECT_TRUE(ThreadsBackTo(baseline));
  for (int i = 0; i < 5000 && log.Text().find("~CQorBasePlayer()") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(log.Text().find("stop from the player's own thread: not waiting"), std::string::npos);
  EXPECT_NE(log.Text().find("~CQorBasePlayer()"), std::string::npos);
}

TEST(QorReceiverLifecycleStop, TwoHundredCreateStopCyclesAtRandomMoments) {
  LogCapture log("qr_cycles");
  int baseline = Baseline();
  std::string clip = GeneratedFile();
  const std::string urls[] = {clip, MissingFile(), UnreachableRtmp(), "127.0.0.1:1", "http://127.0.0.1:1/a.mp4"};
  std::mt19937 random(20261214);
  StateLog states;
  for (int cycle = 0; cycle < 200; ++cycle) {
    const std::string& url = urls[cycle % 5];
    void* player = nullptr;
    ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 1000, StateLog::Callback, &states, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, 1, cycle, 0, 0),
              0)
        << cycle;
    int pause = static_cast<int>(random() % 4000);  // microseconds: before, during and after the failure
    if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
    if (random() % 3 == 0) MediaPlayer_Pause(player);
    ASSERT_TRUE(StopWithin(player, 20)) << "cycle " << cycle;
  }
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
  // Every player got at most one report.
  EXPECT_LE(states.Count(), 200u);
}

}  // namespace
