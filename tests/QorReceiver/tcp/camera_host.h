// The host of the raw TCP play suites: a player made through the handle
// exports whose callbacks go to a recorder (pictures with their md5), and a
// camera paced as a real one sends.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "QorReceiver/media_player.h"
#include "qortest/player_recorder.h"
#include "tcp_harness.h"

namespace tcptest {

struct Picture {
  std::string md5;
  int format, width, height;
  int64_t pts;
  int64_t atUs;  // when the host got it (qortest::RecorderNowUs)
};

class CameraHost {
 public:
  ~CameraHost() { Stop(30); }

  bool Create(const std::string& address, int timeoutMs, const char* variableMsg = nullptr) {
    return MediaPlayer_Create(&m_player, address.c_str(), timeoutMs, qortest::PlayerRecorder::OnState, &m_recorder,
                              qortest::PlayerRecorder::OnVideo, nullptr, nullptr, nullptr, variableMsg, &m_recorder, 1,
                              3, 0, 1) == 0;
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
    std::vector<Picture> pictures;
    for (const qortest::RecordedPicture& p : m_recorder.Pictures())
      pictures.push_back({p.digest, p.format, p.width, p.height, p.pts, p.atUs});
    return pictures;
  }
  size_t Count() { return m_recorder.PictureCount(); }
  std::vector<int> Codes() { return m_recorder.Codes(); }
  bool WaitPictures(size_t count, int seconds) { return m_recorder.WaitPictures(count, std::chrono::seconds(seconds)); }
  bool WaitCode(int code, int seconds) { return m_recorder.WaitCode(code, std::chrono::seconds(seconds)); }

 private:
  // The pictures' md5 (the player hands NV12 or planar 4:2:0 here).
  qortest::PlayerRecorder m_recorder{[] {
    qortest::PlayerRecorder::Options options;
    options.pictureDigest = tcptest::Md5Hex;
    return options;
  }()};
  void* m_player = nullptr;
};

inline void ExpectNoErrorCodes(CameraHost& host) {
  for (int code : host.Codes()) EXPECT_GE(code, 0) << "state callback code " << code;
}

// A camera at 25 fps that goes on for 400 s.
inline SenderOptions PacedCamera() {
  SenderOptions options;
  options.loops = 100;  // 400 s
  options.rateFps = 25;
  return options;
}

}  // namespace tcptest
