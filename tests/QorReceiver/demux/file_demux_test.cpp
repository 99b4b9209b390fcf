// The file demux loop's pieces on a player whose parts the test sets: the
// read-ahead test as the loop asks it (from the queues and clocks of the
// player), and the decoder-cache clearing of a seek against a scripted
// decoder.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "player/file_demux.h"
#include "player/stream_player.h"
#include "qorplayertest/player_probe.h"

namespace {

using Probe = qorplayertest::PlayerProbe<CQorStreamPlayer>;

struct FullCase {
  const char* name;
  bool hasAudio;
  int videoPackets, audioPackets;  // queued, 40 ms apart from pts 0 (audio 20 ms)
  int64_t playedVideo, playedAudio;
  bool videoShown;
  bool full;
};

class DemuxFileQueuesFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(DemuxFileQueuesFull, FromThePlayersQueuesAndClocks) {
  const FullCase& c = GetParam();
  Probe player;
  player.m_hasAudio = c.hasAudio ? 1 : 0;
  for (int i = 0; i < c.videoPackets; ++i) Probe::QueuePacket(player.m_videoPacketQueue, i * 40000, i == 0);
  for (int i = 0; i < c.audioPackets; ++i) Probe::QueuePacket(player.m_audioPacketQueue, i * 20000, true);
  player.m_clock.SetVideoPts(c.playedVideo);
  player.m_clock.SetAudioPts(c.playedAudio);
  if (c.videoShown) player.m_playback.MarkVideoShown();
  EXPECT_EQ(QorFileDemux(player, false).QueuesFull(), c.full);
}

const FullCase kFullCases[] = {
    {"Empty", true, 0, 0, 0, 0, false, false},
    {"VideoAheadOfPlayed", false, 50, 0, 300000, 0, false, true},  // 1.96 s queued, 1.66 s ahead
    {"VideoWithinTheLimit", false, 40, 0, 300000, 0, false, false},
    {"NothingPlayedYetNoTimeLimit", false, 40, 0, 0, 0, false, false},
    {"VideoCountLimit", false, 151, 0, 0, 0, false, true},
    {"AudioCountLimit", true, 10, 251, 1, 1, true, true},
    {"AudioWithinLimits", true, 10, 100, 1, 1, true, false},
    // The video has not started and none is queued: the audio queue may grow
    // to the lifted ceiling.
    {"AudioLiftedWhileVideoMissing", true, 0, 400, 0, 0, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxFileQueuesFull, ::testing::ValuesIn(kFullCases),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

// A decoder whose answers to the drop call are scripted.
class CacheDecoder : public IQorDecoder {
 public:
  int Init(const QorDecoderConfig*) override { return 0; }
  int Decode(QorFrame* out, const uint8_t* data, int, int64_t pts) override {
    seekPts.push_back(data ? -1 : pts);
    int r = answers.empty() ? QOR_DECODE_EMPTY : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (r == QOR_DECODE_PICTURE && out) out->pts = 123;
    return r;
  }
  int Interrupt() override { return 0; }
  int Close() override { return 0; }
  int ParseStreamInfo(QorVideoStreamDesc*, const uint8_t*, int) override { return 0; }
  std::deque<int> answers;
  std::vector<int64_t> seekPts;
};

struct CacheCase {
  const char* name;
  std::deque<int> answers;
  size_t calls;  // drop calls made
};

class DemuxFileClearDecoderCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(DemuxFileClearDecoderCache, CallsUntilTheDecoderIsEmpty) {
  const CacheCase& c = GetParam();
  qortest_log::LogCapture log(std::string("demux_cache_") + c.name);
  CacheDecoder decoder;
  decoder.answers = c.answers;
  Probe player;
  player.UseVideoDecoder(&decoder);
  player.SetVideoSize(16, 16);
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  QorFileDemux(player, false).ClearDecoderCache(2000000);
  EXPECT_EQ(decoder.seekPts, std::vector<int64_t>(c.calls, 2000000)) << "null packets with the seek's pts";
  EXPECT_NE(log.Text().find("ClearDecoderCache leave"), std::string::npos);
}

const CacheCase kCacheCases[] = {
    {"AlreadyEmpty", {QOR_DECODE_EMPTY}, 1},
    {"TwoPicturesThenEmpty", {QOR_DECODE_PICTURE, QOR_DECODE_PICTURE, QOR_DECODE_EMPTY}, 3},
    {"TryAgainThenEmpty", {QOR_DECODE_NEED_MORE, QOR_DECODE_EMPTY}, 2},
    {"FailureEndsIt", {QOR_DECODE_PICTURE, -22}, 2},
    {"KeptPictureIsNoFailure", {QOR_DECODE_PICTURE_KEEP, QOR_DECODE_EMPTY}, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, DemuxFileClearDecoderCache, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

}  // namespace
