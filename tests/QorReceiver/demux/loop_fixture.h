// Runs a player's demux loop on its own thread with the real FFmpeg reader
// and no decode threads: the test stands in for the consumers (it reads the
// packet queues, plays the audio clock, marks the first picture decoded).
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/components.h"
#include "player/live_player.h"
#include "player/stream_player.h"

namespace demuxtest {

// The real reader with its Seek refused: FFmpeg rarely refuses a seek on
// inputs that can be served here, and the loop's retry rule needs one.
class SeekRefusingReader : public IQorReader {
 public:
  explicit SeekRefusingReader(IQorReader* inner) : m_inner(inner) {}
  ~SeekRefusingReader() override { delete m_inner; }
  int Open(const char* url, int timeoutSeconds) override { return m_inner->Open(url, timeoutSeconds); }
  int GetStreamCount() override { return m_inner->GetStreamCount(); }
  int GetStreamInfo(QorStreamInfo* out, int index) override { return m_inner->GetStreamInfo(out, index); }
  int Read(QorPacket* packet) override { return m_inner->Read(packet); }
  int Seek(int64_t) override {
    ++seekCalls;
    return -13;
  }
  int Close() override { return m_inner->Close(); }
  std::atomic<int> seekCalls{0};

 private:
  IQorReader* m_inner;
};

template <class Player>
class LoopRig : public Player {
 public:
  ~LoopRig() override { Finish(); }

  // Opens `url` like Process does and fills the stream records; negative on failure.
  int Open(const std::string& url, int timeoutSeconds = 10) {
    m_rigReader = CreateFFReader();
    if (!m_rigReader) return -1;
    if (refuseSeek) m_rigReader = refusing = new SeekRefusingReader(m_rigReader);
    std::strncpy(this->m_url, url.c_str(), sizeof(this->m_url) - 1);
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
  bool VideoHeadIsKey() {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    return !this->m_videoPacketQueue.empty() && this->m_videoPacketQueue.front()->keyFrame == 1;
  }
  // Consumes up to n packets from the head of a queue, like a decode thread.
  void TakeVideo(size_t n) {
    std::lock_guard<std::recursive_mutex> lock(this->m_videoPacketLock);
    CQorBasePlayer::DropPackets(this->m_videoPacketQueue, static_cast<unsigned>(n));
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
  bool refuseSeek = false;                 // set before Open
  SeekRefusingReader* refusing = nullptr;  // the wrapper when refuseSeek
  using Player::m_bHasSeekPosition;
  using Player::m_firstFrameDecoded;
  using Player::m_lastVideoPts;
  using Player::m_nCurrentAudioPts;
  using Player::m_nCurrentVideoPts;
  using Player::m_readEnd;
  using Player::m_seekPosition;

 private:
  IQorReader* m_rigReader = nullptr;
  std::future<int> m_result;
};

// Polls `condition` every 5 ms for at most timeoutMs.
template <class F>
bool WaitUntil(F condition, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace demuxtest
