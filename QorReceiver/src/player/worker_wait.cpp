/*
 * Maps each wait kind to its poll interval and sleeps it. QorWorkerWait is the only caller of
 * QorPollUs here; the computed waits and the deadline waits go straight to the platform sleeps.
 */
#include "player/worker_wait.h"

#include "platform/sleep.h"

int64_t QorPollUs(QorWait wait) {
  switch (wait) {
    case QorWait::kKeyFrame: return 10000;
    case QorWait::kNoFreeFrame: return 1000;
    case QorWait::kNoPicture: return 1000;
    case QorWait::kNothingToShow: return 1000;
    case QorWait::kAfterPlayOver: return 100000;
    case QorWait::kEndOfPlay: return 100000;
    case QorWait::kLastPicture: return 5000;
    case QorWait::kStartDelay: return 1000;
    case QorWait::kBehindVideo: return 5000;
    case QorWait::kSoundWaits: return 5000;
    case QorWait::kOutputFull: return 5000;
    case QorWait::kQueuesFull: return 1000;
    case QorWait::kAtEndOfInput: return 100000;
    case QorWait::kDecodingEnds: return 1000;
    case QorWait::kDecoderCache: return 1000;
    case QorWait::kNoMemory: return 1000;
    case QorWait::kStopCheck: return 10000;
  }
  // Reached only for a value outside the listed kinds, which then polls at 1 ms.
  return 1000;
}

// The interval is converted to milliseconds by integer division, so kKeyFrame's 10000 µs sleeps 10
// ms; every listed interval is a whole number of milliseconds.
void QorWorkerWait(QorWait wait) { qor_platform::SleepMs(static_cast<unsigned>(QorPollUs(wait) / 1000)); }

void QorWorkerWaitUs(int64_t us) { qor_platform::SleepUs(us); }

void QorWorkerWaitUntil(int64_t deadlineUs) { qor_platform::SleepUntilUs(deadlineUs); }
