// The camera's raw TCP stream played through a loopback proxy that forwards
// nothing while the test stalls it (Linux: the proxy is the host's), as a
// viewer of a camera over Wi-Fi meets it: a stall longer than the reader's
// time-out, and one shorter whose backlog comes in a burst.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "camera_host.h"
#include "qortest/live_delay.h"
#include "qortest/tcp_proxy.h"
#include "tcp_harness.h"

namespace {

using tcptest::CameraHost;
using tcptest::CameraSender;
using tcptest::ExpectNoErrorCodes;
using tcptest::PacedCamera;
using tcptest::Picture;
using tcptest::SenderOptions;

// A camera behind a loopback proxy that forwards nothing while the test
// stalls it.
class CameraThroughProxy {
 public:
  bool Start(const std::string& stream, const SenderOptions& options) {
    if (!m_sender.Start(stream, options)) return false;
    m_proxy = std::make_unique<qortest::TcpProxy>(m_sender.Port());
    return true;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_proxy->Port()); }
  qortest::TcpProxy& Proxy() { return *m_proxy; }
  // Holds a stall for `length`, then lets the link go again.
  void StallFor(std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    m_proxy->Stall();
    std::this_thread::sleep_until(until);  // the fault's length
    m_proxy->Resume();
  }

 private:
  CameraSender m_sender;
  std::unique_ptr<qortest::TcpProxy> m_proxy;
};


struct OutageCase {
  const char* name;
  int timeoutMs;
};

class QorTcpPlayOutage : public ::testing::TestWithParam<OutageCase> {};

// Nothing comes for 12 s. With a time-out of 10 s the reads go on waiting
// on the open connection, which resumes; with one of 3 s the reader
// connects again (through the dead link) until the camera's stream comes on
// a new connection. Either way play goes on without a call of the host.
TEST_P(QorTcpPlayOutage, TwelveSecondStallPlaysAgainWithoutTheHost) {
  CameraThroughProxy camera;
  ASSERT_TRUE(camera.Start(tcptest::CameraStream("320x180", 4), PacedCamera()));
  CameraHost host;
  ASSERT_TRUE(host.Create(camera.Address(), GetParam().timeoutMs));
  ASSERT_TRUE(host.WaitPictures(25, 60));
  camera.StallFor(std::chrono::seconds(12));
  const size_t before = host.Count();
  EXPECT_TRUE(host.WaitPictures(before + 50, 90)) << "no pictures after the link came back";
  int state = -1;
  MediaPlayer_GetCurrentState(host.Player(), &state);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PLAYING);
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

const OutageCase kOutages[] = {{"SameConnection", 10000}, {"NewConnection", 3000}};
INSTANTIATE_TEST_SUITE_P(Cases, QorTcpPlayOutage, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

// A stall of 4 s on an open connection: the camera's 4 s come in a burst
// once the link is back. They are cut to the newest key frame and the rest
// is played out fast, so the delay comes back near its value before the
// stall rather than staying 4 s behind. The camera's pts are its frame
// count, so the delay is measured against the one before the stall.
TEST(QorTcpPlayBacklog, FourSecondStallReturnsToLive) {
  CameraThroughProxy camera;
  ASSERT_TRUE(camera.Start(tcptest::CameraStream("320x180", 4), PacedCamera()));
  CameraHost host;
  ASSERT_TRUE(host.Create(camera.Address(), 10000));
  ASSERT_TRUE(host.WaitPictures(125, 60));
  auto delays = [&] {
    std::vector<qortest::DelaySample> samples;
    for (const Picture& p : host.Pictures()) samples.push_back({p.atUs, p.atUs - p.pts});
    return samples;
  };
  const int64_t stallUs = qortest::RecorderNowUs();
  const int64_t baseline = qortest::MedianDelay(delays(), stallUs - 2000000, stallUs);
  const int64_t lastPtsBefore = host.Pictures().back().pts;
  const size_t before = host.Count();
  camera.StallFor(std::chrono::seconds(4));
  const int64_t resumedUs = qortest::RecorderNowUs();

  ASSERT_TRUE(host.WaitPictures(before + 250, 90));
  std::vector<Picture> pictures = host.Pictures();
  size_t fromStall = 0;
  for (size_t i = before; i < pictures.size(); ++i)
    fromStall += pictures[i].pts > lastPtsBefore && pictures[i].pts < lastPtsBefore + 4000000;
  EXPECT_LT(fromStall, 70u) << "the backlog was played through";
  const int64_t back = qortest::BackWithin(delays(), baseline, 500000, resumedUs, 2000000);
  RecordProperty("back_after_ms", static_cast<int>(back < 0 ? -1 : (back - resumedUs) / 1000));
  ASSERT_GE(back, 0) << "the delay never came back near its value before the stall";
  EXPECT_LT(back - resumedUs, 8000000) << "back only " << (back - resumedUs) / 1000 << " ms after the link's return";
  ExpectNoErrorCodes(host);
  EXPECT_TRUE(host.Stop(30));
}

}  // namespace
