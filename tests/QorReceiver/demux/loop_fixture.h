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
#include "player/live_player.h"
#include "player/stream_player.h"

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
    std::strncpy(this->m_url, url.c_str(), sizeof(this->m_url) - 1);
    this->m_scheme = ClassifyUrl(url.c_str()).scheme;
    this->m_timeout = timeoutSeconds;
    int r = m_rigReader->Open(this->m_url, timeoutSeconds);
    if (r < 0) return r;
    int count = m_rigReader->GetStreamCount();
    for (int index = 0; index < count; ++index) {
      QorStreamInfo info;
      if (m_rigReader->GetStreamInfo(&info, index) < 0) break;
      std::lock_guard<std::mutex> lock(this->m_streamInfoLock);
      if (info.type == QOR_STREAM_VIDEO && videoIndex < 0) {
        if (info.fps < 1.0) info.fps = 30.0;
        this->m_videoStreamInfo = info;
        videoIndex = index;
      } else if (info.type == QOR_STREAM_AUDIO && audioIndex < 0) {
        this->m_audioStreamInfo = info;
        audioIndex = index;
      }
    }
    this->m_hasAudio = audioIndex >= 0 ? 1 : 0;
    this->m_lastVideoPts = -1;
    return videoIndex >= 0 ? 0 : -1;
  }

  void Run() {
    this->m_eState = QOR_RECEIVE_STATE_PLAYING;
    m_result = std::async(std::launch::async,
                          [this] { return this->DemuxProcess(m_rigReader, videoIndex, audioIndex); });
  }

  // Stops the loop (bounded) and releases the reader; the loop's result, or
  // -1000 when it did not end in time.
  int Finish(int seconds = 20) {
    int r = 0;
    if (m_result.valid()) {
      this->m_eState = QOR_RECEIVE_STATE_STOPPED;
      // As the player's Stop does: the reader's waits end now.
      m_rigReader->Interrupt();
      if (m_result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return -1000;
      r = m_result.get();
    }
    // A loop that ended on its own leaves the state playing; the player's
    // Stop would wait for a receive thread this rig does not have.
    this->m_eState = QOR_RECEIVE_STATE_STOPPED;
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

  std::recursive_mutex& VideoLock() { return this->m_videoPacketLock; }
  std::deque<QorPacket*>& VideoQueue() { return this->m_videoPacketQueue; }
  size_t VideoQueued() {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    return this->m_videoPacketQueue.size();
  }
  size_t AudioQueued() {
    std::lock_guard<std::recursive_mutex> lock(this->m_audioPacketLock);
    return this->m_audioPacketQueue.size();
  }
  // pts of the head and tail of a queue (-1 when empty).
  std::pair<int64_t, int64_t> VideoSpan() {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    if (this->m_videoPacketQueue.empty()) return {-1, -1};
    return {this->m_videoPacketQueue.front()->pts, this->m_videoPacketQueue.back()->pts};
  }
  std::pair<int64_t, int64_t> AudioSpan() {
    std::lock_guard<std::recursive_mutex> lock(this->m_audioPacketLock);
    if (this->m_audioPacketQueue.empty()) return {-1, -1};
    return {this->m_audioPacketQueue.front()->pts, this->m_audioPacketQueue.back()->pts};
  }
  size_t SeeksQueued() {
    std::lock_guard<std::recursive_mutex> lock(this->m_seekLock);
    return this->m_seekQueue.size();
  }
  // The read-ahead limits are reached: the loop reads nothing until a
  // consumer takes packets.
  bool QueuesAreFull() { return this->QueuesFull(); }
  // Waits (bounded) until the loop has made `n` more reads: a barrier after
  // which every pass of the loop has seen what the test set before it.
  bool WaitReads(int n) {
    const int target = reader->reads.load() + n;
    return qortest::WaitUntil([&] { return reader->reads.load() >= target; }, std::chrono::seconds(30));
  }
  bool VideoHeadIsKey() {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    return !this->m_videoPacketQueue.empty() && this->m_videoPacketQueue.front()->keyFrame == 1;
  }
  // Consumes up to n packets from the head of a queue, like a decode thread.
  void TakeVideo(size_t n) {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    CQorBasePlayer::DropPackets(this->m_videoPacketQueue, static_cast<unsigned>(n));
  }
  // Takes everything queued, as the decode threads would: a loop that has
  // reached its read-ahead limits reads again.
  void TakeAll() {
    TakeVideo(VideoQueued());
    TakeAudio(AudioQueued(), false);
  }
  void TakeAudio(size_t n, bool setClock) {
    std::lock_guard<std::recursive_mutex> lock(this->m_audioPacketLock);
    for (size_t i = 0; i < n && !this->m_audioPacketQueue.empty(); ++i) {
      if (setClock) this->m_nCurrentAudioPts = this->m_audioPacketQueue.front()->pts;
      CQorBasePlayer::DropPackets(this->m_audioPacketQueue, 1);
    }
  }

  int videoIndex = -1;
  int audioIndex = -1;
  RigReader* reader = nullptr;  // made by Open, owned by the rig
  using Player::m_bHasSeekPosition;
  using Player::m_decoding;
  using Player::m_firstFrameDecoded;
  using Player::m_lastVideoPts;
  using Player::m_nCurrentAudioPts;
  using Player::m_nCurrentVideoPts;
  using Player::m_readEnd;
  using Player::m_seekLock;
  using Player::m_seekPosition;
  using Player::m_seekQueue;

 private:
  IQorReader* m_rigReader = nullptr;
  std::future<int> m_result;
};

}  // namespace demuxtest
