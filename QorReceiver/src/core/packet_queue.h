// QorPacketQueue: the demuxed packets of one stream on their way from the
// demux loop to a decode thread (a player has one for video, one for audio).
//
// Lock: m_lock guards m_packets, m_aborted and m_wakes; m_wake is signalled
// under it.
// Who writes:
// - the demux loop (receive thread) appends; a live player drops from the
//   head when the queue spans too much time (audio) or cuts video back to a
//   key frame; a seek empties both queues;
// - the decode thread takes from the head: the video thread removes the
//   packet it decoded, found again by identity (the queue may have been
//   emptied and refilled meanwhile), the audio thread pops the head;
// - the audio thread drops the oldest packets at a live start;
// - Process empties both once the decode threads have been joined.
// The queue owns the packets it holds and frees whatever it removes, except
// a packet popped with PopHead, which is the caller's.
//
// Every operation takes m_lock for its own duration. A Locked view holds it
// across several steps that must see one state of the queue (a look at the
// head and the decision on it, the live delay rules and the append). No
// other lock is taken while m_lock is held.
//
// WaitForPacket lets the consumer sleep until a packet comes, as ffplay's
// PacketQueue does; Wake ends such a wait early (a stop, the end of the
// input), Abort for good. Every removal notifies the room signal, when one
// is set, on which the demux loop waits while its read-ahead limits are
// reached.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/lock_order.h"
#include "core/qor_records.h"
#include "core/signal.h"

// One packet queue as the read-ahead rule sees it.
struct QueueView {
  size_t count = 0;
  int64_t headPts = 0;  // oldest queued packet
  int64_t tailPts = 0;  // newest queued packet
};

struct LiveVideoDrop {
  size_t keep = 0;        // packets kept at the head (the one being decoded)
  size_t drop = 0;        // packets removed right behind them
  bool keyFound = false;  // a key frame is queued behind the kept head
};
// The video drop of the live policy, given each queued packet's key-frame
// flag, head first: the head stays while the decode thread works on it
// (`headInFlight`); behind it, packets go up to the next key frame. keyFound
// is false when nothing but the kept head remains: the packets read next
// must then wait for a key frame, since their references are gone.
LiveVideoDrop PlanLiveVideoDrop(const std::vector<bool>& keyFrames, bool headInFlight);
// The drop of a queue that spans more than the maximum delay: as above, but
// up to the newest queued key frame rather than the next, so that the delay
// falls well under the maximum instead of staying just under it (a queue of
// several groups of pictures loses all but the last).
LiveVideoDrop PlanLiveVideoDropToNewestKey(const std::vector<bool>& keyFrames, bool headInFlight);
// The cut of a backlog below the maximum delay: up to the newest key frame
// queued behind the kept head; nothing when there is none (keyFound stays
// true: the queue keeps what its packets refer to, and waits for a key frame
// to cut to).
LiveVideoDrop PlanLiveVideoCatchUp(const std::vector<bool>& keyFrames, bool headInFlight);

class QorPacketQueue {
 public:
  explicit QorPacketQueue(const char* lockName);
  ~QorPacketQueue();  // frees the packets left
  QorPacketQueue(const QorPacketQueue&) = delete;
  QorPacketQueue& operator=(const QorPacketQueue&) = delete;

  // The queue under its lock until the view goes.
  class Locked {
   public:
    Locked(Locked&&) = default;
    size_t Size() const { return m_queue.m_packets.size(); }
    bool Empty() const { return m_queue.m_packets.empty(); }
    // The oldest packet (null when empty); it stays queued.
    QorPacket* Head() const { return m_queue.m_packets.empty() ? nullptr : m_queue.m_packets.front(); }
    QueueView View() const;
    std::vector<int64_t> Pts() const;  // head first
    void Push(QorPacket* packet);
    // Takes the oldest packet out and hands it to the caller; null when empty.
    QorPacket* PopHead();
    void Clean();
    void Drop(size_t n);
    bool Remove(QorPacket* packet);
    // The live drop (PlanLiveVideoDrop) applied: the packets it names are
    // freed.
    LiveVideoDrop DropToKeyFrame(bool headInFlight);
    // PlanLiveVideoDropToNewestKey applied.
    LiveVideoDrop DropToNewestKeyFrame(bool headInFlight);
    // PlanLiveVideoCatchUp applied; *keyPts: the pts of the key frame the
    // queue was cut to (untouched when nothing was dropped).
    LiveVideoDrop CatchUpToNewestKeyFrame(bool headInFlight, int64_t* keyPts);
    // Lets the lock go before the view does; the view is not used again.
    void Unlock() { m_hold.unlock(); }

   private:
    LiveVideoDrop Apply(const LiveVideoDrop& plan);
    std::vector<bool> KeyFrames() const;
    void Removed() const {
      if (m_queue.m_room) m_queue.m_room->Notify();
    }
    friend class QorPacketQueue;
    explicit Locked(QorPacketQueue& queue) : m_hold(queue.m_lock), m_queue(queue) {}
    std::unique_lock<QorRecursiveMutex> m_hold;
    QorPacketQueue& m_queue;
  };
  Locked Lock() { return Locked(*this); }

  // Appends at the back and wakes a waiting consumer.
  void Push(QorPacket* packet);
  size_t Size();
  bool Empty();
  QueueView View();
  // Frees every packet (CleanPacketQueue).
  void Clean();
  // Frees the min(n, size) oldest packets (DropPackets).
  void Drop(size_t n);
  // Removes and frees `packet` when it is still queued; false when it is not
  // (a clean-up or a drop freed it meanwhile), and then nothing is removed.
  bool Remove(QorPacket* packet);

  // Waits until a packet is queued (true), the queue is aborted, Wake is
  // called or `bound` has passed (false).
  bool WaitForPacket(std::chrono::microseconds bound);
  // Ends the waits in progress now.
  void Wake();
  // Notified (while m_lock is held) whenever packets leave the queue; set
  // before the threads start, it outlives the queue's use.
  void SetRoomSignal(QorSignal* room) { m_room = room; }
  // Wakes every waiter; WaitForPacket answers false from now on.
  void Abort();
  bool Aborted();

 private:
  QorRecursiveMutex m_lock;
  std::condition_variable_any m_wake;
  std::deque<QorPacket*> m_packets;
  bool m_aborted = false;
  uint64_t m_wakes = 0;
  QorSignal* m_room = nullptr;
};
