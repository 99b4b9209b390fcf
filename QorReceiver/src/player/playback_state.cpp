/*
 * QorStateAfter is a pure table lookup. Apply runs it under the recursive state lock and calls the
 * change hook only after that lock is left. The end-of-play flags change by atomic
 * read-modify-write. The receive thread's finished flag pairs a plain mutex with a condition
 * variable for Stop's wait.
 */
#include "player/playback_state.h"

int QorStateAfter(int state, QorStateEvent event) {
  const bool running = state == QOR_RECEIVE_STATE_PLAYING || state == QOR_RECEIVE_STATE_PAUSED;
  switch (event) {
    case QorStateEvent::kStart:
      return state == QOR_RECEIVE_STATE_READY ? QOR_RECEIVE_STATE_PLAYING : state;
    case QorStateEvent::kStartFailed:
      return state == QOR_RECEIVE_STATE_PLAYING ? QOR_RECEIVE_STATE_READY : state;
    case QorStateEvent::kPause:
    case QorStateEvent::kPlayFinished:
      return state == QOR_RECEIVE_STATE_PLAYING ? QOR_RECEIVE_STATE_PAUSED : state;
    case QorStateEvent::kResume:
      return state == QOR_RECEIVE_STATE_PAUSED ? QOR_RECEIVE_STATE_PLAYING : state;
    case QorStateEvent::kStop:
    case QorStateEvent::kFail:
    case QorStateEvent::kReceiveExit:
      // Example: a player still ready that meets Stop stays ready; only playing or paused reach
      // stopped.
      return running ? QOR_RECEIVE_STATE_STOPPED : state;
    case QorStateEvent::kClose:
      return state == QOR_RECEIVE_STATE_STOPPED ? QOR_RECEIVE_STATE_READY : state;
  }
  return state;
}

bool QorPlaybackState::Apply(QorStateEvent event, int* before) {
  {
    std::lock_guard<QorRecursiveMutex> lock(m_stateLock);
    const int state = m_eState.load();
    if (before) *before = state;
    const int after = QorStateAfter(state, event);
    // An event that does not apply returns false and skips the hook, so waiting workers are not
    // woken for nothing.
    if (after == state) return false;
    m_eState = after;
  }
  Changed();
  return true;
}

bool QorPlaybackState::Playing() {
  std::lock_guard<QorRecursiveMutex> lock(m_stateLock);
  return m_eState.load() == QOR_RECEIVE_STATE_PLAYING;
}

bool QorPlaybackState::PlayFinished() {
  uint32_t end = m_end.load();
  // compare_exchange_weak reloads `end` when it fails, so a FrameHandedOff that clears kDrained in
  // between ends the loop with false instead of setting kPlayOver.
  while (end & kDrained) {
    if (m_end.compare_exchange_weak(end, end | kPlayOver)) return true;
  }
  return false;
}

void QorPlaybackState::MarkRunning() {
  std::lock_guard<QorMutex> lock(m_finishedLock);
  m_receiveFinished = false;
}

void QorPlaybackState::MarkFinished() {
  // Notified under the lock: a Stop waiting here returns (and its player
  // may be deleted) only once this thread has let the lock go.
  std::lock_guard<QorMutex> lock(m_finishedLock);
  m_receiveFinished = true;
  m_finishedCond.notify_all();
}

bool QorPlaybackState::Finished() {
  std::lock_guard<QorMutex> lock(m_finishedLock);
  return m_receiveFinished;
}

void QorPlaybackState::WaitFinished() {
  std::unique_lock<QorMutex> lock(m_finishedLock);
  // The predicate covers spurious wake-ups and a MarkFinished that ran before this wait began.
  m_finishedCond.wait(lock, [this] { return m_receiveFinished; });
}
