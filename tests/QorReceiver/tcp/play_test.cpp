// The camera's raw TCP stream played through the handle exports, as a host
// does: pictures equal to ffmpeg's framemd5 at the picture size the decoder
// delivers, a frame too large to take, a camera that drops and comes back, a
// camera gone for good, a camera faster than the player and the log it
// leaves, Stop while a read or the open waits, and failures reported through
// the state callback. A link that stalls: outage_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "camera_host.h"
#include "log_capture.h"
#include "qortest/player_recorder.h"
#include "qortest/process.h"
#include "qortest/wait.h"
#include "tamrel_logger.h"
#include "tcp_harness.h"

namespace {

using tcptest::CameraHost;
using tcptest::CameraSender;
using tcptest::ExpectNoErrorCodes;
using tcptest::PacedCamera;
using tcptest::Picture;
using tcptest::SenderOptions;

constexpr size_t kStreamFrames = 100;  // 4 s at 25 fps

// A camera stream has no duration: a variable-speed message is accepted
// with no ranges, and every picture is shown once.
TEST(QorTcpPlay, VariableSpeedMessageIsAcceptedWithoutRanges) {
  std::string stream = tcptest::CameraStream("320x180", 4);
  CameraSender sender;
  SenderOptions options;
  options.rateFps = 25;
  ASSERT_TRUE(sender.Start(stream, options));
  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), 10000, R"({"speed":[{"startpts":0,"endpts":1,"variable":4}]})"));
  ASSERT_TRUE(host.WaitPictures(60, 60));
  std::vector<Picture> pictures = host.Pictures();
  for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].pts, static_cast<int64_t>(i) * 40000);
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

struct StreamCase {
  const char* name;
  const char* size;
  int width, height;
  std::vector<std::string> args;  // further encoder arguments
};

class QorTcpPlayStreams : public ::testing::TestWithParam<StreamCase> {};

// The stream is described from its SPS alone: the picture size the decoder
// delivers, for field-coded pictures (coded as 8 map units of 32 rows for
// 240) and for High 4:4:4 Predictive (profile 244, which x264's lossless mode
// gives a 4:2:0 stream; its SPS carries the chroma and bit-depth fields).
TEST_P(QorTcpPlayStreams, PicturesEqualFramemd5) {
  const StreamCase& c = GetParam();
  std::string stream = tcptest::CameraStream(c.size, 4, c.args.empty() ? "" : c.name, c.args);
  std::vector<std::string> expected = tcptest::FrameMd5(stream);
  ASSERT_EQ(expected.size(), kStreamFrames);
  CameraSender sender;
  SenderOptions options;
  options.loops = 2;  // the decoder holds its last pictures until more comes
  options.rateFps = 25;
  ASSERT_TRUE(sender.Start(stream, options));

  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), 10000));
  ASSERT_TRUE(host.WaitPictures(kStreamFrames + 50, 120));
  std::vector<Picture> pictures = host.Pictures();
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].format, 0);
    ASSERT_EQ(pictures[i].width, c.width);
    ASSERT_EQ(pictures[i].height, c.height);
    ASSERT_EQ(pictures[i].md5, expected[i % kStreamFrames]) << "picture " << i;
    EXPECT_EQ(pictures[i].pts, static_cast<int64_t>(i) * 40000) << "picture " << i;
  }
  int width = 0, height = 0;
  double fps = 0;
  ASSERT_EQ(MediaPlayer_GetVideoInfo(host.Player(), &width, &height, &fps), 0);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(fps, 25.0);
  EXPECT_EQ(MediaPlayer_GetVideoCodeId(host.Player()), 0);
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

const StreamCase kStreams[] = {
    {"Progressive", "320x180", 320, 180, {}},
    {"FieldCoded", "320x240", 320, 240, {"-flags", "+ildct+ilme"}},
    {"HighPredictive444Profile", "320x180", 320, 180, {"-qp", "0"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorTcpPlayStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A P-frame above the reader's 32 MiB cap (padded with zero bytes, as a
// camera may send a frame of a scene it cannot compress) is skipped: the
// frames that refer to it are not shown, the picture comes back at the next
// key frame, and every picture shown is the one ffmpeg decodes for its pts.
TEST(QorTcpPlay, FrameTooLargeToTakeRestartsAtTheNextKeyFrame) {
  std::string stream = tcptest::CameraStream("320x180", 4);
  std::vector<std::string> expected = tcptest::FrameMd5(stream);
  ASSERT_EQ(expected.size(), kStreamFrames);
  CameraSender sender;
  SenderOptions options;
  options.fault = "oversizeframe";
  options.at = 30;  // key frames are 0, 25, 50 and 75
  options.size = 40000000;
  options.loops = 2;
  options.rateFps = 25;
  ASSERT_TRUE(sender.Start(stream, options));

  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), 10000));
  // Frames 0 to 29, then from 50 on into the second round.
  ASSERT_TRUE(host.WaitPictures(30 + 80, 120)) << host.Count() << " pictures";
  std::vector<Picture> pictures = host.Pictures();
  std::vector<int64_t> frames;
  for (const Picture& p : pictures) {
    ASSERT_EQ(p.pts % 40000, 0) << "pts " << p.pts;
    frames.push_back(p.pts / 40000);
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_TRUE(frames[i] < 30 || frames[i] >= 50) << "frame " << frames[i] << " refers to the skipped one";
    ASSERT_EQ(pictures[i].md5, expected[static_cast<size_t>(frames[i]) % kStreamFrames]) << "frame " << frames[i];
  }
  std::vector<int64_t> shown(frames);
  std::vector<int64_t> due;
  for (int64_t f = 0; static_cast<int64_t>(due.size()) < static_cast<int64_t>(shown.size()); ++f)
    if (f < 30 || f >= 50) due.push_back(f);
  EXPECT_EQ(shown, due) << "every frame outside the gap, in order";
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

// How often a line of the log says `text`.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A camera that sends as fast as the socket takes it, far faster than the
// player decodes, for 10 s: the reader's queue fills again and again (for
// milliseconds each time) and the live policy cuts the video again and
// again. Each repeated warning is written at most once a second with the
// count it stands for, so the log at the host's default INFO threshold stays
// small (such a flood wrote 1.2-1.3 MB before).
TEST(QorTcpPlay, TenSecondFloodLeavesASmallLog) {
  qortest_log::LogCapture log("tcp_flood");
  tamrel_logger_set_level(TAMREL_LOG_INFO);
  std::string stream = tcptest::CameraStream("320x180", 4);
  CameraSender sender;
  SenderOptions options;
  options.loops = 100000;  // far more than the flood lasts
  ASSERT_TRUE(sender.Start(stream, options));
  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), 10000));
  ASSERT_TRUE(host.WaitPictures(1, 60));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the flood's length
  EXPECT_TRUE(host.Stop(30));
  const long long seconds = (qortest::ElapsedMs(start) + 999) / 1000;
  ExpectNoErrorCodes(host);

  std::vector<std::string> lines = log.Messages();
  // At most one line a second per kind, one more at the flood's start and
  // a closing one.
  const char* const kinds[] = {"there has been over write data", "messages were held back", "video decode too slow",
                               "video backlog of", "audio backlog of"};
  for (const char* kind : kinds) EXPECT_LE(CountLines(lines, kind), static_cast<size_t>(seconds + 2)) << kind;
  // The lines stand for the flood: the queue became full far more often.
  long long fullTimes = 0;
  for (const std::string& line : lines) {
    size_t at = line.find("(the queue became full ");
    long long times = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "(the queue became full %lld times", &times) == 1)
      fullTimes += times;
  }
  EXPECT_GT(fullTimes, static_cast<long long>(CountLines(lines, "there has been over write data")))
      << "no flood to count";
  EXPECT_LT(log.Text().size(), 1u << 20) << lines.size() << " lines";
}

// The camera's server goes for good: the reader's own reconnection fails,
// the player goes on opening it again (pausing longer each time), reports
// each failure as -16 and stays playing; Stop ends it at once.
TEST(QorTcpPlay, CameraGoneForGoodIsReconnectedUntilStopped) {
  CameraSender sender;
  ASSERT_TRUE(sender.Start(tcptest::CameraStream("320x180", 4), PacedCamera()));
  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), 1000));
  ASSERT_TRUE(host.WaitPictures(25, 60));
  sender.Stop();
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        std::vector<int> codes = host.Codes();
        return std::count(codes.begin(), codes.end(), QOR_ERR_NETWORK) >= 2;
      },
      std::chrono::seconds(90)))
      << "the failed reconnections were not reported";
  int state = -1;
  MediaPlayer_GetCurrentState(host.Player(), &state);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PLAYING);
  for (int code : host.Codes()) EXPECT_EQ(code, QOR_ERR_NETWORK);
  EXPECT_TRUE(host.Stop(5)) << "Stop waited for the reconnection";
}

struct DropCase {
  const char* name;
  const char* fault;
  double pause;
  int timeoutMs;
};

class QorTcpPlayDrops : public ::testing::TestWithParam<DropCase> {};

// The camera goes away for a moment: the live player keeps reading across
// the reader's time-outs, the reader reconnects, and the pictures go on.
// The camera sends the stream again from its start on the new connection,
// its pts going on from its frame count (30), and catches up on the second
// it fell behind in a burst: the player may cut that burst to a later key
// frame, and every picture shown is the one its pts names.
TEST_P(QorTcpPlayDrops, PlayGoesOnAfterTheCameraComesBack) {
  const DropCase& c = GetParam();
  std::string stream = tcptest::CameraStream("320x180", 4);
  std::vector<std::string> expected = tcptest::FrameMd5(stream);
  ASSERT_EQ(expected.size(), kStreamFrames);
  CameraSender sender;
  SenderOptions options;
  options.fault = c.fault;
  options.at = 30;
  options.pause = c.pause;
  options.loops = 2;
  options.rateFps = 25;
  ASSERT_TRUE(sender.Start(stream, options));

  CameraHost host;
  ASSERT_TRUE(host.Create(sender.Address(), c.timeoutMs));
  ASSERT_TRUE(host.WaitPictures(30 + 60, 120)) << host.Count() << " pictures";
  std::vector<Picture> pictures = host.Pictures();
  // The first connection's 30 pictures, then the stream again from its start.
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].pts % 40000, 0) << "picture " << i;
    const int64_t count = pictures[i].pts / 40000;
    const int64_t frame = i < 30 ? static_cast<int64_t>(i) : count - 30;
    if (i < 30) EXPECT_EQ(count, frame) << "picture " << i;
    if (i > 0) EXPECT_GT(pictures[i].pts, pictures[i - 1].pts) << "picture " << i;
    ASSERT_GE(frame, 0) << "picture " << i;
    ASSERT_EQ(pictures[i].md5, expected[static_cast<size_t>(frame) % kStreamFrames]) << "picture " << i;
  }
  int state = -1;
  MediaPlayer_GetCurrentState(host.Player(), &state);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PLAYING);
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

const DropCase kDrops[] = {
    // Connection closed and refused for 1 s: reconnected within the 3 s
    // connect wait.
    {"Restart", "restart", 1.0, 1000},
    // Silent for 5 s on an open connection: two 2 s reads time out, the
    // reader reconnects and the camera answers on the new connection.
    {"Silence", "stall", 5.0, 2000},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorTcpPlayDrops, ::testing::ValuesIn(kDrops),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

TEST(QorTcpPlay, StopDuringAStalledReadReturnsPromptly) {
  std::string stream = tcptest::CameraStream("320x180", 4);
  CameraSender sender;
  SenderOptions options;
  options.fault = "stall";
  options.at = 30;
  options.pause = 600;
  options.rateFps = 25;
  ASSERT_TRUE(sender.Start(stream, options));
  CameraHost host;
  // A time-out of a minute: without the interrupt Stop would wait for it.
  ASSERT_TRUE(host.Create(sender.Address(), 60000));
  ASSERT_TRUE(host.WaitPictures(20, 60));
  EXPECT_TRUE(host.Stop(15));
}

TEST(QorTcpPlay, StopWhileOpenWaitsForTheFirstMessageReturnsPromptly) {
  tcptest::SilentServer silent;
  CameraHost host;
  ASSERT_TRUE(host.Create(silent.Address(), 60000));
  // The player has connected once the connection waits to be accepted.
  ASSERT_TRUE(qortest::WaitUntil([&] { return silent.HasConnection(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(host.Stop(15));
  EXPECT_TRUE(host.Codes().empty()) << "a stopped player reports nothing";
}

TEST(QorTcpPlay, UnreachableCameraIsReportedAsOpenFailure) {
  struct Case {
    std::string address;
  };
  const Case cases[] = {{"127.0.0.1:" + std::to_string(qortest::FreePort())}, {"localhost:6666"}};
  for (const Case& c : cases) {
    CameraHost host;
    ASSERT_TRUE(host.Create(c.address, 1000));
    EXPECT_TRUE(host.WaitCode(QOR_ERR_OPEN_INPUT, 60)) << c.address;
    EXPECT_TRUE(host.Stop(30));
  }
}

}  // namespace
