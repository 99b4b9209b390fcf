// Live inputs played through the handle exports, each from a server the test
// starts on 127.0.0.1: RTMP and HLS from nginx, FLV over HTTP from ffmpeg's
// own listener, RTSP from a GStreamer server; and a publisher that goes and
// comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "QorReceiver/media_player.h"
#include "demux_harness.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

using demuxtest::Host;

// No error codes and no end of play on a live stream that keeps coming.
void ExpectCleanStates(Host& host) {
  for (const auto& event : host.StateEvents()) {
    EXPECT_NE(event.second, QOR_CODE_PLAY_FINISHED);
    EXPECT_GE(event.second, 0) << "code " << event.second;
  }
}

class DemuxPlayLive : public ::testing::Test {
 protected:
  void StartNginx() { ASSERT_TRUE(m_nginx.Start(m_root.Path())) << m_nginx.ErrorLog(); }
  bool Publish(demuxtest::Ffmpeg& publisher, const std::string& clip, const std::string& stream) {
    return publisher.Start({"-re", "-i", clip, "-c", "copy", "-f", "flv", m_nginx.RtmpUrl(stream)},
                           m_root / ("publish_" + stream + ".log"));
  }

  qortest::TempDir m_root{"demux_play_live"};
  qortest::NginxServer m_nginx;
};

TEST_F(DemuxPlayLive, Rtmp) {
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "cam"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("cam"), 10000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("cam")));
  EXPECT_TRUE(host.WaitFrames(25, 20000));
  EXPECT_EQ(host.Frames().front().width, 160);
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, Hls) {
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "show"));
  // nginx writes the playlist once a few fragments exist.
  std::string playlist = m_root.Path();
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    qortest::RunResult r = qortest::Run({"curl", "-s", "-m", "2", m_nginx.HlsUrl("show")});
    size_t segments = 0;
    for (size_t at = r.out.find(".ts"); at != std::string::npos; at = r.out.find(".ts", at + 1)) ++segments;
    ready = segments >= 3;
  }
  ASSERT_TRUE(ready) << "no HLS playlist";
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.HlsUrl("show")));
  EXPECT_TRUE(host.WaitFrames(25, 20000));
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, FlvOverHttp) {
  int port = qortest::FreePort();
  demuxtest::Ffmpeg server;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
  ASSERT_TRUE(server.Start({"-re", "-i", demuxtest::ClipLive(160, 90), "-c", "copy", "-f", "flv", "-listen", "1", url},
                           m_root / "flv_server.log"));
  ASSERT_TRUE(demuxtest::WaitListening(port, 10000));
  Host host;
  ASSERT_TRUE(host.Create(url));
  EXPECT_TRUE(host.WaitFrames(25, 20000));
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, Rtsp) {
  int port = qortest::FreePort();
  qortest::Child server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/rtsp_server.py",
                            std::to_string(port), "live", "60"},
                           m_root / "rtsp_server.log"));
  ASSERT_TRUE(qortest::WaitForPort(port, 10000));
  Host host;
  ASSERT_TRUE(host.Create("rtsp://127.0.0.1:" + std::to_string(port) + "/live"));
  EXPECT_TRUE(host.WaitFrames(25, 20000)) << qortest::ReadFile(m_root / "rtsp_server.log");
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
  server.Stop();
}

// A publisher four times faster than real time with a maximum delay of 1 s:
// the drop rules run against the real decode threads, pictures keep coming,
// and what is shown keeps up with what arrives instead of falling behind.
TEST_F(DemuxPlayLive, FasterPublisherIsHeldWithinTheDelay) {
  qortest_log::LogCapture log("demux_play_fast");
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(publisher.Start({"-readrate", "4", "-stream_loop", "3", "-i", demuxtest::ClipLive(160, 90), "-c",
                               "copy", "-f", "flv", m_nginx.RtmpUrl("fast")},
                              m_root / "publish_fast.log"));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("fast")));
  MediaPlayer_SetLiveMaxDelay(host.Player(), 1000);
  ASSERT_TRUE(host.WaitFrames(25, 20000));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::vector<demuxtest::ShownFrame> frames = host.Frames();
  ASSERT_GE(frames.size(), 50u);
  // Shown pts run ahead of the wall clock: packets were dropped to keep up.
  double shownSpan = static_cast<double>(frames.back().pts - frames[frames.size() / 2].pts);
  double wallSpan = static_cast<double>(frames.back().wallUs - frames[frames.size() / 2].wallUs);
  EXPECT_GT(shownSpan, 1.5 * wallSpan);
  std::string text = log.Text();
  EXPECT_NE(text.find("longer than max audio delay 1000000"), std::string::npos);
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_TRUE(host.Stop());
}

// The publisher is killed and back within 3 s: pictures go on, no end of
// play, no error.
TEST_F(DemuxPlayLive, PublisherBackWithinThreeSeconds) {
  StartNginx();
  std::string clip = demuxtest::ClipLive(160, 90);
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, clip, "back"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("back"), 10000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("back")));
  ASSERT_TRUE(host.WaitFrames(50, 20000));
  publisher.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  demuxtest::Ffmpeg again;
  ASSERT_TRUE(Publish(again, clip, "back"));
  size_t before = host.FrameCount();
  EXPECT_TRUE(host.WaitFrames(before + 50, 20000)) << "no pictures after the publisher came back";
  EXPECT_NE(host.State(), QOR_RECEIVE_STATE_PAUSED);
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

// The publisher comes back with another picture size: the player reports a
// code and stops.
TEST_F(DemuxPlayLive, PublisherBackAtAnotherSizeIsReported) {
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "resize"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("resize"), 10000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("resize")));
  ASSERT_TRUE(host.WaitFrames(25, 20000));
  publisher.Stop();
  demuxtest::Ffmpeg other;
  ASSERT_TRUE(Publish(other, demuxtest::ClipLive(192, 108), "resize"));
  bool reported = false;
  for (int i = 0; i < 400 && !reported; ++i) {
    for (const auto& event : host.StateEvents()) reported = reported || event.second == -18 || event.second == -9;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reported) << "no size-change code";
  for (int i = 0; i < 200 && host.State() != QOR_RECEIVE_STATE_READY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_READY) << "the player did not stop itself";
  EXPECT_TRUE(host.Stop());
}

}  // namespace
