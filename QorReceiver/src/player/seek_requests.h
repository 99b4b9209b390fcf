// QorSeekRequests: the seeks a host asks for and the one in progress, and
// the decoding flag the seek's clean-up waits on.
//
// - m_seekQueue (guarded by m_seekLock): targets in microseconds, oldest
//   first. A host thread appends (Seek); the receive thread (the file demux
//   loop) keeps the newest, serves it and removes it. m_seekLock is also held
//   while a seek is served, from the removal of the request until the seek
//   is marked in progress: a host's Seek meanwhile waits there. Inside it
//   the serving takes the stream records' lock and the video decoder mutex
//   (the decoder is emptied), and the frame pool's locks.
// - m_bHasSeekPosition and m_seekPosition: the seek in progress and the
//   pts frames are compared with. The receive thread sets them (and lowers
//   the target when the input ends before it); the render thread completes
//   the seek when a frame reaches the target; Close clears them. The decode
//   threads and the demux loop read them.
// - m_decoding: set by the video decode thread, under the video packet
//   queue's lock, when it takes the head packet for a decoder call; cleared
//   when the call returns. A seek's clean-up, holding that queue's lock,
//   waits until it is clear; the live drop leaves that packet queued.
// The flags and the target are atomics; only the queue needs the lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/lock_order.h"
#include "core/signal.h"

class QorSeekRequests {
 public:
  // Host thread: queues a target (microseconds).
  void Request(int64_t targetUs);
  bool HasRequest();
  std::vector<int64_t> Requests();  // oldest first
  // Receive thread: keeps only the newest request, which stays queued until
  // it is served, and answers it; false when none is queued.
  bool Newest(int64_t* targetUs);
  // Removes the oldest request (one given up); a newer one stays.
  void DropOldest();

  // The seek lock held while a request is served.
  class Serving {
   public:
    explicit Serving(QorSeekRequests& seek) : m_hold(seek.m_seekLock), m_seek(seek) {}
    // Removes the request being served (the oldest); one queued meanwhile
    // waits for the next pass.
    void DropServed() {
      if (!m_seek.m_seekQueue.empty()) m_seek.m_seekQueue.pop_front();
    }

   private:
    std::lock_guard<QorRecursiveMutex> m_hold;
    QorSeekRequests& m_seek;
  };

  // The seek in progress.
  bool InProgress() const { return m_bHasSeekPosition.load(); }
  int64_t Target() const { return m_seekPosition.load(); }
  // The pts frames are compared with (set before the seek is marked in
  // progress, or lowered while it is).
  void SetTarget(int64_t pts) { m_seekPosition = pts; }
  void MarkInProgress() {
    m_bHasSeekPosition = true;
    if (m_changed) m_changed->Wake();
  }
  // The frame that completes the seek has come (render thread), or the
  // player closes: no seek in progress, target 0.
  void Complete() {
    m_bHasSeekPosition = false;
    m_seekPosition = 0;
    if (m_changed) m_changed->Wake();
  }
  // Woken when a seek starts or ends: loops that wait while paused look
  // again (a paused player shows the picture at a seek's target). Set once,
  // before the threads start; QorSignal's lock is a leaf, so any holder of
  // other locks may wake it.
  void SetChangeSignal(QorSignal* changed) { m_changed = changed; }

  // The video decode thread's decoder call on the head packet.
  void SetDecoding(bool decoding) { m_decoding = decoding; }
  bool Decoding() const { return m_decoding.load(); }

 private:
  QorRecursiveMutex m_seekLock{QorLockRank::kSeek, "m_seekLock"};
  std::deque<int64_t> m_seekQueue;
  std::atomic<bool> m_bHasSeekPosition{false};
  std::atomic<int64_t> m_seekPosition{0};
  std::atomic<bool> m_decoding{false};
  QorSignal* m_changed = nullptr;
};
