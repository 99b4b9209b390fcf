// Files and progressive HTTP files played through the handle exports: where
// seeks land (the frames ffprobe lists), the end of play, late video, and
// HTTP servers with and without byte ranges, and with the index at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "demux_harness.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using demuxtest::Host;

std::string FileUrl(const std::string& path) { return "file://" + path; }

// Plays, pauses, then seeks: returns the index of the frame that completes
// the seek (the first one shown after the seek while paused), or -1.
long PausedSeek(Host& host, int ms) {
  if (!host.WaitFrames(3, 60000)) return -1;
  MediaPlayer_Pause(host.Player());
  // A picture whose callback was under way when Pause came is shown first.
  if (!host.WaitQuiet(400, 60000)) return -1;
  size_t before = host.FrameCount();
  MediaPlayer_Seek(host.Player(), ms);
  if (!host.WaitFrames(before + 1, 60000)) return -1;
  return static_cast<long>(before);
}

// Resumes the paused player: true when it showed nothing after the frame at
// `index` until then (the next frame comes after the resume).
bool NothingMoreWhilePaused(Host& host, size_t index) {
  int64_t resumedAt = demuxtest::MonotonicUs();
  MediaPlayer_Resume(host.Player());
  if (!host.WaitFrames(index + 2, 60000)) return false;
  return host.FramesFrom(index + 1).front().wallUs >= resumedAt;
}

struct SeekCase {
  const char* name;
  int ms;
  int64_t displayUs;  // the frame shown is the first listed at or after it
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class DemuxPlayFileSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(DemuxPlayFileSeek, LandsOnTheListedFrame) {
  const SeekCase& c = GetParam();
  std::string clip = demuxtest::Clip60s();
  static const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  ASSERT_FALSE(frames.empty());
  Host host;
  ASSERT_TRUE(host.Create(FileUrl(clip)));
  long index = PausedSeek(host, c.ms);
  ASSERT_GE(index, 0) << "no frame after the seek";
  int64_t shown = host.Frames()[index].pts;
  int64_t expected = demuxtest::FirstAtOrAfter(frames, c.displayUs);
  if (c.displayUs > frames.back() - 100000 && std::llabs(shown - expected) > 1000) {
    // Near the end the decoder may drain before the render thread reaches
    // the target; it then completes the seek with the frame it holds, the
    // one listed just before.
    expected = demuxtest::LastAtOrBefore(frames, expected - 1);
  }
  EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(expected), 1000.0);
  if (c.ms < 59000) EXPECT_TRUE(NothingMoreWhilePaused(host, index)) << "paused, yet more than that frame shown";
  EXPECT_TRUE(host.Stop());
}

INSTANTIATE_TEST_SUITE_P(Targets, DemuxPlayFileSeek,
                         ::testing::Values(SeekCase{"start", 0, 0}, SeekCase{"middle", 10000, 10000000},
                                           SeekCase{"last_second", 59000, 59000000},
                                           SeekCase{"last_frame", 59980, 59946000},
                                           // beyond the input: the last frame
                                           SeekCase{"beyond_end", 70000, 60000000}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// The end of play: one code 101, the last-pts callback with the last frame.
TEST(DemuxPlayFile, EndOfPlayIsReportedOnce) {
  std::string clip = demuxtest::ClipShort();
  const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  Host host;
  ASSERT_TRUE(host.Create(FileUrl(clip)));
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60000));
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PAUSED);
  // Once stopped, the player reports nothing more: what it reported is all.
  EXPECT_TRUE(host.Stop());
  EXPECT_EQ(host.CodeCount(QOR_CODE_PLAY_FINISHED), 1);
  std::vector<int> lastPts = host.LastPts();
  ASSERT_FALSE(lastPts.empty());
  for (int pts : lastPts) EXPECT_NEAR(pts, static_cast<double>(frames.back()), 1000.0);
  for (const auto& event : host.StateEvents()) EXPECT_GE(event.second, 0) << "error code " << event.second;
  // A picture more than 100 ms behind the sound with a newer one waiting is
  // dropped, which a loaded machine makes happen now and then; the last one
  // is always shown (its pts is checked above).
  EXPECT_GE(host.FrameCount(), frames.size() * 3 / 4);
}

struct LateCase {
  const char* name;
  std::string (*clip)();
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class DemuxPlayLateVideo : public ::testing::TestWithParam<LateCase> {};

// Video that starts 6 s into the file plays.
TEST_P(DemuxPlayLateVideo, Plays) {
  std::string clip = GetParam().clip();
  Host host;
  ASSERT_TRUE(host.Create(FileUrl(clip)));
  ASSERT_TRUE(host.WaitFrames(15, 60000)) << "no pictures";
  EXPECT_GE(host.Frames().front().pts, 5900000);
  EXPECT_TRUE(host.Stop());
}

INSTANTIATE_TEST_SUITE_P(Clips, DemuxPlayLateVideo,
                         ::testing::Values(LateCase{"after_audio", demuxtest::ClipLateVideo},
                                           LateCase{"video_only", demuxtest::ClipLateVideoOnly}),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

class DemuxPlayHttp : public ::testing::Test {
 protected:
  qortest::TempDir m_root{"demux_http"};
};

// nginx answers byte ranges: a progressive file plays and seeks like a local
// one; the download position follows the packets read.
TEST_F(DemuxPlayHttp, RangesServerPlaysAndSeeks) {
  std::string clip = demuxtest::Clip60s();
  const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  ASSERT_TRUE(qortest::WriteFile(m_root / "clip.mp4", qortest::ReadFile(clip)));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(m_root.Path())) << nginx.ErrorLog();
  Host host;
  ASSERT_TRUE(host.Create(nginx.HttpUrl("clip.mp4")));
  long index = PausedSeek(host, 10000);
  ASSERT_GE(index, 0) << "no frame after the seek";
  EXPECT_NEAR(static_cast<double>(host.Frames()[index].pts),
              static_cast<double>(demuxtest::FirstAtOrAfter(frames, 10000000)), 1000.0);
  // Paused at the target: read from the key frame at the target on, while
  // nothing was shown (no clock): at most 151 packets queued, beyond the few
  // the decode thread has taken (its decoder's pipeline and the pool's three
  // frames); 170 frames at 30 fps.
  int download = 0;
  MediaPlayer_GetCurrentDownloadPosition(host.Player(), &download);
  EXPECT_GE(download, 10000000);
  EXPECT_LE(download, 10000000 + 170 * 1000000 / 30);
  EXPECT_TRUE(host.Stop());
}

// The index after the media data: opening needs a range request to the end.
TEST_F(DemuxPlayHttp, IndexAtTheEndPlays) {
  std::string clip = demuxtest::ClipMoovAtEnd();
  ASSERT_TRUE(qortest::WriteFile(m_root / "late_index.mp4", qortest::ReadFile(clip)));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(m_root.Path())) << nginx.ErrorLog();
  Host host;
  ASSERT_TRUE(host.Create(nginx.HttpUrl("late_index.mp4")));
  EXPECT_TRUE(host.WaitFrames(30, 60000));
  EXPECT_TRUE(host.Stop());
}

// Python's simple server ignores byte ranges: the file plays, a seek either
// lands (FFmpeg reads forward) or fails without harm, playback goes on, and
// the player stops promptly.
TEST_F(DemuxPlayHttp, NoRangesServerSeekFailsCleanly) {
  qortest_log::LogCapture log("demux_noranges");
  std::string clip = demuxtest::Clip60s();
  ASSERT_TRUE(qortest::WriteFile(m_root / "clip.mp4", qortest::ReadFile(clip)));
  int port = qortest::FreePort();
  qortest::Child server;
  ASSERT_TRUE(server.Start({"timeout", "90", "/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                            "127.0.0.1", "--directory", m_root.Path()},
                           m_root / "server.log"));
  ASSERT_TRUE(qortest::WaitForPort(port, 60000));
  Host host;
  ASSERT_TRUE(host.Create("http://127.0.0.1:" + std::to_string(port) + "/clip.mp4"));
  ASSERT_TRUE(host.WaitFrames(10, 60000));
  MediaPlayer_Seek(host.Player(), 30000);
  size_t before = host.FrameCount();
  EXPECT_TRUE(host.WaitFrames(before + 30, 60000)) << "playback stopped after the seek";
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PLAYING);
  EXPECT_TRUE(host.Stop(10));
  std::string text = log.Text();
  int failures = 0;
  for (size_t at = text.find("seek to "); at != std::string::npos; at = text.find("seek to ", at + 1)) {
    failures += text.compare(at, 20, "seek to 30000000 fai") == 0;
  }
  EXPECT_LE(failures, 6) << "retries are bounded";
  server.Stop();
}


// Reads that keep failing at the same place: a file whose index is at the
// end, served without byte ranges (the reader cannot go back to the media
// data), and a server that stops sending halfway through a file. The loop
// waits longer after each failure, the host hears of the failure once (and
// again when the player ends with it), and once no packet has come for the
// reader's time-out the input ends with the failure's code.
struct FailingReadCase {
  const char* name;
  bool stall;  // else: index at the end on a server without ranges
};

void PrintTo(const FailingReadCase& c, std::ostream* os) { *os << c.name; }

class DemuxPlayFailingRead : public ::testing::TestWithParam<FailingReadCase> {
 protected:
  qortest::TempDir m_root{"demux_failing_read"};
};

TEST_P(DemuxPlayFailingRead, BacksOffReportsOnceAndEnds) {
  const FailingReadCase& c = GetParam();
  qortest_log::LogCapture log(std::string("demux_failing_") + c.name);
  std::string clip = c.stall ? demuxtest::ClipShort() : demuxtest::ClipMoovAtEnd();
  ASSERT_TRUE(qortest::WriteFile(m_root / "clip.mp4", qortest::ReadFile(clip)));
  int port = qortest::FreePort();
  qortest::Child server;
  if (c.stall) {
    long long half = qortest::FileSize(clip) / 2;
    ASSERT_TRUE(demuxtest::StartHttpServer(server, port, 120, {"stall", m_root / "clip.mp4", std::to_string(half)},
                                           m_root / "server.log"));
  } else {
    ASSERT_TRUE(server.Start({"timeout", "120", "/usr/bin/python3", "-m", "http.server", std::to_string(port),
                              "--bind", "127.0.0.1", "--directory", m_root.Path()},
                             m_root / "server.log"));
    ASSERT_TRUE(qortest::WaitForPort(port, 60000));
  }
  Host host;
  ASSERT_TRUE(host.Create("http://127.0.0.1:" + std::to_string(port) + "/clip.mp4"));
  // The player ends by itself: a negative code, then back to ready.
  int code = 0;
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        for (const auto& event : host.StateEvents())
          if (event.second < 0) code = event.second;
        return code < 0 && host.State() == QOR_RECEIVE_STATE_READY;
      },
      std::chrono::seconds(90)))
      << "the player did not end the failing input";
  EXPECT_LE(host.CodeCount(code), 2) << "code " << code << " reported on every failed read";
  std::vector<std::string> lines = log.Messages();
  int failures = 0;
  for (const auto& line : lines) failures += line.find("read packet failed") != std::string::npos;
  // Waits of 10 ms doubling up to 1 s within a 10 s time-out: about 15.
  EXPECT_LE(failures, 40) << "failed reads are retried without a pause";
  EXPECT_TRUE(host.Stop());
}

INSTANTIATE_TEST_SUITE_P(Servers, DemuxPlayFailingRead,
                         ::testing::Values(FailingReadCase{"index_at_end_without_ranges", false},
                                           FailingReadCase{"stalls_halfway", true}),
                         [](const ::testing::TestParamInfo<FailingReadCase>& info) {
                           return std::string(info.param.name);
                         });

// A URL with a password and a query token, played from nginx over HTTP and
// RTMP: neither secret appears anywhere in the log.
TEST_F(DemuxPlayHttp, CredentialsNeverReachTheLog) {
  qortest_log::LogCapture log("demux_credentials");
  std::string clip = demuxtest::ClipShort();
  ASSERT_TRUE(qortest::WriteFile(m_root / "clip.mp4", qortest::ReadFile(clip)));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(m_root.Path())) << nginx.ErrorLog();
  demuxtest::Ffmpeg publisher;
  ASSERT_TRUE(publisher.Start({"-re", "-stream_loop", "-1", "-i", demuxtest::ClipLive(160, 90), "-c", "copy", "-f",
                               "flv", nginx.RtmpUrl("cam")},
                              m_root / "publish.log"));
  ASSERT_TRUE(demuxtest::WaitForStream(nginx.RtmpUrl("cam"), 60000));
  const std::string urls[] = {
      "http://qoruser:s3cr3tpw@127.0.0.1:" + std::to_string(nginx.HttpPort()) + "/clip.mp4?token=t0k3nv4l",
      "rtmp://qoruser:s3cr3tpw@127.0.0.1:" + std::to_string(nginx.RtmpPort()) + "/live/cam?token=t0k3nv4l"};
  for (const std::string& url : urls) {
    Host host;
    ASSERT_TRUE(host.Create(url)) << url;
    EXPECT_TRUE(host.WaitFrames(10, 60000)) << "no pictures from " << url;
    EXPECT_TRUE(host.Stop());
  }
  EXPECT_NE(log.Text().find("qoruser:***@"), std::string::npos) << "the URLs were logged, masked";
  std::istringstream text(log.Text());
  std::string line;
  while (std::getline(text, line)) {
    EXPECT_EQ(line.find("s3cr3tpw"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0k3nv4l"), std::string::npos) << line;
  }
}

// Audio that ends after 1 s of a 60 s file on an HTTP server: reading stays
// within the read-ahead limits of what is shown instead of downloading the
// rest of the file into memory once the audio queue has run empty.
TEST_F(DemuxPlayHttp, EarlyEndOfAudioDoesNotReadTheWholeFile) {
  std::string clip = demuxtest::ClipShortAudio();
  ASSERT_TRUE(qortest::WriteFile(m_root / "clip.mp4", qortest::ReadFile(clip)));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(m_root.Path())) << nginx.ErrorLog();
  Host host;
  ASSERT_TRUE(host.Create(nginx.HttpUrl("clip.mp4")));
  auto position = [&] {
    int ms = 0;
    MediaPlayer_GetCurrentPosition(host.Player(), &ms);
    return ms;
  };
  // Two seconds in: the audio has played out and its queue is empty.
  ASSERT_TRUE(qortest::WaitUntil([&] { return position() >= 2000; }, std::chrono::seconds(60)));
  for (int i = 0; i < 5; ++i) {
    int download = 0;
    MediaPlayer_GetCurrentDownloadPosition(host.Player(), &download);
    int shown = position();
    // At most 150 queued packets (5 s at 30 fps) plus the frames in the
    // decoder and the pool ahead of the picture shown.
    EXPECT_LE(download / 1000, shown + 5500) << "read ahead to " << download / 1000 << " ms at " << shown << " ms";
    ASSERT_TRUE(qortest::WaitUntil([&] { return position() >= shown + 200; }, std::chrono::seconds(30)));
  }
  EXPECT_TRUE(host.Stop());
}

// After the end of play and a pause longer than the reader's time-out, a
// seek to the start plays the input again. The seek of these containers
// reads the input, which the reader's time-out must not cut short.
struct ReplayCase {
  const char* name;
  const char* file;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class DemuxPlayReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(DemuxPlayReplay, SeekAfterAPauseLongerThanTheTimeOutPlaysAgain) {
  const ReplayCase& c = GetParam();
  std::string clip = qortest::MediaFixture(
      c.file, {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "32k"});
  ASSERT_FALSE(clip.empty());
  Host host;
  ASSERT_TRUE(host.Create(FileUrl(clip)));
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.CodeCount(QOR_CODE_PLAY_FINISHED) == 1; },
                                 std::chrono::seconds(30)));
  const int64_t first = host.Frames().front().pts;
  // The condition under test is the elapsed time itself: the reader's
  // time-out (at least 10 s) passes without a read.
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  size_t before = host.FrameCount();
  MediaPlayer_Seek(host.Player(), 0);
  // Paused at the end: exactly the frame that completes the seek is shown.
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.FrameCount() > before; }, std::chrono::seconds(30)))
      << "the seek did not read";
  EXPECT_EQ(host.FramesFrom(before).front().pts, first);
  MediaPlayer_Resume(host.Player());
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.CodeCount(QOR_CODE_PLAY_FINISHED) == 2; },
                                 std::chrono::seconds(30)))
      << "play did not reach the end again";
  EXPECT_TRUE(host.Stop());
}

INSTANTIATE_TEST_SUITE_P(Containers, DemuxPlayReplay,
                         ::testing::Values(ReplayCase{"ts", "demux_replay.ts"}, ReplayCase{"mkv", "demux_replay.mkv"},
                                           ReplayCase{"flv", "demux_replay.flv"}),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// A host frees what it gave the player as its user pointer once
// MediaPlayer_Stop has returned. Stopped before any picture, while the
// pictures and the sound come, and after the end of play: no callback is
// still running when Stop returns, none comes after it, and none is given a
// null user pointer. The host spends most of each frame's time inside its
// video callback, so that a stop mostly lands during one. The hosts stay
// allocated until every player has been deleted, so that a late callback is
// counted rather than undefined.
struct StopMoment {
  const char* name;
  size_t pictures;  // shown before the stop
  bool toTheEnd;    // stop after the end of play is reported
};

void PrintTo(const StopMoment& c, std::ostream* os) { *os << c.name; }

class DemuxPlayStop : public ::testing::TestWithParam<StopMoment> {};

TEST_P(DemuxPlayStop, NoCallbackOnceStopHasReturned) {
  const StopMoment& c = GetParam();
  qortest_log::LogCapture log(std::string("demux_stop_") + c.name);
  const std::string url = FileUrl(demuxtest::ClipShort());
  constexpr int kPlays = 4;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int play = 0; play < kPlays; ++play) {
    qortest::PlayerRecorder::Options slowHost;
    slowHost.pictureWork = std::chrono::milliseconds(25);
    hosts.push_back(std::make_unique<Host>(slowHost));
    Host& host = *hosts.back();
    ASSERT_TRUE(host.Create(url)) << play;
    if (c.pictures > 0) ASSERT_TRUE(host.WaitFrames(c.pictures, 60000)) << play;
    if (c.toTheEnd) ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60000)) << play;
    ASSERT_TRUE(host.Stop()) << play;
    EXPECT_EQ(host.CallsAfterStop(), 0) << "play " << play << ": a callback ran on after Stop returned";
  }
  // Once every player is deleted none of its threads is left to call.
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        const std::string text = log.Text();
        int deleted = 0;
        for (size_t at = text.find("~CQorBasePlayer()"); at != std::string::npos;
             at = text.find("~CQorBasePlayer()", at + 1))
          ++deleted;
        return deleted == kPlays;
      },
      std::chrono::seconds(60)));
  for (int play = 0; play < kPlays; ++play)
    EXPECT_EQ(hosts[play]->CallsAfterStop(), 0) << "play " << play << ": a callback came after Stop returned";
  EXPECT_EQ(qortest::PlayerRecorder::NullUserCalls(), 0) << "a callback was given a null user pointer";
}

INSTANTIATE_TEST_SUITE_P(Moments, DemuxPlayStop,
                         ::testing::Values(StopMoment{"BeforeAnyPicture", 0, false},
                                           StopMoment{"WhilePlaying", 10, false},
                                           StopMoment{"AfterTheEnd", 0, true}),
                         [](const ::testing::TestParamInfo<StopMoment>& info) { return std::string(info.param.name); });

}  // namespace
