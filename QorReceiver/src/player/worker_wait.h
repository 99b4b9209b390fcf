// The waits of the player's loops: the worker threads, the demux loops and
// the seek's decoder clearing. Every wait goes through QorWorkerWait with
// its kind, and each kind's poll interval is written here once (most are the
// intervals the loops have always polled at).
//
// A loop waits when it has nothing to do this pass (a queue is empty, the
// player is paused, every frame is in use) and looks again afterwards; the
// pacing waits of the render and audio threads sleep until a deadline.
//
// Where what a loop waits for comes with a notification (a packet queued, a
// frame given back or shown, packets leaving a full queue), the loop waits
// on that condition instead of polling: the packet queues', the frame
// pool's, or the player's wake signal (QorSignal), and every change that
// ends such a wait otherwise (a stop or another state change, a seek
// request, the end of the input, a drained decoder) wakes the workers
// (CQorBasePlayer::WakeWorkers). kQorEventWaitBound only caps a wait whose
// event would be missed; those waits are named here with their kinds.
#pragma once
#include <chrono>
#include <cstdint>

enum class QorWait {
  // Video decode thread.
  kKeyFrame,        // no packet yet while waiting for the first key frame
  kNoFreeFrame,     // every frame of the pool is in use
  kNoPicture,       // the decoder took the packet and gave no picture
  // Render thread.
  kNothingToShow,   // the show queue is empty
  kAfterPlayOver,   // a picture was shown after the end of play
  kEndOfPlay,       // the end of play after the queue ran empty
  kLastPicture,     // the end of play after the last picture of a drained decoder
  // Audio decode thread.
  kStartDelay,      // a live start's delay rule waits for the first picture
  kBehindVideo,     // a packet after a variable-speed range waits for the video
  kSoundWaits,      // the sound waits for the first picture
  kOutputFull,      // the audio output refused the block
  // Demux loops (receive thread).
  kQueuesFull,      // the read-ahead limits are reached
  kAtEndOfInput,    // the end of the input has been read
  kDecodingEnds,    // a seek waits for the video thread's decoder call
  kDecoderCache,    // between two calls that empty the decoder for a seek
  kNoMemory,        // no packet record could be made
  kStopCheck,       // the longest slice of a computed wait between stop checks
};

// The poll interval of a wait, microseconds.
int64_t QorPollUs(QorWait wait);

// The longest a condition wait lasts when no notification comes. Waits on a
// condition: kKeyFrame, kNoFreeFrame and kNoPicture (video decode thread:
// the video packet queue, the free frames), kNothingToShow (render thread:
// the shown frames), kQueuesFull (file demux: the wake signal), and the
// video and audio decode threads' waits for a packet. The loops that the
// player's state keeps idle (paused with no seek in progress, the end of
// play reported) wait on the wake signal for a change of state
// (CQorBasePlayer::WaitForStateChange). The others poll at QorPollUs: the
// start-only waits (kStartDelay, kSoundWaits, kBehindVideo), the waits at
// the end of play and of the input, back-offs and the seek's clean-up.
constexpr std::chrono::microseconds kQorEventWaitBound{100000};

// Sleeps the wait's interval.
void QorWorkerWait(QorWait wait);
// Sleeps a computed time (a back-off), microseconds.
void QorWorkerWaitUs(int64_t us);
// Sleeps until the monotonic clock reaches `deadlineUs` (pacing).
void QorWorkerWaitUntil(int64_t deadlineUs);
