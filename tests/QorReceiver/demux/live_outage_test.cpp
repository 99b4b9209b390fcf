// Live play across a network that fails, as a viewer of a camera over
// Wi-Fi meets it: a publisher into nginx's RTMP application on 127.0.0.1,
// the player connected through a loopback proxy that forwards nothing while
// the test stalls it. Played through the handle exports, like a host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "demux_harness.h"
#include "log_capture.h"
#include "qortest/live_delay.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tcp_proxy.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using demuxtest::Host;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMs = 1000;

class LiveOutage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_nginx.Start(m_root.Path())) << m_nginx.ErrorLog(); }

  // Publishes a stamped stream (demuxtest::StampedPublisherArgs) and returns
  // the URL that reaches it through the proxy: over RTMP, or as nginx's HLS
  // over HTTP once its playlist lists a few fragments.
  std::string PublishThroughProxy(bool audio, bool hls = false) {
    const std::string stream = audio ? "cam_av" : "cam";
    if (!m_publisher.Start(demuxtest::StampedPublisherArgs(m_base, audio, 300, m_nginx.RtmpUrl(stream)),
                           m_root / ("publish_" + stream + ".log")))
      return "";
    if (!demuxtest::WaitForStream(m_nginx.RtmpUrl(stream), 60000)) return "";
    if (!hls) {
      m_proxy = std::make_unique<qortest::TcpProxy>(m_nginx.RtmpPort());
      return "rtmp://127.0.0.1:" + std::to_string(m_proxy->Port()) + "/live/" + stream;
    }
    const bool listed = qortest::WaitUntil(
        [&] {
          const std::string playlist = qortest::Run({"curl", "-s", "-m", "2", m_nginx.HlsUrl(stream)}).out;
          size_t fragments = 0;
          for (size_t at = playlist.find(".ts"); at != std::string::npos; at = playlist.find(".ts", at + 1))
            ++fragments;
          return fragments >= 3;
        },
        seconds(60), milliseconds(50));
    if (!listed) return "";
    m_proxy = std::make_unique<qortest::TcpProxy>(m_nginx.HttpPort());
    return "http://127.0.0.1:" + std::to_string(m_proxy->Port()) + "/hls/" + stream + ".m3u8";
  }

  // Each picture's delay: the time it was shown less the time it was made.
  std::vector<qortest::DelaySample> Delays(Host& host) {
    const int64_t wallMinusMonotonic = demuxtest::WallUs() - demuxtest::MonotonicUs();
    std::vector<qortest::DelaySample> samples;
    for (const demuxtest::ShownFrame& f : host.Frames())
      samples.push_back({f.wallUs, f.wallUs + wallMinusMonotonic - (m_base + f.pts)});
    return samples;
  }

  // Holds the stall until `length` has passed since `since` (the fault's
  // length, not a wait for the player).
  static void HoldStall(std::chrono::steady_clock::time_point since, std::chrono::milliseconds length) {
    std::this_thread::sleep_until(since + length);
  }

  qortest::TempDir m_root{"live_outage"};
  qortest::NginxServer m_nginx;
  demuxtest::Ffmpeg m_publisher;
  std::unique_ptr<qortest::TcpProxy> m_proxy;
  const int64_t m_base = demuxtest::WallUs();
};

struct InputCase {
  const char* name;
  bool hls;
  bool audio;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class LiveOutageInputs : public LiveOutage, public ::testing::WithParamInterface<InputCase> {};

// Nothing comes for 12 s, longer than the reader's time-out of 10 s: the
// player tells the host once (-11), keeps playing and reconnecting (-16 for
// an attempt that failed), and plays again once the link is back, without a
// call of the host.
TEST_P(LiveOutageInputs, TwelveSecondOutagePlaysAgainWithoutTheHost) {
  qortest_log::LogCapture log(std::string("live_outage_12s_") + GetParam().name);
  const std::string url = PublishThroughProxy(GetParam().audio, GetParam().hls);
  ASSERT_FALSE(url.empty());
  Host host;
  ASSERT_TRUE(host.Create(url, 10000));
  ASSERT_TRUE(host.WaitFrames(25, 60000));

  const auto stalledAt = std::chrono::steady_clock::now();
  m_proxy->Stall();
  ASSERT_TRUE(host.WaitCode(-11, 60000)) << "the time-out was not reported";
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  HoldStall(stalledAt, seconds(12));
  const size_t before = host.FrameCount();
  m_proxy->Resume();

  EXPECT_TRUE(host.WaitFrames(before + 50, 60000)) << "no pictures after the link came back";
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_EQ(host.CodeCount(-11), 1);
  for (const auto& event : host.StateEvents()) {
    EXPECT_TRUE(event.second == -11 || event.second == QOR_ERR_NETWORK) << "code " << event.second;
    EXPECT_EQ(event.first, QOR_RECEIVE_STATE_PLAYING);
  }
  EXPECT_GE(m_proxy->Accepted(), 2) << "the player did not connect again";
  EXPECT_TRUE(host.Stop());
}

// nginx's HLS of a stream without sound still lists a sound track it cannot
// describe: the HLS case carries sound.
const InputCase kInputCases[] = {{"Rtmp", false, false}, {"Hls", true, true}};
INSTANTIATE_TEST_SUITE_P(Inputs, LiveOutageInputs, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

struct BacklogCase {
  const char* name;
  bool audio;
};
void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.name; }

class LiveOutageBacklog : public LiveOutage, public ::testing::WithParamInterface<BacklogCase> {};

// A stall of 4 s, shorter than the time-out: the connection holds, and the
// link's return brings the 4 s in a burst. The player does not play that
// backlog through: it cuts it to the newest key frame (the sound with it)
// and plays the rest out fast, so the delay comes back near its value
// before the stall. (The benchmark times this against ffplay; the bounds
// here hold on a loaded machine, and the old play-through fails them.)
TEST_P(LiveOutageBacklog, FourSecondStallReturnsToLive) {
  const BacklogCase& c = GetParam();
  qortest_log::LogCapture log(std::string("live_outage_backlog_") + c.name);
  const std::string url = PublishThroughProxy(c.audio);
  ASSERT_FALSE(url.empty());
  Host host;
  ASSERT_TRUE(host.Create(url, 10000));
  // Five seconds of pictures; the last two give the delay before the stall.
  ASSERT_TRUE(host.WaitFrames(125, 60000));
  const int64_t stallStartUs = demuxtest::MonotonicUs();
  const int64_t baseline = qortest::MedianDelay(Delays(host), stallStartUs - 2000 * kMs, stallStartUs);
  ASSERT_GT(baseline, 0);

  const auto stalledAt = std::chrono::steady_clock::now();
  m_proxy->Stall();
  const int64_t stallMadeUs = demuxtest::WallUs() - m_base;
  HoldStall(stalledAt, seconds(4));
  const int64_t resumedUs = demuxtest::MonotonicUs();
  const int64_t resumeMadeUs = demuxtest::WallUs() - m_base;
  const size_t before = host.FrameCount();
  m_proxy->Resume();

  // Ten seconds of pictures after the link's return.
  ASSERT_TRUE(host.WaitFrames(before + 250, 90000));
  // Of the 100 pictures made during the stall, the cut leaves few to show.
  size_t fromStall = 0;
  for (const demuxtest::ShownFrame& f : host.FramesFrom(before))
    fromStall += f.pts >= stallMadeUs && f.pts < resumeMadeUs;
  EXPECT_LT(fromStall, 70u) << "the backlog was played through";
  const std::vector<qortest::DelaySample> delays = Delays(host);
  const int64_t back = qortest::BackWithin(delays, baseline, 500 * kMs, resumedUs, 2000 * kMs);
  RecordProperty("baseline_ms", static_cast<int>(baseline / kMs));
  RecordProperty("back_after_ms", static_cast<int>(back < 0 ? -1 : (back - resumedUs) / kMs));
  ASSERT_GE(back, 0) << "the delay never came back near its " << baseline / kMs << " ms before the stall";
  EXPECT_LT(back - resumedUs, 8000 * kMs) << "back near the delay before the stall only "
                                           << (back - resumedUs) / kMs << " ms after the link's return";
  for (const auto& event : host.StateEvents()) EXPECT_GE(event.second, 0) << "code " << event.second;
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_TRUE(host.Stop());
}

const BacklogCase kBacklogCases[] = {{"VideoOnly", false}, {"WithAudio", true}};
INSTANTIATE_TEST_SUITE_P(Publishers, LiveOutageBacklog, ::testing::ValuesIn(kBacklogCases),
                         [](const ::testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

// Stop while the player reconnects through a dead link: its attempt blocks
// on the handshake, and the stop interrupts it rather than waiting for the
// reader's time-out.
TEST_F(LiveOutage, StopDuringReconnectionReturnsPromptly) {
  qortest_log::LogCapture log("live_outage_stop");
  const std::string url = PublishThroughProxy(false);
  ASSERT_FALSE(url.empty());
  Host host;
  ASSERT_TRUE(host.Create(url, 10000));
  ASSERT_TRUE(host.WaitFrames(25, 60000));
  m_proxy->Stall();
  ASSERT_TRUE(host.WaitCode(-11, 60000));
  const int accepted = m_proxy->Accepted();
  ASSERT_TRUE(qortest::WaitUntil([&] { return m_proxy->Accepted() > accepted; }, seconds(30)))
      << "no reconnection attempt";
  // A bound well under the reader's time-out of 10 s.
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.Stop(5)) << "Stop waited for the network";
  RecordProperty("stop_ms", static_cast<int>(qortest::ElapsedMs(stopAt)));
}

}  // namespace
