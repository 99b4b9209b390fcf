// QorPlaybackState: a player's state, the end of its input as its threads
// reach it, the first-picture milestones, and whether its receive thread
// has finished.
//
// The state (m_eState) changes only through the events of the transition
// table (QorStateAfter), each applied under m_stateLock:
//   ready (0)           -> playing (1)  Start
//   playing             -> ready        StartFailed (no receive thread)
//   playing             -> paused (4)   Pause; PlayFinished (render thread)
//   paused              -> playing      Resume
//   playing or paused   -> stopped (2)  Stop; Fail (a worker's fatal error);
//                                       ReceiveExit (the exit path of Process)
//   stopped             -> ready        Close
// Any other event leaves the state as it is. m_stateLock is recursive: the
// audio callback runs under it (WhilePlaying), and a host may pause, resume
// or stop the player from there. The worker loops read the state without it.
//
// The end of the input, one word of flags (QorEndOfStream), each change one
// named transition (an atomic read-modify-write):
// - InputEnded / InputResumed: the receive thread has read the end of the
//   input / has queued video again (m_readEnd);
// - DrainStarted, Drained: the video decode thread has asked the decoder for
//   what it holds (m_flushEnd) / the decoder has given everything
//   (m_decEnd);
// - FrameHandedOff: the video thread queued a new picture: neither drained
//   nor over any more;
// - PlayFinished: the render thread reported the end of play (m_playOver);
//   only while still drained, so a picture handed off meanwhile (a seek at
//   the end of play) is never hidden behind a stale end;
// - SeekCompleted: the render thread completed a seek (clears the drain
//   request); StopRequested and ReadAgain clear the end of the input and
//   the drained decoder.
// The four flags stay flags: the threads reach every combination of them
// (the input may go on after a drain, a seek completes after a new drain
// has begun), so no exclusive state covers them.
//
// Milestones, each set once per play by one thread and read by others (and
// the live start's delay rule, asked for by the receive thread and cleared
// by the audio thread that applies it):
// the first picture left the decoder (video thread; the file demux serves
// seeks only after it), the decoder gave output (video thread; the
// first-frame report counts from it), a picture of pts 50001 or more was
// shown (render thread; the sound waits for it).
//
// The finished flag (m_receiveFinished, guarded by m_finishedLock, a leaf,
// with m_finishedCond): cleared by Start, set by the receive thread as its
// last touch of the player; Stop waits on the condition.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "QorReceiver/media_player.h"
#include "core/lock_order.h"

enum class QorStateEvent {
  kStart,
  kStartFailed,
  kPause,
  kPlayFinished,
  kResume,
  kStop,
  kFail,
  kReceiveExit,
  kClose,
};

// The state after `event` in `state` (the transition table above); `state`
// itself when the event does not apply there.
int QorStateAfter(int state, QorStateEvent event);

enum QorEndOfStream : uint32_t {
  kInputEnded = 1u << 0,    // m_readEnd
  kDrainStarted = 1u << 1,  // m_flushEnd
  kDrained = 1u << 2,       // m_decEnd
  kPlayOver = 1u << 3,      // m_playOver
};

class QorPlaybackState {
 public:
  // Called (with no lock of this object held) after every change of the
  // state and when the input ends, the decoder has drained or a stop clears
  // them: the player wakes its waiting workers there. Set once, before any
  // thread runs.
  void SetChangeHook(std::function<void()> hook) { m_changed = std::move(hook); }

  int Get() const { return m_eState.load(); }
  // Applies `event` under the state lock; true when the state changed.
  // `before`: the state the event met.
  bool Apply(QorStateEvent event, int* before = nullptr);
  // Under the state lock: whether the player is playing.
  bool Playing();
  // Runs `f` under the state lock when the player is playing (the audio
  // callback: a paused or stopped player delivers nothing); false otherwise.
  template <typename F>
  bool WhilePlaying(F&& f) {
    std::lock_guard<QorRecursiveMutex> lock(m_stateLock);
    if (m_eState.load() != QOR_RECEIVE_STATE_PLAYING) return false;
    f();
    return true;
  }

  // End of the input.
  void InputEnded() {
    m_end.fetch_or(kInputEnded);
    Changed();
  }
  void InputResumed() { m_end.fetch_and(~static_cast<uint32_t>(kInputEnded)); }
  void DrainStarted() { m_end.fetch_or(kDrainStarted); }
  void Drained() {
    m_end.fetch_or(kDrained);
    Changed();
  }
  // True when it cleared the end of play.
  bool FrameHandedOff() {
    return (m_end.fetch_and(~static_cast<uint32_t>(kDrained | kPlayOver)) & (kDrained | kPlayOver)) != 0;
  }
  void RenderStarted() { m_end.fetch_and(~static_cast<uint32_t>(kPlayOver)); }
  // Sets the end of play unless a picture was handed off since the decoder
  // drained; true when set.
  bool PlayFinished();
  // Clears the drain request; true when it was set.
  bool SeekCompleted() { return (m_end.fetch_and(~static_cast<uint32_t>(kDrainStarted)) & kDrainStarted) != 0; }
  void StopRequested() {
    m_end.fetch_and(~static_cast<uint32_t>(kInputEnded | kDrained));
    Changed();
  }
  void ReadAgain() { StopRequested(); }
  bool HasInputEnded() const { return (m_end.load() & kInputEnded) != 0; }
  bool HasDrainStarted() const { return (m_end.load() & kDrainStarted) != 0; }
  bool IsDrained() const { return (m_end.load() & kDrained) != 0; }
  bool IsPlayOver() const { return (m_end.load() & kPlayOver) != 0; }
  uint32_t EndOfStream() const { return m_end.load(); }

  // Milestones.
  void MarkFirstFrameDecoded() { m_firstFrameDecoded = true; }
  bool FirstFrameDecoded() const { return m_firstFrameDecoded.load(); }
  void MarkDecoderOutput() { m_hasDecodedFrame = true; }
  bool DecoderGaveOutput() const { return m_hasDecodedFrame.load(); }
  // True for the call that marks it.
  bool MarkVideoShown() { return !m_showVideoFirst.exchange(true); }
  bool VideoShown() const { return m_showVideoFirst.load(); }
  // The start-delay rule of a live start (m_reduceStartDelay): the receive
  // thread asks for it at each start of its read loop, the audio thread
  // applies it and clears it.
  void SetStartDelayRule(bool due) { m_reduceStartDelay = due; }
  bool StartDelayRuleDue() const { return m_reduceStartDelay.load(); }

  // The receive thread.
  void MarkRunning();
  void MarkFinished();
  bool Finished();
  void WaitFinished();

 private:
  void Changed() const {
    if (m_changed) m_changed();
  }

  std::function<void()> m_changed;
  std::atomic<int> m_eState{QOR_RECEIVE_STATE_READY};
  QorRecursiveMutex m_stateLock{QorLockRank::kState, "m_stateLock"};  // serialises changes of m_eState
  std::atomic<uint32_t> m_end{0};                                     // QorEndOfStream flags
  std::atomic<bool> m_firstFrameDecoded{false};
  std::atomic<bool> m_hasDecodedFrame{false};
  std::atomic<bool> m_showVideoFirst{false};
  std::atomic<bool> m_reduceStartDelay{false};
  QorMutex m_finishedLock{QorLockRank::kLeaf, "m_finishedLock"};  // guards m_receiveFinished
  std::condition_variable_any m_finishedCond;
  bool m_receiveFinished = false;
};
