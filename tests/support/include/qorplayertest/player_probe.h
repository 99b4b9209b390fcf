// What the player core's white-box tests use to drive a player's parts
// (for test programs that link the core's objects, qor_receiver_core).
#pragma once
#include <deque>
#include <utility>
#include <vector>

#include "player/base_player.h"
#include "player/playback_state.h"

namespace qorplayertest {

// Takes `state` to `target` through the events of the transition table (the
// only way a state changes), along the shortest way there. False when the
// table has none (it has one between any two states).
inline bool DriveState(QorPlaybackState& state, int target) {
  static const QorStateEvent kEvents[] = {QorStateEvent::kStart, QorStateEvent::kPause, QorStateEvent::kResume,
                                          QorStateEvent::kStop,  QorStateEvent::kClose};
  // Breadth first over the states, remembering the event that reached each.
  std::vector<std::pair<int, std::vector<QorStateEvent>>> seen = {{state.Get(), {}}};
  std::deque<size_t> open = {0};
  while (!open.empty()) {
    const size_t at = open.front();
    open.pop_front();
    if (seen[at].first == target) {
      for (QorStateEvent event : seen[at].second) state.Apply(event);
      return state.Get() == target;
    }
    for (QorStateEvent event : kEvents) {
      const int next = QorStateAfter(seen[at].first, event);
      bool known = false;
      for (const auto& entry : seen) known = known || entry.first == next;
      if (known) continue;
      std::vector<QorStateEvent> path = seen[at].second;
      path.push_back(event);
      seen.push_back({next, path});
      open.push_back(seen.size() - 1);
    }
  }
  return false;
}

// A player of kind `Player` whose parts a test drives directly: the parts are
// public here, and the test stands in for the threads it does not run.
template <class Player>
class PlayerProbe : public Player {
 public:
  using CQorBasePlayer::m_audioPacketQueue;
  using CQorBasePlayer::m_clock;
  using CQorBasePlayer::m_framePool;
  using CQorBasePlayer::m_hasAudio;
  using CQorBasePlayer::m_playback;
  using CQorBasePlayer::m_seek;
  using CQorBasePlayer::m_speed;
  using CQorBasePlayer::m_videoPacketQueue;

  // Installs a video decoder the test owns (the player does not free it).
  void UseVideoDecoder(IQorDecoder* decoder, int frameFormat = QOR_FRAME_YUV420P) {
    this->m_videoDecoder = decoder;
    this->m_videoFrameFormat = frameFormat;
    m_ownDecoder = decoder;
  }
  void SetVideoSize(int width, int height) {
    std::lock_guard<QorMutex> lock(this->m_streams.lock);
    this->m_streams.video.width = static_cast<uint32_t>(width);
    this->m_streams.video.height = static_cast<uint32_t>(height);
  }
  // Queues a packet of a few bytes at pts.
  static QorPacket* QueuePacket(QorPacketQueue& queue, int64_t pts, bool key) {
    QorPacket* packet = CreatePacket();
    const uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    Fill(packet, 0, bytes, sizeof bytes, key, pts);
    queue.Push(packet);
    return packet;
  }

  // No receive thread ran: the player goes back to ready, so that its
  // destructor's Stop waits for none; a decoder the test owns is left alone.
  ~PlayerProbe() override {
    DriveState(m_playback, QOR_RECEIVE_STATE_READY);
    if (this->m_videoDecoder == m_ownDecoder) this->m_videoDecoder = nullptr;
  }

 private:
  IQorDecoder* m_ownDecoder = nullptr;
};

}  // namespace qorplayertest
