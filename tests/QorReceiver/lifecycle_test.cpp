// Whole lives of players through the exports: what the host hears from a
// player whose input fails, stop from the player's own callback, and many
// create/stop cycles that must leave neither memory (LeakSanitizer) nor
// threads behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/player_recorder.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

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
  return qortest::WaitUntil([&] { return ThreadCount() <= baseline; }, std::chrono::seconds(30));
}

using qortest::PlayerRecorder;

// The most state reports any one player (by its sdkObject) made.
int MostPerPlayer(PlayerRecorder& states) {
  std::map<int, int> perObject;
  for (const qortest::RecordedState& s : states.States()) ++perObject[s.sdkObject];
  int most = 0;
  for (const auto& entry : perObject) most = std::max(most, entry.second);
  return most;
}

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

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

std::string MissingFile() { return "file:///nonexistent/dir/clip.mp4"; }
std::string UnreachableRtmp() { return "rtmp://127.0.0.1:1/live/none"; }
std::string GeneratedFile() {
  return "file://" + qortest::MediaFixture("lifecycle_h264_aac.mp4",
                                           {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f",
                                            "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// H.264 whose key frames carry one SEI user-data message with kSeiText.
constexpr char kSeiText[] = "lifecycle sei text";
std::string SeiClip() {
  return qortest::MediaFixture(
      "lifecycle_sei_h264_aac.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v",
       std::string("filter_units=remove_types=6,h264_metadata=sei_user_data=086f3693b7b34f2c965321492feee5b8+") +
           kSeiText,
       "-c:a", "aac", "-shortest"});
}

class QorReceiverLifecycle : public ::testing::TestWithParam<InputCase> {};

// An input the reader cannot open ends on the receive thread with the
// reader's code, reported once.
TEST_P(QorReceiverLifecycle, FailedInputIsReportedOnceThenStopsPromptly) {
  const InputCase& c = GetParam();
  LogCapture log(std::string("qr_life_") + c.name);
  int baseline = Baseline();
  PlayerRecorder states;
  std::string url = c.url();
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 3000, PlayerRecorder::OnState, &states, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, 1, 4242, 0, 0),
            0);
  // The receive thread reports, then tears down to ready (0).
  ASSERT_TRUE(qortest::WaitUntil(
      [&] { return states.States().size() > 0 && StateOf(player) == QOR_RECEIVE_STATE_READY; }, std::chrono::seconds(60)));
  ASSERT_EQ(states.States().size(), 1u);
  EXPECT_EQ(states.States()[0].state, QOR_RECEIVE_STATE_PLAYING);
  EXPECT_EQ(states.States()[0].code, c.code);
  EXPECT_EQ(states.States().back().sdkObject, 4242);
  EXPECT_EQ(StateOf(player), QOR_RECEIVE_STATE_READY);
  int w = 0;
  EXPECT_EQ(MediaPlayer_GetVideoInfo(player, &w, nullptr, nullptr), -1);
  ASSERT_TRUE(StopWithin(player, 20));
  EXPECT_EQ(states.States().size(), 1u);  // stopping adds no report
  EXPECT_TRUE(ThreadsBackTo(baseline));
  EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("destroy player:"), std::string::npos);
}

const InputCase kInputCases[] = {
    {"MissingFile", MissingFile, QOR_ERR_OPEN_INPUT, "avformat_open_input() fail!"},
    {"UnreachableRtmp", UnreachableRtmp, QOR_ERR_OPEN_INPUT, "avformat_open_input() fail!"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverLifecycle, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

TEST(QorReceiverLifecyclePlay, GeneratedFileIsDescribedAndDecoded) {
  LogCapture log("qr_life_play");
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string text = kSeiText;
  std::string url = "file://" + SeiClip();
  PlayerRecorder states;
  PlayerRecorder play;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 3000, PlayerRecorder::OnState, &states, PlayerRecorder::OnVideo, nullptr,
                               nullptr, PlayerRecorder::OnSei, nullptr, &play, 1, 7, 0, 0),
            0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return play.PictureCount() >= 3; }, std::chrono::seconds(60))) << log.Text();
  int width = 0, height = 0;
  double fps = 0;
  EXPECT_EQ(MediaPlayer_GetVideoInfo(player, &width, &height, &fps), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_DOUBLE_EQ(fps, 25.0);
  int samplerate = 0, channels = 0, bits = 0;
  EXPECT_EQ(MediaPlayer_GetAudioInfo(player, &samplerate, &channels, &bits), 0);
  EXPECT_EQ(samplerate, 48000);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(MediaPlayer_GetVideoCodeId(player), 0);
  EXPECT_EQ(MediaPlayer_GetAudioCodeId(player), 100);
  int ms = 0;
  EXPECT_EQ(MediaPlayer_GetFileDuration(player, &ms), 0);
  EXPECT_EQ(ms, 2000);
  {
    // The picture the host saw last.
    const std::vector<qortest::RecordedPicture> pictures = play.Pictures();
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back().width, 320);
    EXPECT_EQ(pictures.back().height, 240);
    EXPECT_EQ(pictures.back().format, 0);
    const std::vector<std::string> sei = play.Sei();
    ASSERT_GE(sei.size(), 1u);
    EXPECT_EQ(sei[0], text + std::string(1, '\0'));
  }
  ASSERT_TRUE(StopWithin(player, 20));
  for (const auto& event : states.States()) EXPECT_GE(event.code, 0) << "state " << event.state;
  EXPECT_NE(log.Text().find("using input format:mov,mp4"), std::string::npos);
}

struct SelfStop {
  std::atomic<void*> handle{nullptr};
  std::atomic<int> stopResult{-100};
  std::atomic<bool> returned{false};

  static void Callback(void* user, int sdkObject, int state, int code) {
    auto* self = static_cast<SelfStop*>(user);
    // The handle is published when MediaPlayer_Create returns.
    qortest::WaitUntil([&] { return self->handle.load() != nullptr; }, std::chrono::seconds(30));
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
  ASSERT_TRUE(qortest::WaitUntil([&] { return self.returned.load(); }, std::chrono::seconds(30)))
      << "MediaPlayer_Stop hung inside the player's own callback";
  EXPECT_EQ(self.stopResult.load(), 0);
  // The release thread deletes the player once its receive thread ends.
  EXPECT_TRUE(ThreadsBackTo(baseline));
  EXPECT_TRUE(qortest::WaitUntil([&] { return log.Text().find("~CQorBasePlayer()") != std::string::npos; },
                                 std::chrono::seconds(30)));
  EXPECT_NE(log.Text().find("stop from the player's own thread: not waiting"), std::string::npos);
}

TEST(QorReceiverLifecycleStop, TwoHundredCreateStopCyclesAtRandomMoments) {
  LogCapture log("qr_cycles");
  // No sound card here: SDL's ALSA probing would only add its own threads.
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  int baseline = Baseline();
  std::string clip = GeneratedFile();
  const std::string urls[] = {clip, MissingFile(), UnreachableRtmp(), "127.0.0.1:1", "http://127.0.0.1:1/a.mp4"};
  std::mt19937 random(20261214);
  PlayerRecorder states;
  for (int cycle = 0; cycle < 200; ++cycle) {
    const std::string& url = urls[cycle % 5];
    void* player = nullptr;
    ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 1000, PlayerRecorder::OnState, &states, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, 1, cycle, 0, 0),
              0)
        << cycle;
    int pause = static_cast<int>(random() % 4000);  // microseconds: before, during and after the failure
    if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
    if (random() % 3 == 0) MediaPlayer_Pause(player);
    ASSERT_TRUE(StopWithin(player, 20)) << "cycle " << cycle;
  }
  EXPECT_TRUE(ThreadsBackTo(baseline)) << ThreadCount() << " threads, " << baseline << " before";
  EXPECT_LE(MostPerPlayer(states), 1) << "a player reported more than once";
}


// A callback that stops its own player from the SEI task's thread: the
// stop returns, and the player is freed once its threads have ended.
struct SeiStop {
  std::atomic<void*> handle{nullptr};
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  static void OnSei(void* user, int, const uint8_t*, int) {
    auto* self = static_cast<SeiStop*>(user);
    if (self->calls++ > 0) return;
    // The handle is published when MediaPlayer_Create returns.
    qortest::WaitUntil([&] { return self->handle.load() != nullptr; }, std::chrono::seconds(20));
    MediaPlayer_Stop(self->handle.load());
    self->returned = true;
  }
};

TEST(QorReceiverLifecycleStop, StopFromTheSeiCallbackReturnsAndFreesThePlayer) {
  LogCapture log("qr_sei_stop");
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  int baseline = Baseline();
  std::string url = "file://" + SeiClip();
  SeiStop self;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 3000, nullptr, nullptr, nullptr, nullptr, nullptr,
                               SeiStop::OnSei, nullptr, &self, 1, 0, 0, 0),
            0);
  self.handle = player;
  ASSERT_TRUE(qortest::WaitUntil([&] { return self.returned.load(); }, std::chrono::seconds(30)))
      << "MediaPlayer_Stop hung inside the SEI callback";
  EXPECT_TRUE(qortest::WaitUntil([&] { return log.Text().find("~CQorBasePlayer()") != std::string::npos; },
                                 std::chrono::seconds(30)))
      << "the player was not freed";
  EXPECT_TRUE(ThreadsBackTo(baseline));
}

// Servers that accept and never answer, and one that stops sending halfway:
// the reader waits for them up to its time-out, but a stop interrupts the
// wait. The time-out is two minutes here, so a stop that waited for it
// cannot pass for one slowed down by a loaded machine.
constexpr int kLongReaderTimeoutMs = 120000;
// Far below that time-out, far above any scheduling delay.
constexpr int kPromptSeconds = 30;

struct WaitingServerCase {
  const char* name;
  const char* scheme;  // "rtmp", "http" or "rtsp"
  bool stall;          // else: silent
};

void PrintTo(const WaitingServerCase& c, std::ostream* os) { *os << c.name; }

class QorReceiverStopWhileWaiting : public ::testing::TestWithParam<WaitingServerCase> {};

TEST_P(QorReceiverStopWhileWaiting, StopInterruptsTheReader) {
  const WaitingServerCase& c = GetParam();
  LogCapture log(std::string("qr_stop_waiting_") + c.name);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  qortest::TempDir dir("qr_waiting");
  int port = qortest::FreePort();
  std::vector<std::string> argv = {"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/http_server.py",
                                   std::to_string(port), "240"};
  // The index first, so the pictures before the stall can be played.
  std::string clip = qortest::MediaFixture(
      "lifecycle_faststart.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=4", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-pix_fmt",
                                  "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart"});
  if (c.stall) {
    argv.insert(argv.end(), {"stall", clip, std::to_string(qortest::FileSize(clip) / 2)});
  } else {
    argv.push_back("silent");
  }
  qortest::Child server;
  ASSERT_TRUE(server.Start(argv, dir / "server.log"));
  ASSERT_TRUE(qortest::WaitListening(port, 60000));
  std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/clip.mp4";
  PlayerRecorder states;
  PlayerRecorder play;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), kLongReaderTimeoutMs, PlayerRecorder::OnState, &states,
                               PlayerRecorder::OnVideo, nullptr, nullptr, nullptr, nullptr, &play, 1, 0, 0, 0),
            0);
  // The reader is waiting: the server has the connection (and, stalling,
  // has sent what it will send and the player shows it).
  const char* waiting = c.stall ? "stalled" : "accepted";
  ASSERT_TRUE(qortest::WaitUntil(
      [&] { return qortest::ReadFile(dir / "server.log").find(waiting) != std::string::npos; },
      std::chrono::seconds(20)));
  if (c.stall) ASSERT_TRUE(qortest::WaitUntil([&] { return play.PictureCount() >= 5; }, std::chrono::seconds(20)));
  ASSERT_TRUE(StopWithin(player, kPromptSeconds)) << "the stop waited for the reader's time-out";
  server.Stop();
}

const WaitingServerCase kWaitingServers[] = {
    {"RtmpSilent", "rtmp", false},
    {"HttpSilent", "http", false},
    {"RtspSilent", "rtsp", false},
    {"HttpStalled", "http", true},
};
INSTANTIATE_TEST_SUITE_P(Servers, QorReceiverStopWhileWaiting, ::testing::ValuesIn(kWaitingServers),
                         [](const ::testing::TestParamInfo<WaitingServerCase>& info) { return info.param.name; });

// The player ends by itself while its reader waits on a stalled server: a
// transport stream whose pictures turn 10-bit after 6 s (which the decoder
// refuses) is served up to a quarter second past the change, then the server
// holds the connection. The reader is waiting there (it reads at most 1.5 s
// ahead) when the video thread fails; the failure interrupts the reader, so
// the player is back to ready at once and Stop returns, instead of both
// waiting out the reader's time-out (two minutes here).
TEST(QorReceiverLifecycleStop, WorkerFailureInterruptsAWaitingReader) {
  LogCapture log("qr_worker_failure_waiting");
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  qortest::TempDir dir("qr_worker_failure");
  std::string eight = qortest::MediaFixture(
      "lifecycle_8bit_6s.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=6", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", "-g", "25", "-f", "mpegts"});
  std::string ten = qortest::MediaFixture(
      "lifecycle_10bit_2s.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p10le", "-g", "25", "-output_ts_offset", "6", "-f", "mpegts"});
  ASSERT_FALSE(eight.empty());
  ASSERT_FALSE(ten.empty());
  // Transport streams join byte by byte.
  std::string joined = dir / "joined.ts";
  ASSERT_TRUE(qortest::WriteFile(joined, qortest::ReadFile(eight) + qortest::ReadFile(ten)));
  long long stallAt = qortest::FileSize(eight) + qortest::FileSize(ten) * 3 / 4;
  int port = qortest::FreePort();
  qortest::Child server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/http_server.py",
                            std::to_string(port), "240", "stall", joined, std::to_string(stallAt)},
                           dir / "server.log"));
  ASSERT_TRUE(qortest::WaitListening(port, 60000));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.ts";
  PlayerRecorder states;
  PlayerRecorder play;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), kLongReaderTimeoutMs, PlayerRecorder::OnState, &states,
                               PlayerRecorder::OnVideo, nullptr, nullptr, nullptr, nullptr, &play, 1, 0, 0, 0),
            0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return states.States().size() > 0; }, std::chrono::seconds(60)))
      << "the 10-bit pictures were not refused";
  EXPECT_GT(play.PictureCount(), 100u) << "the failure came before the change";
  EXPECT_LT(states.States()[0].code, 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return StateOf(player) == QOR_RECEIVE_STATE_READY; },
                                 std::chrono::seconds(kPromptSeconds)))
      << "the receive thread waited for the reader's time-out";
  ASSERT_TRUE(StopWithin(player, kPromptSeconds));
  server.Stop();
}

}  // namespace
