// The file and progressive demux loop with the real reader, the test standing
// in for the decode threads: where seeks land in the input, how far reading
// runs ahead, what the end of the input leaves behind. The rules themselves
// are tested with tables in rules_test.cpp; here the loop follows them on
// real media. The reader's hook runs on the loop's thread between passes, so
// what it sees is what the loop decided on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "log_capture.h"
#include "loop_fixture.h"
#include "qortest/wait.h"

namespace {

using demuxtest::LoopRig;
using qortest::WaitUntil;
using StreamRig = LoopRig<CQorStreamPlayer>;
using std::chrono::seconds;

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
  rig.m_playback.MarkFirstFrameDecoded();  // the decode thread has given its first picture
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30)));
  rig.Seek(c.targetMs);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_seek.InProgress(); }, seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30)));
  std::pair<int64_t, int64_t> span = rig.VideoSpan();
  EXPECT_EQ(span.first, demuxtest::LastAtOrBefore(keys, c.readerUs)) << "first packet after the seek";
  EXPECT_TRUE(rig.VideoHeadIsKey());
  if (c.displayUs >= 0) {
    EXPECT_EQ(rig.m_seek.Target(), c.displayUs);
  } else {
    // Reading runs into the end of the input; the target drops to the last
    // video packet, which is the last frame ffprobe lists.
    ASSERT_TRUE(WaitUntil([&] { return rig.m_seek.Target() < 60000000; }, seconds(30)));
    EXPECT_NEAR(static_cast<double>(rig.m_seek.Target()), static_cast<double>(frames.back()), 1000.0);
  }
  EXPECT_EQ(rig.m_clock.VideoPts(), 0);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

INSTANTIATE_TEST_SUITE_P(Targets, DemuxFileSeek,
                         ::testing::Values(SeekCase{"start", 0, 0, 0}, SeekCase{"middle", 10000, 10000000, 10000000},
                                           SeekCase{"last_second", 59000, 59000000, 59000000},
                                           // a frame lasts 34 ms here (33.3 rounded up, plus 1)
                                           SeekCase{"last_frame", 59980, 59000000, 59946000},
                                           SeekCase{"beyond_end", 70000, 59000000, -1}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// Several requests while one is in progress: only the newest is served after
// it completes, and the older ones are gone.
TEST(DemuxFileSeekQueue, NewestRequestWins) {
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.m_playback.MarkFirstFrameDecoded();
  rig.Run();
  rig.Seek(5000);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_seek.InProgress(); }, seconds(30)));
  EXPECT_EQ(rig.m_seek.Target(), 5000000);
  rig.Seek(20000);
  rig.Seek(30000);
  rig.Seek(40000);
  // Passes of the loop go by while the seek is in progress: with the queues
  // taken it reads, however far it had read ahead meanwhile.
  const int reads = rig.Reads();
  rig.TakeAll();
  ASSERT_TRUE(rig.WaitReads(10, reads));
  EXPECT_EQ(rig.m_seek.Target(), 5000000) << "a seek in progress is not replaced";
  EXPECT_EQ(rig.SeeksQueued(), 3u);
  rig.m_seek.Complete();  // the render thread completes the seek
  ASSERT_TRUE(WaitUntil([&] { return rig.m_seek.InProgress(); }, seconds(30)));
  EXPECT_EQ(rig.m_seek.Target(), 40000000);
  EXPECT_EQ(rig.SeeksQueued(), 0u) << "the older requests were discarded";
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30)));
  EXPECT_EQ(rig.VideoSpan().first, 40000000);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

// A seek asked for right after the start, before any picture is decoded:
// reading goes on (the decode thread needs packets for its first picture),
// the warning is written at most once a second, and the seek is served once
// the first picture is there.
TEST(DemuxFileSeekQueue, SeekRightAfterStartKeepsReading) {
  qortest_log::LogCapture log("demux_early_seek");
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Seek(10000);
  auto start = std::chrono::steady_clock::now();
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() >= 20; }, seconds(30))) << "reading stalled behind the seek";
  EXPECT_FALSE(rig.m_seek.InProgress()) << "served before the first picture";
  int warnings = CountLines(log.Messages(), "decoder hasn't init finish");
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, 1 + qortest::ElapsedMs(start) / 1000) << "more than one warning a second";
  rig.m_playback.MarkFirstFrameDecoded();
  ASSERT_TRUE(WaitUntil([&] { return rig.m_seek.InProgress(); }, seconds(30)));
  EXPECT_EQ(rig.m_seek.Target(), 10000000);
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

// A seek the reader refuses is tried again in the following passes, five
// times in all, then dropped; reading goes on where it was.
TEST(DemuxFileSeekQueue, RefusedSeekIsGivenUpAfterFiveAttempts) {
  qortest_log::LogCapture log("demux_refused_seek");
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  rig.reader->refuseSeek = true;
  rig.m_playback.MarkFirstFrameDecoded();
  rig.Run();
  // Nothing consumes here: the loop reads up to its read-ahead limits and
  // stops reading. Seeking then is the case where reads alone cannot show
  // later passes.
  ASSERT_TRUE(WaitUntil([&] { return rig.QueuesAreFull(); }, seconds(30)));
  rig.Seek(10000);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log.Messages(), "request dropped") > 0; }, seconds(30)));
  EXPECT_EQ(rig.VideoSpan().first, 0) << "the queue was kept";
  // The loop reads again once the queues are taken: its reads mark the
  // passes after the give-up, which try no more.
  const int reads = rig.Reads();
  rig.TakeAll();
  ASSERT_TRUE(rig.WaitReads(10, reads));
  EXPECT_EQ(rig.reader->seekCalls.load(), 5);
  EXPECT_EQ(CountLines(log.Messages(), "seek to 10000000 failed"), 6);  // five attempts and the give-up
  EXPECT_FALSE(rig.m_seek.InProgress());
  // A later request is tried afresh.
  rig.Seek(20000);
  ASSERT_TRUE(WaitUntil([&] { return rig.reader->seekCalls.load() == 10; }, seconds(30)));
  EXPECT_NE(rig.Finish(), -1000);
}

// Every read the loop makes, against the read-ahead limits as stated
// (counts; time ahead of the played clocks once they run), with the
// queues as the loop saw them: nothing is consumed here, so they stay so
// until the read.
struct ReadAheadWatch {
  std::mutex lock;
  size_t reads = 0;
  size_t overLimit = 0;       // reads made with a queue beyond its limits
  size_t maxVideoQueued = 0;
  size_t maxAudioQueued = 0;
  int64_t maxVideoAheadUs = 0;
  int64_t maxAudioAheadUs = 0;
};

template <class Rig>
void WatchReadAhead(Rig& rig, ReadAheadWatch& watch, bool lifted) {
  rig.reader->beforeRead = [&rig, &watch, lifted] {
    auto video = rig.VideoSpan();
    auto audio = rig.AudioSpan();
    size_t videoCount = rig.VideoQueued();
    size_t audioCount = rig.AudioQueued();
    int64_t playedVideo = rig.m_clock.VideoPts();
    int64_t playedAudio = rig.m_clock.AudioPts();
    std::lock_guard<std::mutex> guard(watch.lock);
    ++watch.reads;
    watch.maxVideoQueued = std::max(watch.maxVideoQueued, videoCount);
    watch.maxAudioQueued = std::max(watch.maxAudioQueued, audioCount);
    if (videoCount > 0 && playedVideo != 0)
      watch.maxVideoAheadUs = std::max(watch.maxVideoAheadUs, video.second - playedVideo);
    if (audioCount > 0 && playedAudio != 0)
      watch.maxAudioAheadUs = std::max(watch.maxAudioAheadUs, audio.second - playedAudio);
    size_t videoLimit = lifted ? 600 : 150;
    size_t audioLimit = lifted ? 1000 : 250;
    bool over = videoCount > videoLimit || audioCount > audioLimit ||
                (videoCount > 0 && playedVideo != 0 && video.second - playedVideo > 1500000) ||
                (audioCount > 0 && playedAudio != 0 && audio.second - playedAudio > 2000000);
    watch.overLimit += over ? 1 : 0;
  };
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
// and then stops within the limits while nothing is consumed.
TEST_P(DemuxFileReadAhead, LateVideoIsReachedAndQueuesStayBounded) {
  std::string clip = GetParam().clip();
  ASSERT_FALSE(clip.empty());
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  ReadAheadWatch watch;
  // Until the video comes the audio queue may grow to the lifted ceiling.
  WatchReadAhead(rig, watch, /*lifted=*/true);
  rig.Run();
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30))) << "reading stalled before the video";
  EXPECT_GE(rig.VideoSpan().first, 5900000);
  // Once video is queued the ordinary limits hold again: reading stops at
  // 250 audio or 150 video packets.
  ASSERT_TRUE(WaitUntil([&] { return rig.AudioQueued() > 250 || rig.VideoQueued() > 150; }, seconds(30)));
  ASSERT_TRUE(rig.Finish() != -1000);
  std::lock_guard<std::mutex> guard(watch.lock);
  EXPECT_EQ(watch.overLimit, 0u);
  EXPECT_LE(rig.VideoQueued(), 151u);
  EXPECT_LE(rig.AudioQueued(), 1001u);
  EXPECT_FALSE(rig.m_playback.HasInputEnded());
}

INSTANTIATE_TEST_SUITE_P(Clips, DemuxFileReadAhead,
                         ::testing::Values(AheadCase{"audio_first", demuxtest::ClipLateVideo},
                                           AheadCase{"video_only", demuxtest::ClipLateVideoOnly}),
                         [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// With the clocks running (1 s played), reading stops 2 s of audio or 1.5 s
// of video ahead of what is played, long before the count limits.
TEST(DemuxFileReadAheadLimits, TimeLimitsFollowThePlayedPosition) {
  std::string clip = demuxtest::Clip60s();
  StreamRig rig;
  ASSERT_EQ(rig.Open(clip), 0);
  ReadAheadWatch watch;
  WatchReadAhead(rig, watch, /*lifted=*/false);
  auto watchLimits = std::move(rig.reader->beforeRead);
  // The loop sets the clocks to 0 when it starts; its first read finds them
  // at 1 s from then on.
  rig.reader->beforeRead = [&rig, watchLimits] {
    if (rig.m_clock.VideoPts() == 0) {
      rig.m_clock.SetVideoPts(1000000);
      rig.m_clock.SetAudioPts(1000000);
    }
    watchLimits();
  };
  rig.Run();
  // Reading stops once a time limit is passed (by the one packet read last).
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto video = rig.VideoSpan();
        auto audio = rig.AudioSpan();
        return video.second - 1000000 > 1500000 || audio.second - 1000000 > 2000000;
      },
      seconds(30)));
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
  std::lock_guard<std::mutex> guard(watch.lock);
  EXPECT_EQ(watch.overLimit, 0u) << "a read was made beyond a limit";
  EXPECT_LE(watch.maxVideoAheadUs, 1500000);
  EXPECT_LE(watch.maxAudioAheadUs, 2000000);
  EXPECT_LT(watch.maxVideoQueued, 150u) << "the count limit, not the time limit, stopped reading";
}

std::mutex g_lastPtsLock;
std::vector<int> g_lastPts;
void RecordLastPts(void*, int, int pts, int) {
  std::lock_guard<std::mutex> lock(g_lastPtsLock);
  g_lastPts.push_back(pts);
}
size_t LastPtsCount() {
  std::lock_guard<std::mutex> lock(g_lastPtsLock);
  return g_lastPts.size();
}

class LastPtsRig : public StreamRig {
 public:
  void SetLastPts() { m_callbacks.lastPtsCallback = RecordLastPts; }
};

// At the end of the input: the last-pts callback with the last video packet's
// pts (again each time the end is read again, about every 100 ms), the end
// flag once the video queue is empty, and a local file counts as downloaded
// from the start. The log says so once per end, however long the player
// stays there.
TEST(DemuxFileEnd, LastPtsAndEndFlag) {
  qortest_log::LogCapture log("file_end");
  std::string clip = demuxtest::ClipShort();
  const std::vector<int64_t> frames = demuxtest::ProbeVideoFramePts(clip);
  ASSERT_FALSE(frames.empty());
  LastPtsRig rig;
  rig.SetLastPts();
  ASSERT_EQ(rig.Open(clip), 0);
  rig.Run();
  int position = 0;
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30)));
  rig.GetCurrentDownloadPosition(&position);
  int duration = 0;
  rig.GetFileDuration(&duration);
  EXPECT_NEAR(position / 1000.0, duration, 1.0);
  // Consume everything, like the decode threads.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.TakeVideo(1000);
        rig.TakeAudio(1000, false);
        return LastPtsCount() > 0;
      },
      seconds(30)));
  EXPECT_NEAR(static_cast<double>(rig.m_clock.LastVideoPts()), static_cast<double>(frames.back()), 1000.0);
  ASSERT_TRUE(WaitUntil([&] { return rig.m_playback.HasInputEnded(); }, seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return LastPtsCount() >= 3; }, seconds(30)))
      << "the end is read again while the player stays there";
  {
    std::lock_guard<std::mutex> lock(g_lastPtsLock);
    // At most one report per 100 ms since the first one could come.
    EXPECT_LE(static_cast<long long>(g_lastPts.size()), 2 + qortest::ElapsedMs(start) / 100)
        << "the end is read on every pass";
    for (int pts : g_lastPts) EXPECT_EQ(pts, static_cast<int>(rig.m_clock.LastVideoPts()));
  }
  const char* const kEndLines[] = {"server has stopped", ">>>>>>>>>>audioLastPts", "m_lastPtsCallback set last_pts",
                                    "has arrived the end of the file"};
  for (const char* line : kEndLines) EXPECT_EQ(CountLines(log.Messages(), line), 1) << line;
  // A later seek reads again and clears the end; the next end is logged again.
  rig.m_playback.MarkFirstFrameDecoded();
  rig.Seek(1000);
  ASSERT_TRUE(WaitUntil([&] { return rig.VideoQueued() > 0; }, seconds(30)));
  EXPECT_FALSE(rig.m_playback.HasInputEnded());
  const size_t reports = LastPtsCount();
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.TakeVideo(1000);
        rig.TakeAudio(1000, false);
        return rig.m_playback.HasInputEnded() && LastPtsCount() >= reports + 3;
      },
      seconds(30)));
  for (const char* line : kEndLines) EXPECT_EQ(CountLines(log.Messages(), line), 2) << line;
  EXPECT_NE(rig.Finish(), -1000) << "the loop did not end";
}

std::mutex g_stateLock;
std::vector<int> g_stateCodes;
void RecordState(void*, int, int, int code) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  g_stateCodes.push_back(code);
}

class FirstFrameRig : public StreamRig {
 public:
  void Report() { m_callbacks.stateCallback = RecordState; }
  // As the texture update call draws: the report comes once its lock is free.
  void Draw(QorFrame* frame) {
    RenderVideoFrame(frame);
    ReportDueFirstFrame();
  }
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
  ASSERT_TRUE(WaitUntil([&] { return rig.m_firstFrameCountdown.load() == 6; }, seconds(30)));
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 160, 90);
  ASSERT_NE(frame, nullptr);
  rig.Draw(frame);  // nothing decoded yet: not counted
  EXPECT_EQ(rig.m_firstFrameCountdown.load(), 6);
  rig.m_playback.MarkDecoderOutput();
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
