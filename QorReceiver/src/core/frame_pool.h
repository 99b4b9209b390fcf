// QorFramePool: the frames a player decodes its pictures into, and where
// they wait between the video decode thread and the render side.
//
// - m_freeRenderFrame: frames ready to receive a picture;
// - m_showRenderFrame: decoded pictures, in the order they left the decoder,
//   waiting for the render thread;
// - m_dueFrame: the texture road's slot. Without a video callback the render
//   thread puts the frame that is due here (newest wins: a frame still
//   undrawn goes back to the pool) and the host's update call takes it out
//   and draws it, so each frame handed over is drawn at most once and never
//   before it is due;
// - m_liveFrames: frames alive, the pool's own plus slow-motion copies not
//   freed yet.
//
// Who calls: the video decode thread makes the pool's frames (Add), takes
// free ones (TakeFree, ReturnFree when no picture came out) and queues
// pictures and slow-motion copies (Show, ShowCopy); the render thread takes
// them (TakeShown), offers the due one (OfferDue) and gives each back
// (Release); the host's update call takes the due frame (TakeDue) and gives
// it back; a seek on the receive thread moves what is queued back; Close
// aborts the queues and frees every frame (FreeAll).
//
// The recycling rule, here only: a frame given back returns to the free
// queue (letting go of the decoder's picture it held by reference) while no
// more than the pool's frames are alive (FreeAfterShowing);
// beyond them it is freed, so slow motion holds no more than the copies in
// flight. Release counts down with a compare-exchange, so of two consumers
// releasing at once only one frees the frame that takes the count down.
//
// Locks: each queue has its own mutex (CMessageQueue); m_dueLock guards
// m_dueFrame. All three are leaves: nothing else is taken while one is held.
// m_liveFrames is an atomic.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/lock_order.h"
#include "core/message_queue.h"
#include "core/qor_records.h"

// The frames the video decode thread makes at its start and decodes into.
constexpr int kPoolFrames = 3;

// Whether a frame that has been shown, drawn or dropped is freed rather than
// put back into the free pool, given the frames alive (pool frames and
// slow-motion copies, this one included): the free pool never gets more than
// the decoder's own frames back, so the copies of slow motion go once they
// are drawn, whichever frames they were.
bool FreeAfterShowing(int liveFrames, int poolFrames = kPoolFrames);

class QorFramePool {
 public:
  QorFramePool() = default;
  ~QorFramePool();  // frees the frames left
  QorFramePool(const QorFramePool&) = delete;
  QorFramePool& operator=(const QorFramePool&) = delete;

  // Video decode thread.
  // A frame made for the pool: counted and free.
  void Add(QorFrame* frame);
  // A free frame, or null when none is free.
  QorFrame* TakeFree() { return m_freeRenderFrame.Pop(); }
  // A free frame that received no picture goes back as it is.
  void ReturnFree(QorFrame* frame) { m_freeRenderFrame.Push(frame); }
  // A decoded picture for the render side (wakes a waiting consumer).
  void Show(QorFrame* frame) { m_showRenderFrame.Push(frame); }
  // A slow-motion copy: counted, then shown like a picture.
  void ShowCopy(QorFrame* copy);

  // Render side. The oldest decoded picture, or null; `order` as
  // CMessageQueue::Pop gives it.
  QorFrame* TakeShown(uint64_t* order = nullptr) { return m_showRenderFrame.Pop(order); }
  // A frame shown, drawn or dropped: back to the free queue, or freed by the
  // recycling rule. Null is ignored.
  void Release(QorFrame* frame);
  // Puts the due frame into the slot; one still undrawn there is released.
  void OfferDue(QorFrame* frame);
  // Takes the due frame out (null when none); the slot is empty afterwards.
  QorFrame* TakeDue();
  // Releases the undrawn due frame (a seek, the end of play).
  void RecycleDue() { Release(TakeDue()); }

  size_t FreeCount() { return m_freeRenderFrame.Size(); }
  size_t ShowCount() { return m_showRenderFrame.Size(); }
  int LiveFrames() const { return m_liveFrames.load(); }

  // Waits up to `bound` for a free frame, or for a decoded picture; null
  // when none came or the pool is aborted and empty.
  QorFrame* WaitFree(std::chrono::microseconds bound) { return m_freeRenderFrame.WaitPopFor(bound); }
  // Wait up to `bound` until a frame is free, or a decoded picture waits to
  // be shown, without taking it (the caller looks at the player's state
  // first); true when one is there. Wake and Abort end them early.
  bool WaitUntilFree(std::chrono::microseconds bound) { return m_freeRenderFrame.WaitNotEmptyFor(bound); }
  bool WaitUntilShown(std::chrono::microseconds bound) { return m_showRenderFrame.WaitNotEmptyFor(bound); }
  QorFrame* WaitShown(std::chrono::microseconds bound, uint64_t* order = nullptr) {
    return m_showRenderFrame.WaitPopFor(bound, order);
  }
  // Ends the waits in progress now (a stop, the end of the input).
  void Wake() {
    m_freeRenderFrame.Wake();
    m_showRenderFrame.Wake();
  }
  // Wakes every waiter for good (Close).
  void Abort();
  // Frees every frame in both queues and the due slot; nothing is alive
  // afterwards. Only once no thread takes or releases frames any more.
  void FreeAll();

 private:
  CMessageQueue<QorFrame*> m_freeRenderFrame;
  CMessageQueue<QorFrame*> m_showRenderFrame;
  QorMutex m_dueLock{QorLockRank::kLeaf, "m_dueLock"};  // guards m_dueFrame
  QorFrame* m_dueFrame = nullptr;
  std::atomic<int> m_liveFrames{0};
};
