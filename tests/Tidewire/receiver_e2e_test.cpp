// The receiver through the exports against nginx and the camera-format
// publisher: the switch from the FFmpeg reader to the camera reader, the
// state codes a host polls, the input rate, reconnection after a dropped
// connection and after a stalled publisher, the end when the publisher
// leaves, teardown that never waits for a network time-out, and the
// read-ahead limit of a file over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "camera_publisher.h"
#include "engine_host.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tcp_proxy.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "receiver/decode_util.h"
#include "tw_test_util.h"

namespace {

using namespace std::chrono_literals;
using qortest_log::LogCapture;
using tidewire_host::EngineHost;
using tidewire_host::EngineHostOptions;
using tidewire_host::HostCallbacks;
using tidewire_pub::CameraPublisher;
using tidewire_pub::CameraStreamOptions;

class TidewireReceiverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
    streams = twtest::SubStreams(4, 320, 192, 30, 15);
    ASSERT_EQ(streams.size(), 4u);
    EngineHostOptions options;
    options.pluginPath = twtest::PluginPath();
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
  }
  void TearDown() override {
    Release();
    qortest::WaitUntil([&] { return host.Exports().GetCurrentVideoCodeId() == 0; }, 20s);
    host.Stop();
    publisher.Stop();
  }

  bool Publish(const std::string& url) {
    CameraStreamOptions options;
    options.url = url;
    options.subStreams = streams;
    options.realtime = true;
    options.keepSentBytes = false;
    options.sideData = [](int frame) {
      return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.0f + frame)};
    };
    std::string error;
    bool ok = publisher.Start(options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  int Init(const std::string& url) { return twtest::InitWithRecorder(host, url); }
  void Release() {
    host.Script([&] {
      host.Exports().Release();
      return 0;
    });
  }
  std::pair<int, int> State() { return twtest::StateOf(host); }
  // Polls until the state is `state`. The error that comes with a state is
  // not waited for: a successful reconnection clears it before a poll may see
  // it, so the tests read the log for what went wrong.
  bool WaitForState(int state, std::chrono::milliseconds bound) {
    return qortest::WaitUntil([&] { return State().first == state; }, bound, 20ms);
  }
  bool Logged(const LogCapture& log, const std::string& text) { return log.Text().find(text) != std::string::npos; }
  // Publishes to nginx, makes the receiver for `url` (nginx's or a relay's)
  // and waits until the camera loop reads batches.
  bool PlayCamera(const LogCapture& log, const std::string& url) {
    return Publish(nginx.RtmpUrl("cam")) && Init(url) == 0 && WaitForState(2, 60s) &&
           qortest::WaitUntil([&] { return Logged(log, "ZerinLiveReaderRun() start"); }, 10s);
  }

  qortest::TempDir root{"twroot"};
  qortest::NginxServer nginx;
  std::vector<tidewire_pub::HevcStream> streams;
  EngineHost host;
  CameraPublisher publisher;
};

TEST_F(TidewireReceiverE2E, CameraStreamSwitchesAndReconnectsAfterThePublisherRestarts) {
  LogCapture log("tw_e2e_switch");
  const std::string url = nginx.RtmpUrl("cam");
  ASSERT_TRUE(Publish(url));
  EXPECT_EQ(State(), std::make_pair(0, 0));
  ASSERT_EQ(Init(url), 0);
  EXPECT_EQ(State().first, 1);  // connecting
  ASSERT_TRUE(WaitForState(2, 60s));
  EXPECT_TRUE(Logged(log, "ZerinLive 8K stream"));
  EXPECT_TRUE(Logged(log, "ZerinLiveReaderRun() start"));
  // The input rate appears once a window of more than a second has closed.
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.Exports().GetCurrentStreamBitrate() > 0; }, 20s));
  const int codec = host.Exports().GetCurrentVideoCodeId();
  EXPECT_TRUE(codec == 7 || codec == 12) << codec;

  // The publisher goes away (nginx keeps the stream name for a new one):
  // nothing arrives, the read times out, the receiver reports it (state 1)
  // and connects again, until the restarted publisher's frames flow. The
  // error -35 lasts only until the reconnection succeeds (a successful open
  // stores 0), so a poll can miss it; the log keeps the time-out.
  publisher.Stop();
  ASSERT_TRUE(WaitForState(1, 30s));
  ASSERT_TRUE(Publish(url));
  ASSERT_TRUE(WaitForState(2, 60s));
  EXPECT_TRUE(Logged(log, "read timed out"));
  EXPECT_FALSE(Logged(log, "RTMP_ERROR_STREAM_END"));
  EXPECT_EQ(log.Text().find("ZerinLiveReaderRun() start"), log.Text().rfind("ZerinLiveReaderRun() start"));
}

// The network drops under a playing camera stream: the read fails, the state
// goes back to 1 with the error, and the camera loop connects again.
TEST_F(TidewireReceiverE2E, ReconnectsAfterTheConnectionDrops) {
  LogCapture log("tw_e2e_drop");
  qortest::TcpProxy proxy(nginx.RtmpPort());
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live/cam";
  ASSERT_TRUE(PlayCamera(log, url));
  const int accepted = proxy.Accepted();
  proxy.DropAll();
  // The publisher keeps sending, so state 1 may last less than a poll: the
  // log and the proxy's second connection show the reconnection.
  ASSERT_TRUE(qortest::WaitUntil([&] { return Logged(log, "connection lost"); }, 20s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return proxy.Accepted() > accepted; }, 60s));
  ASSERT_TRUE(WaitForState(2, 60s));
  EXPECT_FALSE(Logged(log, "RTMP_ERROR_STREAM_END"));
}

// A publisher that stalls with its connection open: after the 5 s socket
// time-out the read fails and the loop connects again, until frames come.
TEST_F(TidewireReceiverE2E, ReconnectsAfterAStalledPublisher) {
  LogCapture log("tw_e2e_stall");
  ASSERT_TRUE(PlayCamera(log, nginx.RtmpUrl("cam")));
  publisher.Hold(true);
  ASSERT_TRUE(WaitForState(1, 30s));
  EXPECT_TRUE(qortest::WaitUntil([&] { return Logged(log, "read timed out"); }, 10s));
  publisher.Hold(false);
  ASSERT_TRUE(WaitForState(2, 60s));
  EXPECT_FALSE(Logged(log, "RTMP_ERROR_STREAM_END"));
}

// Teardown while the camera read waits on a stalled stream: the socket is
// shut down and the release does not wait for the 5 s read time-out; the
// render thread (which waits for the plug-in's lock meanwhile) goes on.
TEST_F(TidewireReceiverE2E, TeardownDoesNotWaitForTheReadTimeout) {
  LogCapture log("tw_e2e_teardown");
  ASSERT_TRUE(PlayCamera(log, nginx.RtmpUrl("cam")));
  publisher.Hold(true);
  std::this_thread::sleep_for(300ms);  // let the read block on the silent socket
  Release();
  ASSERT_TRUE(qortest::WaitUntil([&] { return Logged(log, "DecodeUtil release end"); }, 20s));
  const long long teardownMs = twtest::LogMsBetween(log.Text(), "Release() start", "DecodeUtil release end");
  EXPECT_GE(teardownMs, 0);
  EXPECT_LT(teardownMs, 2500) << "the teardown waited for the socket time-out";
  const int64_t events = host.RenderEvents();
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.RenderEvents() > events + 3; }, 10s));
  publisher.Hold(false);
}

// The camera road plays from the key frame by which the FFmpeg reader told
// the camera's stream apart: its camera reader connected beside the FFmpeg
// reader's open and kept what came. An ordering proof: the publisher holds
// (sends nothing more, connection open) shortly after the road is decided,
// long before its next key frame, and pictures still come; a camera reader
// that connected only then would wait for a key frame that never comes.
TEST_F(TidewireReceiverE2E, CameraRoadPlaysFromTheKeyFrameThatDecidedIt) {
  LogCapture log("tw_e2e_peek");
  streams = twtest::SubStreams(4, 320, 192, 120, 60);  // a key frame every 2 s
  ASSERT_EQ(streams.size(), 4u);
  const std::string url = nginx.RtmpUrl("cam");
  ASSERT_TRUE(Publish(url));
  ASSERT_EQ(Init(url), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return Logged(log, "ZerinLive 8K stream"); }, 60s, 2ms));
  // A few frames more, for the decoders' frame threads to give out the key
  // frame; the next key frame is 60 frames on.
  const int atDecision = publisher.FramesSent();
  ASSERT_TRUE(qortest::WaitUntil([&] { return publisher.FramesSent() >= atDecision + 8; }, 10s, 1ms));
  publisher.Hold(true);
  auto shown = [&] {
    return host.Script([&] {
      int queue = 0, frames = 0, samples = 0;
      host.Exports().GetDebugInfo(&queue, &frames, &samples);
      return frames;
    });
  };
  EXPECT_TRUE(qortest::WaitUntil([&] { return shown() > 0; }, 30s)) << "no picture while the publisher holds";
  EXPECT_TRUE(Logged(log, "early connection goes on"));
  publisher.Hold(false);
}

// The FFmpeg road (an ordinary H.264 and AAC stream from an ffmpeg
// publisher through nginx): an outage shows in the state and the input rate
// while the reader waits, and the road recovers from it as the camera road
// does, on its connection or by connecting again.
class TidewireFFmpegRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
    clip = qortest::MediaFixture(
        "tw_road_clip.flv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    EngineHostOptions options;
    options.pluginPath = twtest::PluginPath();
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
  }
  void TearDown() override {
    host.Script([&] {
      host.Exports().Release();
      return 0;
    });
    qortest::WaitUntil([&] { return host.Exports().GetCurrentVideoCodeId() == 0; }, 20s);
    host.Stop();
    publisher.Stop();
  }
  // The clip over and over until the test stops the publisher.
  bool Publish() {
    return publisher.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c",
                            "copy", "-f", "flv", nginx.RtmpUrl("plain")},
                           root.Path() + "/publisher.log");
  }
  std::pair<int, int> State() { return twtest::StateOf(host); }
  bool WaitForState(int state, std::chrono::milliseconds bound) {
    return qortest::WaitUntil([&] { return State().first == state; }, bound, 20ms);
  }
  int Shown() {
    return host.Script([&] {
      int queue = 0, shown = 0, samples = 0;
      host.Exports().GetDebugInfo(&queue, &shown, &samples);
      return shown;
    });
  }

  qortest::TempDir root{"twroad"};
  qortest::NginxServer nginx;
  std::string clip;
  EngineHost host;
  qortest::Child publisher;
};

// The publisher goes away and nginx keeps the connection: within the
// reader's own time-out nothing arrives, and the host sees state 1 and an
// input rate of 0, not a stream that seems to flow; when the publisher is
// back, its frames are shown on the same connection.
TEST_F(TidewireFFmpegRoadE2E, OutageShowsInTheStateAndPlayResumes) {
  LogCapture log("tw_road_outage");
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(qortest::WaitForStream(nginx.RtmpUrl("plain"), 60000));
  ASSERT_EQ(twtest::InitWithRecorder(host, nginx.RtmpUrl("plain")), 0);
  ASSERT_TRUE(WaitForState(2, 60s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.Exports().GetCurrentStreamBitrate() > 0 && Shown() > 10; }, 60s));

  publisher.Stop();
  // Well within the reader's 15 s time-out, after which an old receiver
  // would have ended the stream.
  EXPECT_TRUE(WaitForState(1, 10s)) << "state " << State().first;
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.Exports().GetCurrentStreamBitrate() == 0; }, 10s))
      << host.Exports().GetCurrentStreamBitrate();

  ASSERT_TRUE(Publish());
  ASSERT_TRUE(WaitForState(2, 60s));
  const int shown = Shown();
  EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > shown + 25; }, 60s));
  EXPECT_FALSE(log.Text().find("RTMP_ERROR_STREAM_END") != std::string::npos);
}

// The connection drops under a playing stream: FFmpeg sees the end of its
// input, and on a live stream that is an interruption, not the end: state 1
// with the error, a new connection, and play goes on.
TEST_F(TidewireFFmpegRoadE2E, ReconnectsAfterTheConnectionDrops) {
  LogCapture log("tw_road_drop");
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(qortest::WaitForStream(nginx.RtmpUrl("plain"), 60000));
  qortest::TcpProxy proxy(nginx.RtmpPort());
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live/plain";
  ASSERT_EQ(twtest::InitWithRecorder(host, url), 0);
  ASSERT_TRUE(WaitForState(2, 60s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Shown() > 10; }, 60s));
  const int accepted = proxy.Accepted();
  proxy.DropAll();
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("connecting again") != std::string::npos; }, 20s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return proxy.Accepted() > accepted; }, 60s));
  ASSERT_TRUE(WaitForState(2, 60s));
  const int shown = Shown();
  EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > shown + 25; }, 60s));
  EXPECT_EQ(log.Text().find("RTMP_ERROR_STREAM_END"), std::string::npos);
}

// A file over HTTP is read no further ahead of its single decoder than 100
// queued packets. The nginx server and the receiver of each case.
class TidewireReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string clip = qortest::MediaFixture(
        "tw_readahead_320x240.flv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "10", "-pix_fmt",
                                     "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30"});
    ASSERT_TRUE(qortest::WriteFile(m_root / "clip.flv", qortest::ReadFile(clip)));
    ASSERT_TRUE(m_nginx.Start(m_root.Path())) << m_nginx.ErrorLog();
    m_receiver = std::make_unique<DecodeUtil>(m_nginx.HttpUrl("clip.flv"), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
  }
  void TearDown() override { m_receiver.reset(); }

  int Queued() {
    DecodeVideoBase* decoder = m_receiver->mDecodeVideoBase.at(0);
    return decoder ? decoder->getQueueSize() : -1;
  }

  // The teardown returns at once, whatever the read thread waits for.
  void ExpectPromptTeardown() {
    const auto released = std::chrono::steady_clock::now();
    m_receiver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
  }

  qortest::TempDir m_root{"twreadahead"};
  qortest::NginxServer m_nginx;
  std::unique_ptr<DecodeUtil> m_receiver;
};

// With the decode thread held (no render event has made its textures)
// reading stops at 101 and goes on as soon as the decoder takes packets.
TEST_F(TidewireReadAhead, HttpFileWaitsForItsDecoder) {
  ASSERT_TRUE(qortest::WaitUntil([&] { return Queued() == 101; }, 60s));
  DecodeVideoBase* decoder = m_receiver->mDecodeVideoBase.at(0);
  EXPECT_EQ(m_receiver->mProtocol, kProtocolHttp);
  EXPECT_EQ(m_receiver->mDecodeVideoBase.size(), 1);

  // The decoder gets textures and takes packets until its slots are full (no
  // render event frees one): once it has decoded a frame it has taken
  // packets, and the queue is back at 101 only because reading went on.
  decoder->setTextureIds(1, 2, 3);
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder->newestDecodedPts() >= 0; }, 60s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Queued() == 101; }, 60s));
  EXPECT_EQ(m_receiver->mState.load(), kStateReceiving);
  ExpectPromptTeardown();
}

// The read thread waits for room while the decode thread takes nothing: the
// teardown wakes it out of that wait.
TEST_F(TidewireReadAhead, TeardownEndsTheWaitForRoom) {
  ASSERT_TRUE(qortest::WaitUntil([&] { return Queued() == 101; }, 60s));
  ExpectPromptTeardown();
}

}  // namespace
