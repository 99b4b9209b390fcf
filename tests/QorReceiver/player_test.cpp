// The player object: URL classification, Start's checks and scheme codes,
// getters, seek, pause and resume, and stop from the player's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qortest/wait.h"
#include "player/live_player.h"
#include "player/player_factory.h"
#include "player/stream_player.h"
#include "qorplayertest/player_probe.h"

namespace {

using qortest_log::LogCapture;

// Reaches the members the host cannot see.
class ProbePlayer : public CQorLivePlayer {
 public:
  using CQorBasePlayer::m_clock;
  using CQorBasePlayer::m_playback;
  using CQorBasePlayer::m_input;
  using CQorBasePlayer::m_seek;
  using CQorBasePlayer::m_speed;
  using CQorBasePlayer::m_streams;

  // Waits (bounded) until the receive thread has run to its end.
  bool WaitReady() {
    // Polls the finished flag for up to 60 s and returns false on timeout, so a stuck receive
    // thread fails the test instead of hanging it; every test below that gets 0 from Start waits
    // here before the probe goes out of scope.
    return qortest::WaitUntil([&] { return m_playback.Finished(); }, std::chrono::seconds(60));
  }
};

// Which player class the factory is expected to build for a URL; it picks the block of checks in
// the switch below.
enum class Kind { kFile, kProgressive, kLive };

struct UrlCase {
  const char* name;
  const char* url;
  Kind kind;
  int scheme;
  const char* storedUrl;
};

class QorReceiverUrlClassification : public ::testing::TestWithParam<UrlCase> {};

TEST_P(QorReceiverUrlClassification, FactoryAndStartAgree) {
  const UrlCase& c = GetParam();
  LogCapture log(std::string("qr_url_") + c.name);
  // The factory returns a heap object owned by the caller, which is deleted once the class checks
  // are done.
  CQorBasePlayer* player = CQorPlayerFactory::CreatePlayer(c.url);
  ASSERT_NE(player, nullptr);
  auto* stream = dynamic_cast<CQorStreamPlayer*>(player);
  auto* live = dynamic_cast<CQorLivePlayer*>(player);
  switch (c.kind) {
    case Kind::kFile:
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->m_isHttpStream, 0);
      EXPECT_EQ(stream->m_firstFrameCountdown.load(), 6);
      EXPECT_NE(log.Text().find("create file player"), std::string::npos);
      break;
    case Kind::kProgressive:
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->m_isHttpStream, 1);
      EXPECT_NE(log.Text().find("create stream player"), std::string::npos);
      break;
    case Kind::kLive:
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(live->m_maxDelay.load(), 5000000);
      EXPECT_EQ(live->m_delayStep, 100000);
      EXPECT_EQ(live->m_delayStepCount, 500);
      EXPECT_NE(log.Text().find("create live player"), std::string::npos);
      break;
  }
  delete player;

  ProbePlayer probe;
  // Start runs on a live probe whatever the factory chose, so the factory's class and Start's
  // scheme code are checked independently; the timeout 7999 is stored as 7, so the thousandth part
  // is dropped, not rounded.
  ASSERT_EQ(probe.Start(c.url, nullptr, 7999, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(probe.m_input.scheme, c.scheme);
  EXPECT_STREQ(probe.m_input.url, c.storedUrl);
  EXPECT_EQ(probe.m_input.timeout, 7);
  ASSERT_TRUE(probe.WaitReady());
}

const UrlCase kUrlCases[] = {
    {"LocalFile", "file:///tmp/clip.mp4", Kind::kFile, 3, "/tmp/clip.mp4"},
    {"ProgressiveHttp", "http://127.0.0.1/a.mp4", Kind::kProgressive, 4, "http://127.0.0.1/a.mp4"},
    {"ProgressiveHttps", "https://h/a.mov", Kind::kProgressive, 4, "https://h/a.mov"},
    {"Hls", "http://h/live/s.m3u8", Kind::kLive, 4, "http://h/live/s.m3u8"},
    {"FlvOverHttps", "https://h/live/s.flv", Kind::kLive, 4, "https://h/live/s.flv"},
    {"Rtmp", "rtmp://127.0.0.1:1935/live/s", Kind::kLive, 1, "rtmp://127.0.0.1:1935/live/s"},
    {"Rtsp", "rtsp://u:p@h:554/s", Kind::kLive, 2, "rtsp://u:p@h:554/s"},
    {"RawTcpCamera", "192.168.1.2:6666", Kind::kLive, 0, "192.168.1.2:6666"},
    {"RtmpInsideHttp", "http://h/play?src=rtmp://x/y", Kind::kProgressive, 1, "http://h/play?src=rtmp://x/y"},
    {"OtherText", "udp://239.0.0.1:1234", Kind::kLive, 0, "udp://239.0.0.1:1234"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverUrlClassification, ::testing::ValuesIn(kUrlCases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// A null URL is not refused here: it builds a live player, the same class as unrecognised text.
TEST(QorReceiverPlayer, FactoryTakesNullAsText) {
  CQorBasePlayer* player = CQorPlayerFactory::CreatePlayer(nullptr);
  EXPECT_NE(dynamic_cast<CQorLivePlayer*>(player), nullptr);
  delete player;
}

struct StartCase {
  const char* name;
  int urlLength;  // -1: null URL
  int msgLength;  // -1: null message
  int expected;
};

class QorReceiverStartArguments : public ::testing::TestWithParam<StartCase> {};

TEST_P(QorReceiverStartArguments, LengthLimits) {
  const StartCase& c = GetParam();
  LogCapture log(std::string("qr_start_") + c.name);
  std::string url = c.urlLength >= 0 ? "file://" + std::string(std::max(0, c.urlLength - 7), 'a') : "";
  // The Message cases pair a 20-character URL, which is accepted, with a message of msgLength
  // spaces, so only the message length decides the result.
  std::string msg(c.msgLength >= 0 ? c.msgLength : 0, ' ');
  ProbePlayer probe;
  int r = probe.Start(c.urlLength >= 0 ? url.c_str() : nullptr, c.msgLength >= 0 ? msg.c_str() : nullptr, 5000,
                      nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(r, c.expected);
  // On refusal Start must leave no trace: the state stays 0, the stored URL stays empty and an
  // [ERROR] line is logged.
  if (r == 0) {
    ASSERT_TRUE(probe.WaitReady());
  } else {
    EXPECT_EQ(probe.m_playback.Get(), 0);
    EXPECT_EQ(probe.m_input.url[0], '\0');
    EXPECT_NE(log.Text().find("[ERROR]"), std::string::npos);
  }
}

// 259 characters are accepted and 260 are refused with -10, for the URL and for the message alike;
// a null URL gets the same -10.
const StartCase kStartCases[] = {
    {"Url259", 259, -1, 0},
    {"Url260", 260, -1, -10},
    {"Url4000", 4000, -1, -10},
    {"NullUrl", -1, -1, -10},
    {"Message259", 20, 259, 0},
    {"Message260", 20, 260, -10},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverStartArguments, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(QorReceiverPlayer, StartOnBusyPlayerChangesNothing) {
  LogCapture log("qr_start_busy");
  ProbePlayer probe;
  probe.m_speed.SetMessage("{\"speed\":[]}");
  std::strcpy(probe.m_input.url, "/kept");
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_PLAYING);
  // Start on a playing player returns -1 before it touches anything, so the variable-speed message
  // and the stored URL set above survive.
  EXPECT_EQ(probe.Start("file:///other", "{}", 1000, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(probe.m_speed.Message(), "{\"speed\":[]}");
  EXPECT_STREQ(probe.m_input.url, "/kept");
  EXPECT_NE(log.Text().find("receiver is not ready state, can't start now, please try later[1]"), std::string::npos);
  // Puts the probe back in the ready state before it is destroyed, as every test that drives the
  // state does.
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_READY);
}

TEST(QorReceiverPlayer, SeekQueuesMicrosecondsAndIgnoresNegative) {
  ProbePlayer probe;
  // A negative seek returns 0 but queues nothing.
  EXPECT_EQ(probe.Seek(-5), 0);
  EXPECT_TRUE(probe.m_seek.Requests().empty());
  EXPECT_EQ(probe.Seek(1500), 0);
  EXPECT_EQ(probe.Seek(INT_MAX), 0);
  EXPECT_EQ(probe.Seek(0), 0);
  // Arguments are milliseconds and are queued as microseconds: 1500 becomes 1500000, and INT_MAX
  // becomes 2147483647000, so the multiplication happens in 64 bits. A seek to 0 is queued like
  // any other.
  const std::vector<int64_t> queued = probe.m_seek.Requests();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], 1500000);
  EXPECT_EQ(queued[1], 2147483647000LL);
  EXPECT_EQ(queued[2], 0);
}

struct StateCase {
  int from;
  int afterPause;
  int afterResume;
};

TEST(QorReceiverPlayer, PauseAndResumeOnlyBetweenPlayingAndPaused) {
  // State codes as the player uses them: 0 ready, 1 playing, 2 stopped, 4 paused. Pause only moves
  // 1 to 4 and Resume only moves 4 to 1; the state is driven back to from before each call, so
  // each call is checked alone.
  const StateCase table[] = {{0, 0, 0}, {1, 4, 1}, {2, 2, 2}, {4, 4, 1}};
  for (const StateCase& c : table) {
    ProbePlayer probe;
    qorplayertest::DriveState(probe.m_playback, c.from);
    probe.Pause();
    EXPECT_EQ(probe.m_playback.Get(), c.afterPause) << c.from;
    qorplayertest::DriveState(probe.m_playback, c.from);
    probe.Resume();
    EXPECT_EQ(probe.m_playback.Get(), c.afterResume) << c.from;
    qorplayertest::DriveState(probe.m_playback, 0);
  }
}

TEST(QorReceiverPlayer, GettersReportStreamRecords) {
  ProbePlayer probe;
  int w = 7, h = 7;
  double fps = 7;
  // Before the streams are known the getters return -1 and leave their outputs alone, which is why
  // w keeps its sentinel 7.
  EXPECT_EQ(probe.GetVideoInfo(&w, &h, &fps), -1);
  EXPECT_EQ(w, 7);  // nothing written before the video is known
  EXPECT_EQ(probe.GetVideoCodeId(), -1);
  EXPECT_EQ(probe.GetAudioCodeId(), -1);

  probe.m_streams.video.width = 1918;
  probe.m_streams.video.height = 1080;
  probe.m_streams.video.fps = 23.976;
  probe.m_streams.video.codecId = 1;
  probe.m_streams.video.totalDuration = 10999900;  // 10.9999 s
  probe.m_streams.audio.channels = 6;
  probe.m_streams.audio.samplerate = 48000;
  probe.m_streams.audio.bits = 16;
  probe.m_streams.audio.codecId = 102;
  probe.m_clock.SetVideoPts(4321999);
  probe.m_clock.SetDownloadPosition(0x100000005LL);

  // A null height is allowed: only the outputs that are given get written.
  ASSERT_EQ(probe.GetVideoInfo(&w, nullptr, &fps), 0);
  EXPECT_EQ(w, 1918);
  EXPECT_DOUBLE_EQ(fps, 23.976);
  EXPECT_EQ(probe.GetVideoCodeId(), 1);
  EXPECT_EQ(probe.GetAudioCodeId(), 102);
  int sr = 0, ch = 0, bits = 0;
  EXPECT_EQ(probe.GetAudioInfo(&sr, &ch, &bits), 0);
  EXPECT_EQ(sr, 48000);
  EXPECT_EQ(ch, 6);
  EXPECT_EQ(bits, 16);
  int value = 0;
  EXPECT_EQ(probe.GetFileDuration(&value), 0);
  // Durations and positions are reported in milliseconds, truncated: 10999900 µs gives 10999 and
  // 4321999 µs gives 4321.
  EXPECT_EQ(value, 10999);
  EXPECT_EQ(probe.GetCurrentPosition(&value), 0);
  EXPECT_EQ(value, 4321);
  EXPECT_EQ(probe.GetCurrentDownloadPosition(&value), 0);
  EXPECT_EQ(value, 5);  // microseconds, low 32 bits
  EXPECT_EQ(probe.GetCurrentState(nullptr), 0);
  EXPECT_EQ(probe.setCutLastPts(5000000), 0);
  EXPECT_EQ(probe.SetLiveMaxDelay(300), 0);
  EXPECT_EQ(probe.PushIOSHomeKey(), 0);
}

TEST(QorReceiverPlayer, StopOnReadyPlayerReturnsAtOnce) {
  LogCapture log("qr_stop_ready");
  ProbePlayer probe;
  // On a ready player Stop returns 0 at once and logs why; on a stopped player it also returns 0
  // and logs that the receiver is stopping by itself.
  EXPECT_EQ(probe.Stop(), 0);
  EXPECT_NE(log.Text().find("m_eState is RECEIVE_STATE_READY"), std::string::npos);
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_STOPPED);
  EXPECT_EQ(probe.Stop(), 0);
  EXPECT_NE(log.Text().find("stop receiver:receiver is stopping by itself"), std::string::npos);
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_READY);
}

// Matches the thread-entry signature StartThread takes and casts the argument back to the probe.
int StopFromWorker(void* player) {
  static_cast<ProbePlayer*>(player)->Stop();
  return 0;
}

TEST(QorReceiverPlayer, StopOnOwnWorkerThreadDoesNotWaitForItself) {
  ProbePlayer probe;
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_PLAYING);
  // A worker of this player (as a host callback would be) stops it: the
  // receive thread it would wait for is the one that must finish later.
  auto done = std::async(std::launch::async, [&] {
    // The async wrapper turns a Stop that blocks on its own thread into a 20 s timeout failure
    // instead of a hung test; JoinThread returns only once Stop has returned.
    JoinThread(StartThread("render_thread", StopFromWorker, &probe));
    return true;
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stop waited for its own thread";
  EXPECT_EQ(probe.m_playback.Get(), QOR_RECEIVE_STATE_STOPPED);
  qorplayertest::DriveState(probe.m_playback, QOR_RECEIVE_STATE_READY);
}

TEST(QorReceiverPlayer, SurfaceRendererCodeMakesNoRenderer) {
  LogCapture log("qr_texture_none");
  ProbePlayer probe;
  // Renderer code 0 yields no renderer, so the call fails with -1 and logs it.
  EXPECT_EQ(probe.SetVideoTextureForDisplay(nullptr, 0), -1);
  EXPECT_NE(log.Text().find("create video render failed"), std::string::npos);
  EXPECT_EQ(probe.UpdateVideoImage(), -12);  // not playing
}

TEST(QorReceiverPlayer, ReceiveThreadWithoutInputReportsOnceAndReturnsToReady) {
  LogCapture log("qr_no_input");
  // Atomics, because the callback runs on the receive thread while the test thread reads the
  // values.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> state{-100};
    std::atomic<int> code{0};
  } seen;
  // A captureless lambda converts to the plain function pointer Start takes; user carries the Seen
  // record.
  auto callback = [](void* user, int sdkObject, int state, int code) {
    auto* s = static_cast<Seen*>(user);
    s->calls++;
    s->state = state;
    s->code = code;
  };
  ProbePlayer probe;
  probe.SetSdkObject(77);
  // A missing file still lets Start return 0: the failure comes later on the receive thread, as
  // exactly one callback carrying state playing and a negative code, after which the state returns
  // to ready and the sdk object 77 appears in the log.
  ASSERT_EQ(probe.Start("file:///definitely/missing.mp4", nullptr, 1000, nullptr, nullptr, callback, &seen), 0);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.state.load(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_LT(seen.code.load(), 0);
  EXPECT_EQ(probe.m_playback.Get(), QOR_RECEIVE_STATE_READY);
  std::string text = log.Text();
  EXPECT_NE(text.find("player callback: object:77 state=1"), std::string::npos);
  EXPECT_NE(text.find("close player finish: state=0"), std::string::npos);
  EXPECT_NE(text.find("receive thread exit["), std::string::npos);
}

}  // namespace
