/*
 * Counts the frames alive, recycles or frees the frames given back, and holds the single due-frame
 * slot shared by the render thread and the host's update call.
 */
#include "core/frame_pool.h"

#include <mutex>

#include "tamrel_logger.h"

// With three pool frames, four alive (one slow-motion copy) means the frame given back is freed;
// three alive sends it back to the free queue.
bool FreeAfterShowing(int liveFrames, int poolFrames) { return liveFrames > poolFrames; }

QorFramePool::~QorFramePool() { FreeAll(); }

void QorFramePool::Add(QorFrame* frame) {
  ++m_liveFrames;
  m_freeRenderFrame.Push(frame);
}

void QorFramePool::ShowCopy(QorFrame* copy) {
  ++m_liveFrames;
  m_showRenderFrame.Push(copy);
}

void QorFramePool::Release(QorFrame* frame) {
  if (!frame) return;
  int live = m_liveFrames.load();
  // A failed compare-exchange reloads live; if another release has meanwhile brought the count
  // down to the pool size, the loop ends and this frame is recycled instead.
  while (FreeAfterShowing(live)) {
    if (m_liveFrames.compare_exchange_weak(live, live - 1)) {
      TAMREL_LOG(TAMREL_LOG_DEBUG, "CQorBasePlayer::Rendering",
                 "m_showRenderFrame.Size():%d >3.delete m_freeRenderFrame:%d",
                 static_cast<int>(m_showRenderFrame.Size()), static_cast<int>(m_freeRenderFrame.Size()));
      DeleteFrame(frame);
      return;
    }
  }
  // The decoder may reuse the buffer of the picture this frame held.
  ReleaseFrameReference(frame);
  m_freeRenderFrame.Push(frame);
}

void QorFramePool::OfferDue(QorFrame* frame) {
  QorFrame* undrawn = nullptr;
  {
    // Only the swap is done under m_dueLock, and the displaced frame is released after it, because
    // Release pushes onto a queue that takes its own lock.
    std::lock_guard<QorMutex> lock(m_dueLock);
    undrawn = m_dueFrame;
    m_dueFrame = frame;
  }
  // The host did not update in time for it: a newer frame is due now.
  Release(undrawn);
}

QorFrame* QorFramePool::TakeDue() {
  std::lock_guard<QorMutex> lock(m_dueLock);
  QorFrame* frame = m_dueFrame;
  m_dueFrame = nullptr;
  return frame;
}

void QorFramePool::Abort() {
  m_freeRenderFrame.Abort();
  m_showRenderFrame.Abort();
}

void QorFramePool::FreeAll() {
  while (QorFrame* frame = m_freeRenderFrame.Pop()) DeleteFrame(frame);
  while (QorFrame* frame = m_showRenderFrame.Pop()) DeleteFrame(frame);
  DeleteFrame(TakeDue());
  // The count is reset only after every frame is freed, since the slow-motion copies ShowCopy
  // counted are gone too.
  m_liveFrames = 0;
}
