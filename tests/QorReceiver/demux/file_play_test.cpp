// Files and progressive HTTP files played through the handle exports: where
// seeks land (the frames ffprobe lists), the end of play, late video, and
// HTTP servers with and without byte ranges, and with the index at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

namespace {

using demuxtest::Host;

std::string FileUrl(const std::string& path) { return "file://" + path; }

// Plays, pauses, then seeks: the one frame the paused player shows is the
// one that completes the seek. Returns its pts, or -1.
int64_t PausedSeek(Host& host, int ms) {
  if (!host.WaitFrames(3, 20000)) return -1;
  MediaPlayer_Pause(host.Player());
  if (!host.WaitQuiet(400, 5000)) return -1;
  size_t before = host.FrameCount();
  MediaPlayer_Seek(host.Player(), ms);
  if (!host.WaitFrames(before + 1, 15000)) return -1;
  return host.FramesFrom(before).front().pts;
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
  int64_t shown = PausedSeek(host, c.ms);
  ASSERT_GE(shown, 0) << "no frame after the seek";
  int64_t expected = demuxtest::FirstAtOrAfter(frames, c.displayUs);
  if (c.displayUs > frames.back() - 100000 && std::llabs(shown - expected) > 1000) {
    // Near the end the decoder may drain before the render thread reaches
    // the target; it then completes the seek with the frame it holds, the
    // one listed just before.
    expected = demuxtest::LastAtOrBefore(frames, expected - 1);
  }
  EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(expected), 1000.0);
  // Paused: exactly that frame.
  size_t count = host.FrameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(host.FrameCount(), count);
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
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(host.CodeCount(QOR_CODE_PLAY_FINISHED), 1);
  EXPECT_EQ(host.State(), QOR_RECEIVE_STATE_PAUSED);
  std::vector<int> lastPts = host.LastPts();
  ASSERT_FALSE(lastPts.empty());
  for (int pts : lastPts) EXPECT_NEAR(pts, static_cast<double>(frames.back()), 1000.0);
  for (const auto& event : host.StateEvents()) EXPECT_GE(event.second, 0) << "error code " << event.second;
  EXPECT_GE(host.FrameCount(), frames.size() - 2);
  EXPECT_TRUE(host.Stop());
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
  ASSERT_TRUE(host.WaitFrames(15, 20000)) << "no pictures";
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
  int64_t shown = PausedSeek(host, 10000);
  EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(demuxtest::FirstAtOrAfter(frames, 10000000)), 1000.0);
  int download = 0;
  MediaPlayer_GetCurrentDownloadPosition(host.Player(), &download);
  EXPECT_GE(download, 10000000);
  EXPECT_LT(download, 15000000);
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
  EXPECT_TRUE(host.WaitFrames(30, 20000));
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
  ASSERT_TRUE(qortest::WaitForPort(port, 10000));
  Host host;
  ASSERT_TRUE(host.Create("http://127.0.0.1:" + std::to_string(port) + "/clip.mp4"));
  ASSERT_TRUE(host.WaitFrames(10, 20000));
  MediaPlayer_Seek(host.Player(), 30000);
  size_t before = host.FrameCount();
  EXPECT_TRUE(host.WaitFrames(before + 30, 15000)) << "playback stopped after the seek";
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

}  // namespace
