// Runs a player's demux loop on its own thread with the real FFmpeg reader
// and no decode threads: the test stands in for the consumers (it reads the
// packet queues, plays the audio clock, marks the first picture decoded).
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "core/components.h"
#include "qortest/wait.h"
#include "player/file_demux.h"
#include "player/live_player.h"
#include "player/stream_player.h"
#include "qorplayertest/player_probe.h"

namespace demuxtest {

// The real reader, watched and steered by the test: its Seek can be refused
// (FFmpeg rarely refuses a seek on inputs that can be served here, and the
// loop's retry rule needs one), and a hook runs on the loop's thread before
// each Read, when the loop holds no lock and the queues are as the last
// pass left them.
class RigReader : public IQorReader {
 public:
  explicit RigReader(IQorReader* inner) : m_inner(inner) {}
  ~RigReader() override { delete m_inner; }
  int Open(const char* url, int timeoutSeconds) override { return m_inner->Open(url, timeoutSeconds); }
  int GetStreamCount() override { return m_inner->GetStreamCount(); }
  int GetStreamInfo(QorStreamInfo* out, int index) override { return m_inner->GetStreamInfo(out, index); }
  int Read(QorPacket* packet) override {
    if (beforeRead) beforeRead();
    ++reads;
    return m_inner->Read(packet);
  }
  int Seek(int64_t positionUs) override {
    ++seekCalls;
    return refuseSeek ? -13 : m_inner->Seek(positionUs);
  }
  int Close() override { return m_inner->Close(); }
  int Interrupt() override { return m_inner->Interrupt(); }

  std::atomic<bool> refuseSeek{false};
  std::atomic<int> seekCalls{0};
  std::atomic<int> reads{0};
  std::function<void()> beforeRead;  // set before Run

 private:
  IQorReader* m_inner;
};

template <class Player>
class LoopRig : public Player {
 public:
  ~LoopRig() override { Finish(); }

  // Opens `url` like Process does and fills the stream records; negative on failure.
  int Open(const std::string& url, int timeoutSeconds = 10) {
    IQorReader* inner = CreateFFReader();
    if (!inner) return -1;
    m_rigReader = reader = new RigReader(inner);
    std::strncpy(this->m_input.url, url.c_str(), sizeof(this->m_input.url) - 1);
    this->m_input.scheme = ClassifyUrl(url.c_str()).scheme;
    this->m_input.timeout = timeoutSeconds;
    int r = m_rigReader->Open(this->m_input.url, timeoutSeconds);
    if (r < 0) return r;
    int count = m_rigReader->GetStreamCount();
    for (int index = 0; index < count; ++index) {
      QorStreamInfo info;
      if (m_rigReader->GetStreamInfo(&info, index) < 0) break;
      std::lock_guard<QorMutex> lock(this->m_streams.lock);
      if (info.type == QOR_STREAM_VIDEO && videoIndex < 0) {
        if (info.fps < 1.0) info.fps = 30.0;
        this->m_streams.video = info;
        videoIndex = index;
      } else if (info.type == QOR_STREAM_AUDIO && audioIndex < 0) {
        this->m_streams.audio = info;
        audioIndex = index;
      }
    }
    this->m_hasAudio = audioIndex >= 0 ? 1 : 0;
    this->m_clock.SetLastVideoPts(-1);
    return videoIndex >= 0 ? 0 : -1;
  }

  void Run() {
    qorplayertest::DriveState(this->m_playback, QOR_RECEIVE_STATE_PLAYING);
    m_result = std::async(std::launch::async,
                          [this] { return this->DemuxProcess(m_rigReader, videoIndex, audioIndex); });
  }

  // Stops the loop (bounded) and releases the reader; the loop's result, or
  // -1000 when it did not end in time.
  int Finish(int seconds = 20) {
    int r = 0;
    if (m_result.valid()) {
      qorplayertest::DriveState(this->m_playback, QOR_RECEIVE_STATE_STOPPED);
      // As the player's Stop does: the reader's waits end now.
      m_rigReader->Interrupt();
      if (m_result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return -1000;
      r = m_result.get();
    }
    // A loop that ended on its own leaves the state playing; the player's
    // Stop would wait for a receive thread this rig does not have.
    qorplayertest::DriveState(this->m_playback, QOR_RECEIVE_STATE_STOPPED);
    if (m_rigReader) {
      m_rigReader->Close();
      delete m_rigReader;
      m_rigReader = nullptr;
    }
    return r;
  }

  // The loop's own end (without a stop), bounded; -1000 on time-out.
  int WaitResult(int seconds) {
    if (!m_result.valid()) return -1001;
    if (m_result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return -1000;
    return m_result.get();
  }

  QorPacketQueue& VideoPackets() { return this->m_videoPacketQueue; }
  size_t VideoQueued() { return this->m_videoPacketQueue.Size(); }
  size_t AudioQueued() { return this->m_audioPacketQueue.Size(); }
  // pts of the head and tail of a queue (-1 when empty).
  std::pair<int64_t, int64_t> VideoSpan() { return Span(this->m_videoPacketQueue); }
  std::pair<int64_t, int64_t> AudioSpan() { return Span(this->m_audioPacketQueue); }
  size_t SeeksQueued() {
    return this->m_seek.Requests().size();
  }
  // The read-ahead limits are reached: the loop reads nothing until a
  // consumer takes packets.
  bool QueuesAreFull() { return QorFileDemux(*this, false).QueuesFull(); }
  // The reads the loop has made so far.
  int Reads() { return reader->reads.load(); }
  // Waits (bounded) until the loop has made `n` reads after the count
  // `from` (taken with Reads() before the test changed what the loop sees):
  // a barrier after which every pass of the loop has seen that change.
  // Counted from before the change, since a loop that refills its queues at
  // once may have made all its reads before the test looks again.
  bool WaitReads(int n, int from) {
    return qortest::WaitUntil([&] { return reader->reads.load() >= from + n; }, std::chrono::seconds(30));
  }
  bool WaitReads(int n) { return WaitReads(n, Reads()); }
  bool VideoHeadIsKey() {
    QorPacketQueue::Locked queue = this->m_videoPacketQueue.Lock();
    return queue.Head() && queue.Head()->keyFrame == 1;
  }
  // Consumes up to n packets from the head of a queue, like a decode thread.
  void TakeVideo(size_t n) { this->m_videoPacketQueue.Drop(n); }
  // Takes everything queued, as the decode threads would: a loop that has
  // reached its read-ahead limits reads again.
  void TakeAll() {
    TakeVideo(VideoQueued());
    TakeAudio(AudioQueued(), false);
  }
  void TakeAudio(size_t n, bool setClock) {
    QorPacketQueue::Locked queue = this->m_audioPacketQueue.Lock();
    for (size_t i = 0; i < n && !queue.Empty(); ++i) {
      if (setClock) this->m_clock.SetAudioPts(queue.Head()->pts);
      queue.Drop(1);
    }
  }

  int videoIndex = -1;
  int audioIndex = -1;
  RigReader* reader = nullptr;  // made by Open, owned by the rig
  using Player::m_seek;
  using Player::m_clock;
  using Player::m_playback;

 private:
  static std::pair<int64_t, int64_t> Span(QorPacketQueue& packets) {
    QueueView view = packets.View();
    if (view.count == 0) return {-1, -1};
    return {view.headPts, view.tailPts};
  }

  IQorReader* m_rigReader = nullptr;
  std::future<int> m_result;
};

}  // namespace demuxtest
