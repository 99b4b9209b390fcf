// The live demux loop with the real reader against nginx's RTMP application,
// the test standing in for the decode threads: the drop rules under a
// publisher faster than real time, reconnection when the publisher goes and
// comes back (same or other picture size).
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <future>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "log_capture.h"
#include "loop_fixture.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using demuxtest::LoopRig;
using qortest::WaitUntil;
using std::chrono::milliseconds;

std::mutex g_codesLock;
std::vector<int> g_codes;
void RecordState(void*, int, int, int code) {
  std::lock_guard<std::mutex> lock(g_codesLock);
  g_codes.push_back(code);
}

class LiveRig : public LoopRig<CQorLivePlayer> {
 public:
  void ReportStates() { m_callbacks.stateCallback = RecordState; }
  using CQorLivePlayer::m_reconnectFirstPauseUs;
};

int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Reconnection attempts: "retry connect server" lines, without the
// "retry connect server failed" that follows an attempt the stop cut short.
int CountReconnections(const std::vector<std::string>& lines) {
  const std::string attempt = "retry connect server";
  int n = 0;
  for (const auto& line : lines)
    n += line.size() >= attempt.size() && line.compare(line.size() - attempt.size(), attempt.size(), attempt) == 0;
  return n;
}

// Milliseconds of the day of a raw log line "[YYYY-MM-DD HH:MM:SS.mmm]...".
int64_t LineMs(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

class DemuxLive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_nginx.Start(m_root.Path())) << m_nginx.ErrorLog(); }

  // Publishes `clip` to `stream` at `rate` times real time.
  bool Publish(demuxtest::Ffmpeg& publisher, const std::string& clip, const std::string& stream,
               const std::string& rate = "1") {
    return publisher.Start({"-readrate", rate, "-i", clip, "-c", "copy", "-f", "flv", m_nginx.RtmpUrl(stream)},
                           m_root / ("publish_" + stream + ".log"));
  }

  // Opens the rig while the publisher starts (the open waits for its data).
  bool OpenWith(LiveRig& rig, demuxtest::Ffmpeg& publisher, const std::string& clip, const std::string& stream,
                const std::string& rate = "1") {
    // The open waits for the publisher's first data, up to its time-out.
    auto opened = std::async(std::launch::async, [&] { return rig.Open(m_nginx.RtmpUrl(stream), 60); });
    if (!Publish(publisher, clip, stream, rate)) return false;
    return opened.get() == 0;
  }

  qortest::TempDir m_root{"demux_live"};
  qortest::NginxServer m_nginx;
};

// Audio that nobody plays: whenever the queue spans more than the maximum
// delay, (span - 3/4 of it) / 20 ms packets go, leaving about 3/4 of it.
// Video that is decoded slower than it comes is cut back to a key frame.
TEST_F(DemuxLive, FasterPublisherTriggersTheMaximumDelayRules) {
  qortest_log::LogCapture log("demux_live_drop");
  std::string clip = demuxtest::ClipLive(160, 90);
  LiveRig rig;
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(OpenWith(rig, publisher, clip, "fast", "4"));
  rig.SetLiveMaxDelay(1000);
  // A slow decoder, whatever the machine's speed: one video packet taken for
  // every four that arrive (the publisher runs four times faster than real
  // time). The hook runs on the loop's thread between passes.
  std::mutex lock;
  size_t previous = 0;
  int arrived = 0;
  int64_t worstVideoSpan = 0;
  int64_t worstAudioSpan = 0;
  rig.reader->beforeRead = [&] {
    size_t queued = rig.VideoQueued();
    std::lock_guard<std::mutex> guard(lock);
    if (queued > previous) arrived += static_cast<int>(queued - previous);
    if (arrived >= 4) {
      rig.TakeVideo(1);
      arrived -= 4;
    }
    previous = rig.VideoQueued();
    auto video = rig.VideoSpan();
    auto audio = rig.AudioSpan();
    worstVideoSpan = std::max(worstVideoSpan, video.second - video.first);
    worstAudioSpan = std::max(worstAudioSpan, audio.second - audio.first);
  };
  rig.Run();
  // Sixteen seconds of the stream (400 reads are about six seconds).
  ASSERT_TRUE(rig.WaitReads(1100));
  EXPECT_NE(rig.Finish(), -1000);

  std::vector<std::string> lines = log.Messages();
  int audioDrops = 0;
  for (const auto& line : lines) {
    long long span = 0, maxDelay = 0;
    int n = 0, size = 0;
    size_t at = line.find("audio delay ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(std::sscanf(line.c_str() + at,
                          "audio delay %lld, longer than max audio delay %lld, drop some audio packets: %d [queueSize=%d]",
                          &span, &maxDelay, &n, &size),
              4)
        << line;
    EXPECT_EQ(maxDelay, 1000000);
    EXPECT_GT(span, maxDelay);
    ++audioDrops;
  }
  EXPECT_GE(audioDrops, 3);
  // 3/4 of the delay plus what arrives before the next drop, never far beyond.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_LE(worstAudioSpan, 1000000 + 50000);
  EXPECT_GE(CountLines(lines, "video decode too slow, we must drop some video frame until key frame"), 1);
  // Cut back to a key frame: a queue whose head is a key frame loses nothing,
  // so the span passes the delay while the decoder takes that head's GOP (25
  // packets, while 100, four seconds, arrive); without the rule it would
  // reach 12 s (three quarters of the sixteen read).
  EXPECT_LE(worstVideoSpan, 1000000 + 4 * 1000000 + 1000000);
}

// Lagging audio within the maximum delay: after 500 packets in a row that
// span more than 100 ms, 100 ms / 20 ms = 5 packets go.
TEST_F(DemuxLive, LastingLagDropsAStep) {
  qortest_log::LogCapture log("demux_live_step");
  std::string clip = demuxtest::ClipLive(160, 90);
  LiveRig rig;
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(OpenWith(rig, publisher, clip, "step", "8"));
  rig.SetLiveMaxDelay(40000);
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log.Messages(), "drop audio packet for reduce delay") > 0; },
                        milliseconds(24000)));
  EXPECT_NE(rig.Finish(), -1000);
  for (const auto& line : log.Messages()) {
    size_t at = line.find("drop audio packet for reduce delay");
    if (at == std::string::npos) continue;
    int size = 0, n = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "drop audio packet for reduce delay: size = %d, drop=%d", &size, &n), 2);
    EXPECT_EQ(n, 5);
    EXPECT_GT(size, 450);
  }
  EXPECT_EQ(CountLines(log.Messages(), "longer than max audio delay"), 0);
}

// The publisher goes and comes back within a few seconds with timestamps
// that start again at 0. nginx keeps the player's session: the new
// publisher's packets come either on it (then the audio going backwards
// against the audio clock makes the loop reconnect, after a pause, and the
// restarted timeline is accepted) or, with timestamps nginx carries on, as a
// plain continuation. Either way the stream goes on and nothing of an input's
// end is left pending.
TEST_F(DemuxLive, PublisherRestartIsFollowed) {
  qortest_log::LogCapture log("demux_live_restart");
  std::string clip = demuxtest::ClipLive(160, 90);
  LiveRig rig;
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(OpenWith(rig, publisher, clip, "restart"));
  rig.Run();
  // Consume like the decode threads; the audio clock follows what is played.
  size_t consumed = 0;
  auto consume = [&] {
    consumed += rig.VideoQueued();
    rig.TakeVideo(1000);
    rig.TakeAudio(1000, true);
  };
  ASSERT_TRUE(WaitUntil([&] {
    consume();
    return rig.m_clock.AudioPts() > 2000000;
  }, milliseconds(30000)));
  publisher.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  consume();
  demuxtest::Ffmpeg again;
  ASSERT_TRUE(Publish(again, clip, "restart"));
  consumed = 0;
  // Two seconds of pictures from the new publisher.
  ASSERT_TRUE(WaitUntil([&] {
    consume();
    return consumed >= 50;
  }, milliseconds(45000))) << consumed << " packets after the restart";
  EXPECT_FALSE(rig.m_playback.HasInputEnded());
  EXPECT_EQ(rig.m_clock.LastVideoPts(), -1);
  EXPECT_EQ(rig.WaitResult(0), -1000) << "the loop is still reading";
  std::vector<std::string> lines = log.Messages();
  int backwards = CountLines(lines, "timestamp error");
  EXPECT_LE(backwards, 1) << "the restarted timeline is accepted after one reconnection";
  EXPECT_EQ(CountReconnections(lines), backwards);
  EXPECT_EQ(CountLines(lines, "retry connect server failed"), 0);
  if (backwards == 1) {
    // The reconnection waits about half a second after the input broke.
    int64_t ended = -1, reopened = -1;
    std::istringstream in(log.Text());
    std::string line;
    while (std::getline(in, line)) {
      if (ended < 0 && line.find("timestamp error") != std::string::npos) ended = LineMs(line);
      if (ended >= 0 && reopened < 0 && line.find("open input url") != std::string::npos) reopened = LineMs(line);
    }
    ASSERT_GE(ended, 0);
    ASSERT_GE(reopened, 0);
    EXPECT_GE(reopened - ended, 480);
  }
  EXPECT_NE(rig.Finish(), -1000);
}

// A live stream served over HTTP that ends each time (FLV of unknown length,
// served again on each request): the file of a live policy.
class DemuxLiveServed : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = qortest::FreePort();
    ASSERT_TRUE(demuxtest::StartHttpServer(m_server, m_port, 120, {"sequence", demuxtest::ClipFlvLive(false)},
                                           m_dir / "server.log"));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/live.flv"; }

  qortest::TempDir m_dir{"demux_live_served"};
  qortest::Child m_server;
  int m_port = 0;
};

// An input that ends is reopened after a pause of about half a second, and
// the end leaves nothing pending.
TEST_F(DemuxLiveServed, EndOfInputIsReopenedAfterAPause) {
  qortest_log::LogCapture log("demux_live_reopen");
  LiveRig rig;
  ASSERT_EQ(rig.Open(Url()), 0);
  rig.Run();
  ASSERT_TRUE(
      WaitUntil([&] { return CountReconnections(log.Messages()) >= 3; }, milliseconds(30000)));
  EXPECT_FALSE(rig.m_playback.HasInputEnded());
  EXPECT_EQ(rig.m_clock.LastVideoPts(), -1);
  EXPECT_NE(rig.Finish(), -1000);
  std::vector<int64_t> ends, opens;
  std::istringstream in(log.Text());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("has arrived the end of the file or server has stopped") != std::string::npos)
      ends.push_back(LineMs(line));
    if (line.find("CQorLivePlayer::Demux() start") != std::string::npos) opens.push_back(LineMs(line));
  }
  // opens[0] is the first read loop; each end is followed by a reopen.
  ASSERT_GE(ends.size(), 2u);
  ASSERT_GE(opens.size(), 3u);
  for (size_t i = 0; i + 1 < opens.size() && i < ends.size(); ++i)
    EXPECT_GE(opens[i + 1] - ends[i], 480) << "reconnection " << i + 1;
}

// The publisher comes back with another picture size: the loop gives up,
// with the reader's display-size code when the new picture arrives on the
// same session, or with -9 when a reconnection finds the new size.
TEST_F(DemuxLive, RestartAtAnotherSizeEnds) {
  qortest_log::LogCapture log("demux_live_resize");
  LiveRig rig;
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(OpenWith(rig, publisher, demuxtest::ClipLive(160, 90), "resize"));
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 10; }, milliseconds(30000)));
  publisher.Stop();
  demuxtest::Ffmpeg other;
  ASSERT_TRUE(Publish(other, demuxtest::ClipLive(192, 108), "resize"));
  int r = rig.WaitResult(60);
  ASSERT_TRUE(r == -18 || r == -9) << r;
  if (r == -9) {
    EXPECT_TRUE(rig.m_playback.HasInputEnded());
    EXPECT_GE(CountLines(log.Messages(), "server has stopped, we need stop playing"), 1);
  }
  EXPECT_NE(rig.Finish(), -1000);
}

// An input that keeps ending: every end is a reconnection, and from the
// fourth one on, each reports -16 while the reconnections go on.
TEST_F(DemuxLiveServed, FromTheFourthQuickReconnectionOnEachReportsThePoorNetwork) {
  qortest_log::LogCapture log("demux_live_network");
  LiveRig rig;
  rig.ReportStates();
  rig.m_reconnectFirstPauseUs = 20000;
  ASSERT_EQ(rig.Open(Url()), 0);
  rig.Run();
  ASSERT_TRUE(
      WaitUntil([&] { return CountReconnections(log.Messages()) >= 6; }, milliseconds(30000)));
  EXPECT_NE(rig.Finish(), -1000);
  int reconnections = CountReconnections(log.Messages());
  int poorNetwork = CountLines(log.Messages(), "network is not good enough");
  EXPECT_EQ(poorNetwork, reconnections - 3);
  int reports = 0;
  {
    std::lock_guard<std::mutex> lock(g_codesLock);
    for (int code : g_codes) {
      EXPECT_EQ(code, QOR_ERR_NETWORK);
      reports += code == QOR_ERR_NETWORK;
    }
  }
  // Each is reported, but a stopped player reports nothing: the last one may
  // have met the stop.
  EXPECT_LE(reports, poorNetwork);
  EXPECT_GE(reports, poorNetwork - 1);
}


// A video drop while the decode thread works on the head packet, with no
// key frame behind it (key frames every 2 s, maximum delay 200 ms): the head
// stays and everything behind it goes. The packets read next refer to what
// was dropped, so once the head is decoded the next packet the decoder gets
// must be a key frame. The test plays the decoder: it holds the head
// (m_decoding) until a drop has left it alone, then finishes it, and looks
// at the first packet queued after it.
TEST_F(DemuxLive, DropThatLeavesOnlyTheDecodedHeadRestartsAtAKeyFrame) {
  qortest_log::LogCapture log("demux_live_lone_head");
  LiveRig rig;
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(OpenWith(rig, publisher, demuxtest::ClipLive(160, 90, 50), "longgop", "4"));
  rig.SetLiveMaxDelay(200);
  rig.m_seek.SetDecoding(true);
  std::atomic<bool> headDone{false};  // the lone head has been decoded and removed
  size_t previous = 0;
  std::mutex lock;
  std::vector<bool> nextIsKey;  // for each lone head: whether the packet after it was a key frame
  // Runs on the loop's thread before each read: the queues are as the last
  // pass left them, and nothing else touches them.
  rig.reader->beforeRead = [&] {
    QorPacketQueue::Locked packets = rig.VideoPackets().Lock();
    if (!headDone && packets.Size() == 1 && previous > 1) {
      // A drop has left the head alone: the decoder finishes it.
      DeletePacket(packets.PopHead());
      rig.m_seek.SetDecoding(false);
      headDone = true;
    } else if (headDone && !packets.Empty()) {
      // The decoder takes the next packet.
      std::lock_guard<std::mutex> guard(lock);
      nextIsKey.push_back(packets.Head()->keyFrame == 1);
      rig.m_seek.SetDecoding(true);
      headDone = false;
    }
    previous = packets.Size();
  };
  rig.Run();
  EXPECT_TRUE(qortest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return nextIsKey.size() >= 3;
      },
      std::chrono::seconds(40)))
      << "the drop did not leave the head alone three times";
  EXPECT_NE(rig.Finish(), -1000);
  for (size_t i = 0; i < nextIsKey.size(); ++i)
    EXPECT_TRUE(nextIsKey[i]) << "after lone head " << i << " the decoder got a packet that is not a key frame";
}

}  // namespace
