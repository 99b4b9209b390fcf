/*
 * Each out-of-line member takes the lock of the part it touches: the position lock for the removal
 * order, or the heard-clock lock for the audio block map.
 */
#include "player/play_clock.h"

#include <mutex>

void QorPlayClock::NoteCurrentFrame(const QorFrame* frame, uint64_t order) {
  std::lock_guard<QorMutex> lock(m_positionLock);
  // Equal orders are refused too, so a frame noted twice changes nothing.
  if (order <= m_positionOrder) return;  // a frame that left the queue later is noted already
  m_positionOrder = order;
  m_nCurrentVideoPts = frame->pts;
  m_nCurrentVariablePts = frame->variablepts;
}

void QorPlayClock::ResetHeard(int64_t bytesPerSecond) {
  std::lock_guard<QorMutex> lock(m_heardClockLock);
  m_heardClock.Reset(bytesPerSecond);
}

void QorPlayClock::NoteQueued(int64_t firstByte, int64_t bytes, int64_t ptsUs) {
  std::lock_guard<QorMutex> lock(m_heardClockLock);
  m_heardClock.Queued(firstByte, bytes, ptsUs);
}

bool QorPlayClock::AudioClockUs(int64_t heardBytes, int64_t* ptsUs) {
  // A negative byte count answers from the atomic last-packet pts without taking the heard-clock
  // lock, and always succeeds.
  if (heardBytes < 0) {
    *ptsUs = m_nCurrentAudioPts.load();
    return true;
  }
  std::lock_guard<QorMutex> lock(m_heardClockLock);
  return m_heardClock.PtsAt(heardBytes, ptsUs);
}
