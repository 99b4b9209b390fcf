// Live inputs played through the handle exports, each from a server the test
// starts on 127.0.0.1: RTMP and HLS from nginx, FLV over HTTP from ffmpeg's
// own listener, RTSP from a GStreamer server; and a publisher that goes and
// comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "demux_harness.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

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
    // The clip over and over until the test stops the publisher: a slow
    // start on a loaded machine does not find the stream already ended.
    return publisher.Start(
        {"-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv", m_nginx.RtmpUrl(stream)},
        m_root / ("publish_" + stream + ".log"));
  }

  qortest::TempDir m_root{"demux_play_live"};
  qortest::NginxServer m_nginx;
};

TEST_F(DemuxPlayLive, Rtmp) {
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "cam"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("cam"), 60000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("cam")));
  EXPECT_TRUE(host.WaitFrames(25, 60000));
  EXPECT_EQ(host.Frames().front().width, 160);
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, Hls) {
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "show"));
  // nginx writes the playlist once a few fragments exist.
  bool ready = qortest::WaitUntil(
      [&] {
        qortest::RunResult r = qortest::Run({"curl", "-s", "-m", "2", m_nginx.HlsUrl("show")});
        size_t segments = 0;
        for (size_t at = r.out.find(".ts"); at != std::string::npos; at = r.out.find(".ts", at + 1)) ++segments;
        return segments >= 3;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_TRUE(ready) << "no HLS playlist";
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.HlsUrl("show")));
  EXPECT_TRUE(host.WaitFrames(25, 60000));
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, FlvOverHttp) {
  int port = qortest::FreePort();
  demuxtest::Ffmpeg server;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
  ASSERT_TRUE(server.Start({"-re", "-i", demuxtest::ClipLive(160, 90), "-c", "copy", "-f", "flv", "-listen", "1", url},
                           m_root / "flv_server.log"));
  ASSERT_TRUE(qortest::WaitListening(port, 60000));
  Host host;
  ASSERT_TRUE(host.Create(url));
  EXPECT_TRUE(host.WaitFrames(25, 60000));
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

TEST_F(DemuxPlayLive, Rtsp) {
  int port = qortest::FreePort();
  qortest::Child server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", qortest::SourceDir() + "/tests/QorReceiver/demux/rtsp_server.py",
                            std::to_string(port), "live", "60"},
                           m_root / "rtsp_server.log"));
  ASSERT_TRUE(qortest::WaitForPort(port, 60000));
  Host host;
  ASSERT_TRUE(host.Create("rtsp://127.0.0.1:" + std::to_string(port) + "/live"));
  EXPECT_TRUE(host.WaitFrames(25, 60000)) << qortest::ReadFile(m_root / "rtsp_server.log");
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
  ASSERT_TRUE(publisher.Start({"-readrate", "4", "-stream_loop", "-1", "-i", demuxtest::ClipLive(160, 90), "-c",
                               "copy", "-f", "flv", m_nginx.RtmpUrl("fast")},
                              m_root / "publish_fast.log"));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("fast")));
  MediaPlayer_SetLiveMaxDelay(host.Player(), 1000);
  // Six seconds of pictures at the stream's 25 fps.
  ASSERT_TRUE(host.WaitFrames(150, 120000));
  std::vector<demuxtest::ShownFrame> frames = host.Frames();
  // Shown pts run ahead of the wall clock: packets were dropped to keep up.
  double shownSpan = static_cast<double>(frames.back().pts - frames[frames.size() / 2].pts);
  double wallSpan = static_cast<double>(frames.back().wallUs - frames[frames.size() / 2].wallUs);
  EXPECT_GT(shownSpan, 1.5 * wallSpan);
  // The sound is cut back by the backlog rule, which acts below the maximum
  // delay, or by the maximum-delay rule itself.
  std::string text = log.Text();
  EXPECT_TRUE(text.find("longer than max audio delay 1000000") != std::string::npos ||
              text.find("audio backlog of") != std::string::npos);
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_TRUE(host.Stop());
}

// A live stream starts near its newest picture: the open hands over no
// backlog (a probe's seconds of packets, which a player pacing at the frame
// rate would keep behind it for good). The publisher stamps each picture's
// pts with the wall-clock time of its making, so a picture's delay is the
// wall time of its callback less its pts and the base time.
struct StartCase {
  const char* name;
  bool audio;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DemuxPlayLiveStart : public DemuxPlayLive, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DemuxPlayLiveStart, StartsNearTheNewestPicture) {
  const StartCase& c = GetParam();
  StartNginx();
  const int64_t base = demuxtest::WallUs();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(publisher.Start(demuxtest::StampedPublisherArgs(base, c.audio, 120, m_nginx.RtmpUrl("now")),
                              m_root / "publish_now.log"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("now"), 60000)) << qortest::ReadFile(m_root / "publish_now.log");
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("now")));
  // Three seconds of pictures; the first second is the start.
  ASSERT_TRUE(host.WaitFrames(75, 60000));
  const int64_t wallMinusMonotonic = demuxtest::WallUs() - demuxtest::MonotonicUs();
  std::vector<int64_t> delays;
  for (const demuxtest::ShownFrame& f : host.FramesFrom(25)) delays.push_back(f.wallUs + wallMinusMonotonic - (base + f.pts));
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  const int64_t median = delays[delays.size() / 2];
  RecordProperty("median_delay_ms", static_cast<int>(median / 1000));
  // The floor here is a few frame intervals (encoding, nginx, decoding); a
  // probe's backlog alone was 2 s. Generous for a loaded machine.
  EXPECT_LT(median, 1000000) << "pictures shown " << median / 1000 << " ms after they were made";
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

const StartCase kStartCases[] = {{"VideoOnly", false}, {"WithAudio", true}};
INSTANTIATE_TEST_SUITE_P(Publishers, DemuxPlayLiveStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// The publisher is killed and back within 3 s: pictures go on, no end of
// play, no error.
TEST_F(DemuxPlayLive, PublisherBackWithinThreeSeconds) {
  StartNginx();
  std::string clip = demuxtest::ClipLive(160, 90);
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, clip, "back"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("back"), 60000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("back")));
  ASSERT_TRUE(host.WaitFrames(50, 60000));
  publisher.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  demuxtest::Ffmpeg again;
  ASSERT_TRUE(Publish(again, clip, "back"));
  size_t before = host.FrameCount();
  EXPECT_TRUE(host.WaitFrames(before + 50, 120000)) << "no pictures after the publisher came back";
  EXPECT_NE(host.State(), QOR_RECEIVE_STATE_PAUSED);
  ExpectCleanStates(host);
  EXPECT_TRUE(host.Stop());
}

// The publisher comes back with another picture size: the player reports a
// code and stops.
TEST_F(DemuxPlayLive, PublisherBackAtAnotherSizeIsReported) {
  qortest_log::LogCapture log("demux_play_resize");
  StartNginx();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(Publish(publisher, demuxtest::ClipLive(160, 90), "resize"));
  ASSERT_TRUE(demuxtest::WaitForStream(m_nginx.RtmpUrl("resize"), 60000));
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.RtmpUrl("resize")));
  ASSERT_TRUE(host.WaitFrames(25, 60000));
  publisher.Stop();
  demuxtest::Ffmpeg other;
  ASSERT_TRUE(Publish(other, demuxtest::ClipLive(192, 108), "resize"));
  EXPECT_TRUE(qortest::WaitUntil(
      [&] {
        for (const auto& event : host.StateEvents())
          if (event.second == -18 || event.second == -9) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << "no size-change code";
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.State() == QOR_RECEIVE_STATE_READY; }, std::chrono::seconds(60)))
      << "the player did not stop itself";
  EXPECT_TRUE(host.Stop());
}


// A live input that ends for good (FLV over HTTP from a listener that serves
// one client): the player keeps opening it again, pausing longer each time,
// reports each refused attempt as -16 and stays playing; Stop during the
// reconnection returns at once, and only once the receive thread finished.
TEST_F(DemuxPlayLive, InputEndedForGoodIsReopenedUntilStopped) {
  qortest_log::LogCapture log("demux_play_ended");
  int port = qortest::FreePort();
  demuxtest::Ffmpeg server;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
  ASSERT_TRUE(server.Start({"-i", demuxtest::ClipFlvLive(false), "-c", "copy", "-f", "flv", "-listen", "1", url},
                           m_root / "flv_server.log"));
  ASSERT_TRUE(qortest::WaitListening(port, 60000));
  Host host;
  ASSERT_TRUE(host.Create(url));
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.CodeCount(QOR_ERR_NETWORK) >= 2; }, std::chrono::seconds(60)))
      << "the refused attempts were not reported";
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  for (const auto& event : host.StateEvents()) EXPECT_EQ(event.second, QOR_ERR_NETWORK);
  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.Stop(10));
  RecordProperty("stop_ms", static_cast<int>(qortest::ElapsedMs(stopAt)));
  EXPECT_NE(log.Text().find("]receive thread exit["), std::string::npos)
      << "MediaPlayer_Stop returned while the receive thread was still closing";
}

// The publisher comes back numbering its streams the other way (audio first):
// the player takes the stream numbers of the new input, so pictures go on.
TEST_F(DemuxPlayLive, ReconnectionTakesTheNewInputsStreamNumbers) {
  qortest_log::LogCapture log("demux_play_renumbered");
  int port = qortest::FreePort();
  qortest::Child server;
  ASSERT_TRUE(demuxtest::StartHttpServer(
      server, port, 120, {"sequence", demuxtest::ClipFlvLive(false), demuxtest::ClipFlvLive(true)},
      m_root / "server.log"));
  Host host;
  ASSERT_TRUE(host.Create("http://127.0.0.1:" + std::to_string(port) + "/live.flv"));
  // The second input's timeline starts again at 0: count the pictures shown
  // after the first pts that goes backwards.
  auto afterRestart = [&] {
    std::vector<demuxtest::ShownFrame> frames = host.Frames();
    for (size_t i = 1; i < frames.size(); ++i)
      if (frames[i].pts < frames[i - 1].pts) return frames.size() - i;
    return size_t{0};
  };
  EXPECT_TRUE(qortest::WaitUntil([&] { return afterRestart() >= 40; }, std::chrono::seconds(60)))
      << afterRestart() << " pictures after the reconnection";
  EXPECT_EQ(log.Text().find("decode audio frame failed"), std::string::npos);
  EXPECT_TRUE(host.Stop());
}

// A finished HLS playlist (#EXT-X-ENDLIST) plays like a file: from its first
// frame to its last, then play finished (101), and no reconnection or
// network report.
TEST_F(DemuxPlayLive, FinishedHlsPlaylistPlaysFromStartToEnd) {
  StartNginx();
  qortest::RunResult made = qortest::Run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=6", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "32k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type",
       "vod", m_root / "vod.m3u8"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_NE(qortest::ReadFile(m_root / "vod.m3u8").find("#EXT-X-ENDLIST"), std::string::npos);
  const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(m_root / "vod.m3u8");
  ASSERT_GT(frames.size(), 100u);
  Host host;
  ASSERT_TRUE(host.Create(m_nginx.HttpUrl("vod.m3u8")));
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.CodeCount(QOR_CODE_PLAY_FINISHED) > 0; },
                                 std::chrono::seconds(60)))
      << "no end of play";
  std::vector<demuxtest::ShownFrame> shown = host.Frames();
  ASSERT_FALSE(shown.empty());
  EXPECT_NEAR(static_cast<double>(shown.front().pts), static_cast<double>(frames.front()), 1000.0)
      << "the start of the playlist was lost";
  EXPECT_NEAR(static_cast<double>(shown.back().pts), static_cast<double>(frames.back()), 1000.0);
  EXPECT_GE(shown.size(), frames.size() - 2);
  for (const auto& event : host.StateEvents()) EXPECT_GE(event.second, 0) << "code " << event.second;
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PAUSED);
  EXPECT_TRUE(host.Stop());
}

}  // namespace
