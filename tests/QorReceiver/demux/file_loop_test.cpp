// The file and progressive demux loop with the real reader, the test standing
// in for the decode threads: where seeks land in the input, how far reading
// runs ahead, what the end of the input leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "log_capture.h"
#include "loop_fixture.h"

namespace {

using demuxtest::LoopRig;
using demuxtest::WaitUntil;
using StreamRig = LoopRig<CQorStreamPlayer>;

int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

struct SeekCase {
  const char* name;
  int targetMs;
  int64_t readerUs;   // where the reader is sent
  int64_t displayUs;  // the target frames are compared with (-1: the last frame)
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class DemuxFileSeek : public ::testing::TestWithParam<SeekCase> {};

// In a 60 s 30 fps file: the reader goes to the key frame at or before the
// reader target (one second before the end for a target in the last second),
// and the display target moves back one frame when it is within a frame of
// the end, or to the last frame when it lies beyond the input.
TEST_P(DemuxFileSeek, ReaderAndDisplayTargets) {
  const SeekCase& c = GetParam();
  std::string clip = demuxtest::Clip60s();
  ASSERT_FALSE(clip.empty());
  static const std::vector<int64_t> keys = demuxtest::ProbeVideoFramePts(clip, true);
  static const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  ASSERT_FALSE(keys.empty());

  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.m_firstFrameDecoded = true;  // the decode thread has given its first picture
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  rig.Seek(c.targetMs);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_bHasSeekPosition.load(); }, 5000));
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  std::pair<int64_t, int64_t> span = rig.VideoSpan();
  EXPECT_EQ(span.first, demuxtest::LastAtOrBefore(keys, c.readerUs)) << "first packet after the seek";
  EXPECT_TRUE(rig.VideoHeadIsKey());
  if (c.displayUs >= 0) {
    EXPECT_EQ(rig.m_seekPosition.load(), c.displayUs);
  } else {
    // Reading runs into the end of the input; the target drops to the last
    // video packet, which is the last frame ffprobe lists.
    ASSERT_TRUE(WaitUntil([&] { return rig.m_seekPosition.load() < 60000000; }, 5000));
    EXPECT_NEAR(static_cast<double>(rig.m_seekPosition.load()), static_cast<double>(frames.back()), 1000.0);
  }
  EXPECT_EQ(rig.m_nCurrentVideoPts.load(), 0);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

INSTANTIATE_TEST_SUITE_P(Targets, DemuxFileSeek,
                         ::testing::Values(SeekCase{"start", 0, 0, 0}, SeekCase{"middle", 10000, 10000000, 10000000},
                                           SeekCase{"last_second", 59000, 59000000, 59000000},
                                           // frameMs = (int)(1000/30 + 1) = 34
                                           SeekCase{"last_frame", 59980, 59000000, 59946000},
                                           SeekCase{"beyond_end", 70000, 59000000, -1}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// Several requests while one is in progress: only the newest is served after
// it completes.
TEST(DemuxFileSeekQueue, NewestRequestWins) {
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.m_firstFrameDecoded = true;
  rig.Run();
  rig.Seek(5000);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_bHasSeekPosition.load(); }, 5000));
  EXPECT_EQ(rig.m_seekPosition.load(), 5000000);
  rig.Seek(20000);
  rig.Seek(30000);
  rig.Seek(40000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.m_seekPosition.load(), 5000000) << "a seek in progress is not replaced";
  rig.m_bHasSeekPosition = false;  // the render thread completes the seek
  ASSERT_TRUE(WaitUntil([&] { return rig.m_bHasSeekPosition.load(); }, 5000));
  EXPECT_EQ(rig.m_seekPosition.load(), 40000000);
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  EXPECT_EQ(rig.VideoSpan().first, 40000000);
  rig.m_bHasSeekPosition = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(rig.m_bHasSeekPosition.load()) << "the older requests were discarded";
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

// A seek asked for right after the start, before any picture is decoded:
// reading goes on (the decode thread needs packets for its first picture),
// the warning is not written on every pass, and the seek is served once the
// first picture is there.
TEST(DemuxFileSeekQueue, SeekRightAfterStartKeepsReading) {
  qortest_log::LogCapture log("demux_early_seek");
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Seek(10000);
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() >= 20; }, 5000)) << "reading stalled behind the seek";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(rig.m_bHasSeekPosition.load());
  int warnings = CountLines(log.Messages(), "decoder hasn't init finish");
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, 3) << "one warning per second at most";
  rig.m_firstFrameDecoded = true;
  ASSERT_TRUE(WaitUntil([&] { return rig.m_bHasSeekPosition.load(); }, 5000));
  EXPECT_EQ(rig.m_seekPosition.load(), 10000000);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

// A seek the reader refuses is tried again in the following passes, five
// times in all, then dropped; reading goes on where it was.
TEST(DemuxFileSeekQueue, RefusedSeekIsGivenUpAfterFiveAttempts) {
  qortest_log::LogCapture log("demux_refused_seek");
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  rig.refuseSeek = true;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.m_firstFrameDecoded = true;
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  rig.Seek(10000);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log.Messages(), "request dropped") > 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.refusing->seekCalls.load(), 5);
  EXPECT_EQ(CountLines(log.Messages(), "seek to 10000000 failed"), 6);  // five attempts and the give-up
  EXPECT_FALSE(rig.m_bHasSeekPosition.load());
  EXPECT_EQ(rig.VideoSpan().first, 0) << "the queue was kept";
  // A later request is tried afresh.
  rig.Seek(20000);
  ASSERT_TRUE(WaitUntil([&] { return rig.refusing->seekCalls.load() == 10; }, 5000));
  EXPECT_NE(rig.Finish(), -1000);
}

struct AheadCase {
  const char* name;
  std::string (*clip)();
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class DemuxFileReadAhead : public ::testing::TestWithParam<AheadCase> {};

// Video that starts 6 s after the audio, and video alone starting at 6 s:
// reading must reach the first video packets (the audio thread waits for a
// shown picture, so a full audio queue with no video would never drain),
// and the queues stay bounded while nothing is consumed.
TEST_P(DemuxFileReadAhead, LateVideoIsReachedAndQueuesStayBounded) {
  std::string clip = GetParam().clip();
  ASSERT_FALSE(clip.empty());
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000)) << "reading stalled before the video";
  EXPECT_GE(rig.VideoSpan().first, 5900000);
  // Nothing is consumed: reading stops at the limits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t video = rig.VideoQueued();
  size_t audio = rig.AudioQueued();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.VideoQueued(), video);
  EXPECT_EQ(rig.AudioQueued(), audio);
  EXPECT_LE(video, 151u);
  EXPECT_FALSE(rig.m_readEnd.load());
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

INSTANTIATE_TEST_SUITE_P(Clips, DemuxFileReadAhead,
                         ::testing::Values(AheadCase{"audio_first", demuxtest::ClipLateVideo},
                                           AheadCase{"video_only", demuxtest::ClipLateVideoOnly}),
                         [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// With the audio clock running, reading stops 2 s of audio and 1.5 s of
// video ahead of what is played.
TEST(DemuxFileReadAheadLimits, TimeLimitsFollowThePlayedPosition) {
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  rig.m_nCurrentVideoPts = 1000000;
  rig.m_nCurrentAudioPts = 1000000;
  rig.TakeVideo(1);  // count limits are far; the clocks decide
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto video = rig.VideoSpan();
  auto audio = rig.AudioSpan();
  // One packet past the limit at most: the limit is tested before each read.
  bool videoAtLimit = video.second - 1000000 > 1500000 && video.second - 1000000 <= 1500000 + 34000;
  bool audioAtLimit = audio.second - 1000000 > 2000000 && audio.second - 1000000 <= 2000000 + 24000;
  EXPECT_TRUE(videoAtLimit || audioAtLimit) << "video ends " << video.second << ", audio ends " << audio.second;
  EXPECT_LE(video.second, 1000000 + 2000000 + 34000);
  EXPECT_LE(audio.second, 1000000 + 2000000 + 24000);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

std::mutex g_lastPtsLock;
std::vector<int> g_lastPts;
void RecordLastPts(void*, int, int pts, int) {
  std::lock_guard<std::mutex> lock(g_lastPtsLock);
  g_lastPts.push_back(pts);
}

class LastPtsRig : public StreamRig {
 public:
  void SetLastPts() { m_lastPtsCallback = RecordLastPts; }
};

// At the end of the input: the last-pts callback with the last video packet's
// pts (again each time the end is read again), the end flag once the video
// queue is empty, and a local file counts as downloaded from the start.
TEST(DemuxFileEnd, LastPtsAndEndFlag) {
  std::string clip = demuxtest::ClipShort();
  const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  ASSERT_FALSE(frames.empty());
  LastPtsRig rig;
  rig.SetLastPts();
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Run();
  int position = 0;
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  rig.GetCurrentDownloadPosition(&position);
  int duration = 0;
  rig.GetFileDuration(&duration);
  EXPECT_NEAR(position / 1000.0, duration, 1.0);
  // Consume everything, like the decode threads.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.TakeVideo(1000);
        rig.TakeAudio(1000, false);
        std::lock_guard<std::mutex> lock(g_lastPtsLock);
        return !g_lastPts.empty();
      },
      5000));
  EXPECT_NEAR(static_cast<double>(rig.m_lastVideoPts.load()), static_cast<double>(frames.back()), 1000.0);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_readEnd.load(); }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  {
    std::lock_guard<std::mutex> lock(g_lastPtsLock);
    EXPECT_GE(g_lastPts.size(), 2u) << "the end is read again while the player stays there";
    EXPECT_LE(g_lastPts.size(), 8u) << "about every 100 ms, not on every pass";
    for (int pts : g_lastPts) EXPECT_EQ(pts, static_cast<int>(rig.m_lastVideoPts.load()));
  }
  // A later seek reads again and clears the end.
  rig.m_firstFrameDecoded = true;
  rig.Seek(1000);
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, 5000));
  EXPECT_FALSE(rig.m_readEnd.load());
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

}  // namespace

namespace {

std::mutex g_stateLock;
std::vector<int> g_stateCodes;
void RecordState(void*, int, int, int code) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  g_stateCodes.push_back(code);
}

class FirstFrameRig : public StreamRig {
 public:
  void Report() { m_stateCallback = RecordState; }
  // As the texture update call draws: the report comes once its lock is free.
  void Draw(QorFrame* frame) {
    RenderVideoFrame(frame);
    ReportDueFirstFrame();
  }
  using StreamRig::m_hasDecodedFrame;
};

// The texture road's first-frame report: code 100 at the sixth frame drawn
// after the decoder first gave output, once per run of the demux loop.
TEST(DemuxFileFirstFrame, SixthDrawnFrameIsReportedOnce) {
  std::string clip = demuxtest::ClipShort();
  FirstFrameRig rig;
  rig.Report();
  ASSERT_EQ(rig.Open(clip), 0);
  rig.m_firstFrameCountdown = 0;
  rig.Run();  // the loop starts the countdown again
  ASSERT_TRUE(WaitUntil([&] { return rig.m_firstFrameCountdown.load() == 6; }, 5000));
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 160, 90);
  ASSERT_NE(frame, nullptr);
  rig.Draw(frame);  // nothing decoded yet: not counted
  EXPECT_EQ(rig.m_firstFrameCountdown.load(), 6);
  rig.m_hasDecodedFrame = 1;
  for (int i = 1; i <= 10; ++i) {
    rig.Draw(frame);
    std::lock_guard<std::mutex> lock(g_stateLock);
    EXPECT_EQ(g_stateCodes.size(), i >= 6 ? 1u : 0u) << "frame " << i;
  }
  EXPECT_EQ(g_stateCodes.front(), QOR_CODE_FIRST_FRAME);
  DeleteFrame(frame);
  EXPECT_NE(rig.Finish(), -1000);
}

}  // namespace
