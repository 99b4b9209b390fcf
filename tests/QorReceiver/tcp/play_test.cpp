// The camera's raw TCP stream played through the handle exports, as a host
// does: pictures equal to ffmpeg's framemd5 at the picture size the decoder
// delivers, a camera that drops and comes back, Stop while a read or the
// open waits, and failures reported through the state callback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "QorReceiver/media_player.h"
#include "qortest/process.h"
#include "qortest/wait.h"
#include "tcp_harness.h"

namespace {

using tcptest::CameraSender;
using tcptest::SenderOptions;

constexpr size_t kStreamFrames = 100;  // 4 s at 25 fps

struct Picture {
  std::string md5;
  int format, width, height;
  int64_t pts;
};

class CameraHost {
 public:
  ~CameraHost() { Stop(30); }

  bool Create(const std::string& address, int timeoutMs, const char* variableMsg = nullptr) {
    return MediaPlayer_Create(&m_player, address.c_str(), timeoutMs, OnState, this, OnVideo, nullptr, nullptr,
                              nullptr, variableMsg, this, 1, 3, 0, 1) == 0;
  }
  // MediaPlayer_Stop on another thread; true when it returned within the bound.
  bool Stop(int seconds) {
    if (!m_player) return true;
    void* player = m_player;
    m_player = nullptr;
    auto done = std::async(std::launch::async, [player] { return MediaPlayer_Stop(player); });
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      new auto(std::move(done));  // leave it behind rather than block the test
      return false;
    }
    return done.get() == 0;
  }
  void* Player() const { return m_player; }

  std::vector<Picture> Pictures() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pictures;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pictures.size();
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_codes;
  }
  bool WaitPictures(size_t count, int seconds) {
    return qortest::WaitUntil([&] { return Count() >= count; }, std::chrono::seconds(seconds));
  }
  bool WaitCode(int code, int seconds) {
    return qortest::WaitUntil(
        [&] {
          for (int c : Codes())
            if (c == code) return true;
          return false;
        },
        std::chrono::seconds(seconds));
  }

 private:
  static void OnState(void* user, int, int, int code) {
    auto* self = static_cast<CameraHost*>(user);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_codes.push_back(code);
  }
  static void OnVideo(void* user, int, uint8_t* data, int format, int width, int height, int pts, int) {
    auto* self = static_cast<CameraHost*>(user);
    size_t size = static_cast<size_t>(width) * height * 3 / 2;
    Picture picture{tcptest::Md5Hex(data, size), format, width, height, pts};
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_pictures.push_back(picture);
  }

  void* m_player = nullptr;
  std::mutex m_lock;
  std::vector<Picture> m_pictures;
  std::vector<int> m_codes;
};

void ExpectNoErrorCodes(CameraHost& host) {
  for (int code : host.Codes()) EXPECT_GE(code, 0) << "state callback code " << code;
}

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

TEST(QorTcpPlay, PicturesEqualFramemd5) {
  std::string stream = tcptest::CameraStream("320x180", 4);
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
    ASSERT_EQ(pictures[i].md5, expected[i % kStreamFrames]) << "picture " << i;
    EXPECT_EQ(pictures[i].format, 0);
    EXPECT_EQ(pictures[i].width, 320);
    EXPECT_EQ(pictures[i].height, 180);
    EXPECT_EQ(pictures[i].pts, static_cast<int64_t>(i) * 40000) << "picture " << i;
  }
  int width = 0, height = 0;
  double fps = 0;
  ASSERT_EQ(MediaPlayer_GetVideoInfo(host.Player(), &width, &height, &fps), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
  EXPECT_EQ(fps, 25.0);
  EXPECT_EQ(MediaPlayer_GetVideoCodeId(host.Player()), 0);
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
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
    size_t frame = i < 30 ? i : i - 30;
    ASSERT_EQ(pictures[i].md5, expected[frame % kStreamFrames]) << "picture " << i;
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
