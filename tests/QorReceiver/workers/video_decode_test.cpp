// The video decode step and thread against a scripted decoder: the script
// decides each call's result and can run the demux side's queue clean-up
// at the exact moment the real one races with a decode (what FFmpeg cannot
// be made to do on cue). Decoding of real media is covered by the playback
// suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qortest/wait.h"
#include "player/live_player.h"
#include "qorplayertest/player_probe.h"

namespace {

using qortest_log::LogCapture;

// Stands in for the real decoder; every field below is read or written under `lock`, because
// Decode runs on the decoding thread while the test thread inspects the results. A call with null
// data is a drain call: it pops the next scripted drain result, and once the script is used up it
// answers QOR_DECODE_EMPTY. A call with data records the pts, runs the `during` hook and answers
// the fixed `result`.
class ScriptedDecoder : public IQorDecoder {
 public:
  int Init(const QorDecoderConfig*) override { return 0; }
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override {
    std::lock_guard<std::mutex> l(lock);
    if (!data) {
      ++drains;
      int r = drainResults.empty() ? QOR_DECODE_EMPTY : drainResults.front();
      if (!drainResults.empty()) drainResults.pop_front();
      // A drained picture gets a pts outside the packets' range, so it is told apart from them:
      // the second drain call answering a picture stamps 900000 + 2 = 900002.
      if (r == QOR_DECODE_PICTURE && out) out->pts = 900000 + drains;
      return r;
    }
    decodedPts.push_back(pts);
    // The hook runs while `lock` is held, and std::mutex is not recursive, so the hook must not
    // take `lock` itself.
    if (during) during();
    if (out) out->pts = pts;
    return result;
  }
  int Interrupt() override { return 0; }
  int Close() override { return 0; }
  int ParseStreamInfo(QorVideoStreamDesc*, const uint8_t*, int) override { return 0; }

  // The thread test takes this lock before reading decodedPts, since the decoding thread may still
  // be appending to it.
  std::mutex lock;
  int result = 0;
  std::deque<int> drainResults;
  int drains = 0;
  std::vector<int64_t> decodedPts;
  std::function<void()> during;  // runs inside Decode, on the decoding thread
};

// Opens up the protected decode members of the base player through using-declarations. It installs
// the scripted decoder and a 16x16, 25 fps video stream description.
class DecodeProbe : public CQorLivePlayer {
 public:
  using CQorBasePlayer::DecodeVideoFrame;
  using CQorBasePlayer::m_seek;
  using CQorBasePlayer::m_framePool;
  using CQorBasePlayer::m_playback;
  using CQorBasePlayer::m_videoPacketQueue;
  using CQorBasePlayer::m_streams;
  using CQorBasePlayer::VideoDecoding;

  explicit DecodeProbe(IQorDecoder* decoder) {
    m_videoDecoder = decoder;
    m_streams.video.type = QOR_STREAM_VIDEO;
    m_streams.video.codecId = 7;  // not primed
    m_streams.video.width = 16;
    m_streams.video.height = 16;
    m_streams.video.fps = 25.0;
  }
  // The state is driven to STOPPED before the join. The join then waits for VideoDecoding to
  // return.
  ~DecodeProbe() override {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_STOPPED);
    if (m_thread.joinable()) m_thread.join();
    m_videoDecoder = nullptr;  // the test owns it
  }
  // Every packet gets the same fixed 8-byte payload; only the pts and the key flag differ. The
  // packet is pushed onto the video queue, and the returned pointer refers to the queued packet.
  QorPacket* Queue(int64_t pts, bool key) {
    QorPacket* packet = CreatePacket();
    uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    Fill(packet, 0, bytes, sizeof bytes, key, pts);
    m_videoPacketQueue.Push(packet);
    return packet;
  }
  // Reads the pts values under the queue lock, so the result is a snapshot in queue order.
  std::vector<int64_t> QueuedPts() { return m_videoPacketQueue.Lock().Pts(); }
  // PLAYING is set before the thread starts, so VideoDecoding sees that state from its first pass.
  // The destructor joins m_thread.
  void RunThread() {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_PLAYING);
    m_thread = std::thread([this] { VideoDecoding(this); });
  }

 private:
  std::thread m_thread;
};

// The 16x16 size matches the stream dimensions set in the DecodeProbe constructor.
QorFrame* NewFrame() { return AllocFrame(QOR_FRAME_YUV420P, 16, 16); }

// Outside PLAYING, both READY and STOPPED, the decode step answers with a positive value, never
// calls the decoder and leaves the queued packet in place.
TEST(QorWorkersVideoDecode, NotPlayingReportsNoPicture) {
  ScriptedDecoder decoder;
  DecodeProbe player(&decoder);
  player.Queue(0, true);
  QorFrame* frame = NewFrame();
  for (int state : {QOR_RECEIVE_STATE_READY, QOR_RECEIVE_STATE_STOPPED}) {
    qorplayertest::DriveState(player.m_playback, state);
    EXPECT_GT(player.DecodeVideoFrame(frame), 0) << "state " << state;
  }
  EXPECT_TRUE(decoder.decodedPts.empty());
  EXPECT_EQ(player.QueuedPts().size(), 1u);
  DeleteFrame(frame);
}

// `removed` says whether the head packet (pts 1000) leaves the queue after a single decode step.
struct ResultCase {
  const char* name;
  int result;
  bool removed;
  bool logged;  // a line at INFO or above for this packet
};

// Lines at INFO or above ("[time][LEVEL][thread]message") that say `text`.
size_t InfoLinesWith(const LogCapture& log, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log.Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    // The level is matched by its bracketed field, so a message whose own text contains a level
    // word still counts. For example, "[t][INFO][x]decode video frame failed" counts, while the
    // same message at DEBUG does not.
    if (line.find("][TRACE][") != std::string::npos || line.find("][DEBUG][") != std::string::npos) continue;
    ++n;
  }
  return n;
}

class QorWorkersDecodeResult : public ::testing::TestWithParam<ResultCase> {};

// Two packets are queued so that removal of the head is visible: a removed case leaves {2000}, and
// a kept case leaves {1000, 2000}. The Decoding flag must be clear after every result.
TEST_P(QorWorkersDecodeResult, PacketKeptOrRemoved) {
  const ResultCase& c = GetParam();
  LogCapture log(std::string("qw_decode_") + c.name);
  ScriptedDecoder decoder;
  decoder.result = c.result;
  DecodeProbe player(&decoder);
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.Queue(1000, true);
  player.Queue(2000, false);
  QorFrame* frame = NewFrame();
  EXPECT_EQ(player.DecodeVideoFrame(frame), c.result);
  EXPECT_FALSE(player.m_seek.Decoding());
  const std::vector<int64_t> expected = c.removed ? std::vector<int64_t>{2000} : std::vector<int64_t>{1000, 2000};
  EXPECT_EQ(player.QueuedPts(), expected);
  EXPECT_EQ(InfoLinesWith(log, "decode video frame failed") > 0, c.logged);
  DeleteFrame(frame);
}

// -5 stands for any negative result; it is the only case expected to log at INFO or above.
const ResultCase kResultCases[] = {
    {"picture", QOR_DECODE_PICTURE, true, false},
    {"needMore", QOR_DECODE_NEED_MORE, true, false},
    {"notTaken", QOR_DECODE_NOT_TAKEN, false, false},
    // A picture without the packet comes with every picture of such a decoder.
    {"pictureKeep", QOR_DECODE_PICTURE_KEEP, false, false},
    {"outputFailed", QOR_DECODE_OUTPUT_FAILED, false, false},
    {"failure", -5, false, true},
};
// The name generator yields test names such as
// Cases/QorWorkersDecodeResult.PacketKeptOrRemoved/picture.
INSTANTIATE_TEST_SUITE_P(Cases, QorWorkersDecodeResult, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The demux side frees the queue (as a seek clean-up or a live drop does,
// waiting for m_decoding under the queue lock) while the decode runs, and
// queues a new packet: the decode step must not remove that one.
TEST(QorWorkersVideoDecode, RemovesTheDecodedPacketNotTheNewHead) {
  // The demux thread pushes the replacement, pts 5000000, only after Decoding() has turned false
  // and the queue has been cleaned. The expected outcome is a queue holding just 5000000, so the
  // decode step must drop the packet it decoded rather than whatever is now at the head.
  LogCapture log("qw_decode_identity");
  ScriptedDecoder decoder;
  DecodeProbe player(&decoder);
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.Queue(1000, true);
  QorPacket* replacement = CreatePacket();
  uint8_t bytes[4] = {0, 0, 1, 0x65};
  Fill(replacement, 0, bytes, 4, true, 5000000);
  std::thread demux;
  // `locked` is atomic because it is set on the demux thread and polled inside the hook.
  std::atomic<bool> locked{false};
  // The hook runs on the thread that calls DecodeVideoFrame, which is the test thread itself.
  decoder.during = [&] {
    demux = std::thread([&] {
      QorPacketQueue::Locked queue = player.m_videoPacketQueue.Lock();
      locked = true;
      while (player.m_seek.Decoding()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      queue.Clean();
      queue.Push(replacement);
    });
    // The decode returns once the demux side holds the queue lock and waits.
    qortest::WaitUntil([&] { return locked.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
  };
  QorFrame* frame = NewFrame();
  EXPECT_EQ(player.DecodeVideoFrame(frame), QOR_DECODE_PICTURE);
  // The demux thread can finish only after the decode step has cleared its Decoding flag, so the
  // join must come after DecodeVideoFrame returns.
  demux.join();
  EXPECT_EQ(player.QueuedPts(), std::vector<int64_t>{5000000}) << "the packet queued after the clean-up stays";
  EXPECT_NE(log.Text().find("m_videoPacketQueue clear exceptions:0"), std::string::npos);
  DeleteFrame(frame);
}

// After InputEnded, each step makes a drain call, and the scripted results pass through in order.
// The final EMPTY is what marks playback as drained.
TEST(QorWorkersVideoDecode, DrainAtEndOfInputUntilEmpty) {
  LogCapture log("qw_decode_drain");
  ScriptedDecoder decoder;
  decoder.drainResults = {QOR_DECODE_PICTURE, QOR_DECODE_NEED_MORE, QOR_DECODE_PICTURE, QOR_DECODE_EMPTY};
  DecodeProbe player(&decoder);
  qorplayertest::DriveState(player.m_playback, QOR_RECEIVE_STATE_PLAYING);
  player.m_playback.InputEnded();
  QorFrame* frame = NewFrame();
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) results.push_back(player.DecodeVideoFrame(frame));
  EXPECT_EQ(results, (std::vector<int>{QOR_DECODE_PICTURE, QOR_DECODE_NEED_MORE, QOR_DECODE_PICTURE, QOR_DECODE_EMPTY}));
  EXPECT_TRUE(player.m_playback.IsDrained());
  EXPECT_TRUE(player.m_playback.HasDrainStarted());
  DeleteFrame(frame);
}

// The two non-key packets ahead of pts 0 must be skipped. The six packets that follow, with key
// frames at 0 and 120000, must come out as shown frames in pts order.
TEST(QorWorkersVideoDecode, ThreadStartsAtKeyFrameAndHandsOffInOrder) {
  LogCapture log("qw_decode_thread");
  ScriptedDecoder decoder;
  decoder.drainResults = {QOR_DECODE_EMPTY};
  DecodeProbe player(&decoder);
  player.Queue(-80000, false);
  player.Queue(-40000, false);
  for (int i = 0; i < 6; ++i) player.Queue(i * 40000, i == 0 || i == 3);
  player.RunThread();
  std::vector<int64_t> shown;
  qortest::WaitUntil(
      [&] {
        // Each shown frame is released back to the pool, which keeps free frames available to the
        // decoding thread.
        while (QorFrame* frame = player.m_framePool.TakeShown()) {
          shown.push_back(frame->pts);
          player.m_framePool.Release(frame);  // as the render thread recycles
        }
        return shown.size() >= 6;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  EXPECT_EQ(shown, (std::vector<int64_t>{0, 40000, 80000, 120000, 160000, 200000}));
  {
    std::lock_guard<std::mutex> l(decoder.lock);
    // The first packet the decoder ever received must be the key frame at pts 0.
    EXPECT_EQ(decoder.decodedPts.front(), 0) << "packets before the first key frame are never decoded";
  }
  EXPECT_TRUE(player.m_playback.FirstFrameDecoded());
  player.m_playback.InputEnded();
  EXPECT_TRUE(qortest::WaitUntil([&] { return player.m_playback.IsDrained(); }, std::chrono::seconds(30)));
  // The pool holds three frames in all (once the drain call's frame is back).
  EXPECT_TRUE(qortest::WaitUntil(
      [&] { return player.m_framePool.FreeCount() + player.m_framePool.ShowCount() == 3; },
      std::chrono::seconds(30)));
}

// A -22 result on the decoding thread must move playback to STOPPED and log the failure together
// with that code.
TEST(QorWorkersVideoDecode, FailureStopsThePlayerWithItsCode) {
  LogCapture log("qw_decode_fail");
  ScriptedDecoder decoder;
  decoder.result = -22;
  DecodeProbe player(&decoder);
  player.Queue(0, true);
  player.RunThread();
  EXPECT_TRUE(qortest::WaitUntil([&] { return player.m_playback.Get() == QOR_RECEIVE_STATE_STOPPED; },
                                 std::chrono::seconds(30)));
  EXPECT_NE(log.Text().find("decode video frame failed:-22"), std::string::npos);
}

}  // namespace
