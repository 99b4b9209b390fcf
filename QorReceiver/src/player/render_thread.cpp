// The render thread ("render_thread"): paces decoded frames at the video
// frame rate with a small correction towards the audio clock, hands each to
// the host's video callback, returns it to the pool, completes seeks and
// reports the end of play (code 101).
//
// Pacing runs on deadlines of the monotonic clock in microseconds: each
// frame's slot starts where the previous one's planned end was (a wake-up
// late by up to 50 ms is charged to the previous slot), so exact sleeps
// neither speed the video up nor make it judder.
//
// m_stateLock is held only for the playing-or-seek test and for the end of
// play's state change, never across a host callback.
//
// Both roads are paced here. On the callback road the frame goes to the
// host's video callback; on the texture road (no video callback) it is put
// into the due slot when it is due, and the host's update call draws it from
// there: the update call never takes frames from the show queue itself, so a
// host that updates at 60 Hz neither speeds the video up nor waits for it.
#include "player/base_player.h"
#include "player/player_rules.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

#define RLOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

namespace {
constexpr int64_t kMaxChargedLateUs = 50000;
constexpr int64_t kShowFirstMinPts = 50001;
}  // namespace

int CQorBasePlayer::Rendering(void* player) { return static_cast<CQorBasePlayer*>(player)->RunRendering(); }

int CQorBasePlayer::GetFrameInterval(bool noAudioSync) {
  double fps = m_videoStreamInfo.fps;
  int interval = 33000;
  if (fps > 0.0 && fps < 150.0) {
    int hundredths = static_cast<int>(fps * 100);
    if (hundredths > 0) interval = 100000000 / hundredths;  // rates below 0.01 fps keep 33000
  }
  int64_t audioUs = 0;
  if (!noAudioSync && m_hasAudio.load() && AudioClockUs(&audioUs)) {
    int64_t d = m_nCurrentVideoPts.load() - audioUs;
    if (d < -100000) return interval - interval / 4;  // video late: catch up
    if (d > 100000) return interval + interval / 4;   // video early: slow down
  }
  return interval;
}

bool CQorBasePlayer::AudioClockUs(int64_t* ptsUs) {
  // The output and m_noAudioOutput are set before the workers start and
  // stay until they are joined.
  const int64_t heard = m_audioRender && !m_noAudioOutput ? m_audioRender->HeardBytes() : -1;
  if (heard < 0) {
    *ptsUs = m_nCurrentAudioPts.load();
    return true;
  }
  std::lock_guard<std::mutex> lock(m_heardClockLock);
  return m_heardClock.PtsAt(heard, ptsUs);
}

int CQorBasePlayer::RunRendering() {
  static const char kFunc[] = "CQorBasePlayer::Rendering";
  m_playOver = false;
  bool planned = false;  // nextSlot holds the planned end of the last slot
  int64_t nextSlot = 0;
  int noCallbackLogs = 0;

  for (;;) {
    int state = m_eState.load();
    if (state == QOR_RECEIVE_STATE_STOPPED) {
      RLOG(TAMREL_LOG_INFO, kFunc, "video Rendering thread exit");
      return 0;
    }
    if (state == QOR_RECEIVE_STATE_PAUSED && !m_bHasSeekPosition.load()) {
      planned = false;
      qor_platform::SleepMs(1);
      continue;
    }
    if (m_decEnd.load() && m_playOver.load()) {
      qor_platform::SleepMs(5);
      continue;
    }

    int64_t frameStart = qor_platform::MonotonicUs();
    if (planned && !m_bHasSeekPosition.load()) {
      int64_t late = frameStart - nextSlot;
      if (late >= 0 && late <= kMaxChargedLateUs) frameStart = nextSlot;
    }

    uint64_t order = 0;
    QorFrame* frame = m_showRenderFrame.Pop(&order);
    if (!frame) {
      qor_platform::SleepMs(1);
      // The queue ran empty after the last picture: only once the decoder
      // has drained can nothing more come (with B-frames the last packet read
      // is not the last picture shown). The drained flag is set after the
      // last picture was queued, so the queue is looked at again after it.
      int64_t last = m_lastVideoPts.load();
      if (!m_playOver.load() && m_decEnd.load() && m_showRenderFrame.Size() == 0 && last != -1 &&
          m_nCurrentVideoPts.load() >= last) {
        EndOfPlay(true);
      }
      continue;
    }

    bool seekDone = false;
    if (m_bHasSeekPosition.load()) {
      int64_t target = m_seekPosition.load();
      RLOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d m_bHasSeekPosition: m_seekPosition = %lld, pts = %lld",
           m_jSdkObject, static_cast<long long>(target), static_cast<long long>(frame->pts));
      if (frame->pts < target && !m_decEnd.load()) {
        // Before the target: dropped unseen, no pacing.
        ReleaseShownFrame(frame);
        continue;
      }
      if (frame->pts < target) {
        RLOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d decEnd seek over: m_seekPosition = %lld, pts = %lld",
             m_jSdkObject, static_cast<long long>(target), static_cast<long long>(frame->pts));
      } else {
        RLOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d seek over: m_seekPosition = %lld, pts = %lld", m_jSdkObject,
             static_cast<long long>(target), static_cast<long long>(frame->pts));
        if (m_flushEnd.load()) {
          m_flushEnd = false;
          RLOG(TAMREL_LOG_INFO, kFunc, "reset m_flushEnd false");
        }
      }
      m_bHasSeekPosition = false;
      m_seekPosition = 0;
      seekDone = true;
      planned = false;
    }

    NoteCurrentFrame(frame, order);

    QorVideoCallback callback = m_videoDecodeCallback.load();
    bool show;
    {
      std::lock_guard<QorCriticalSection> lock(m_stateLock);
      show = m_eState.load() == QOR_RECEIVE_STATE_PLAYING || seekDone;
    }
    // The sound waits for the first picture with a pts of 50001 or more, on
    // either road: its pts is the moment the sound starts.
    if (show && !m_showVideoFirst.load() && frame->pts >= kShowFirstMinPts) {
      m_showVideoFirst = true;
      RLOG(TAMREL_LOG_INFO, kFunc, "set m_showVideoFirst true");
    }
    if (!callback) {
      if ((noCallbackLogs++ % 100) == 0)
        RLOG(TAMREL_LOG_DEBUG, kFunc, "videoDecodeCallback is NULL (%d frames), frames go to the texture road",
             noCallbackLogs);
      // The update call draws it and returns it to the pool.
      if (show)
        OfferDueFrame(frame);
      else
        ReleaseShownFrame(frame);
    } else {
      if (show)
        callback(m_userData.load(), m_jSdkObject, frame->data, frame->format, frame->width, frame->height,
                 static_cast<int>(frame->pts), static_cast<int>(frame->variablepts));
      ReleaseShownFrame(frame);
    }

    if (m_decEnd.load()) {
      if (m_playOver.load()) {
        qor_platform::SleepMs(100);
        continue;
      }
      // Drained and nothing left to show: this was the last picture.
      if (m_showRenderFrame.Size() == 0) EndOfPlay(false);
    }

    if (!m_isExport) {
      const bool noAudioSync = m_variableMute.load();
      int interval = GetFrameInterval(noAudioSync);
      int64_t audioUs = 0;
      if (!noAudioSync && m_hasAudio.load() && AudioClockUs(&audioUs))
        interval += static_cast<int>(AvTrimUs(m_nCurrentVideoPts.load() - audioUs, interval));
      nextSlot = frameStart + interval;
      planned = true;
      qor_platform::SleepUntilUs(nextSlot);
    }
  }
}

void CQorBasePlayer::EndOfPlay(bool queueRanEmpty) {
  static const char kFunc[] = "CQorBasePlayer::Rendering";
  if (!queueRanEmpty) {
    if (QorFrame* frame = m_showRenderFrame.Pop()) {
      // Back to the pool, so that a replay after a seek still has three.
      ReleaseShownFrame(frame);
    } else {
      RLOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Pop is NULL ");
    }
    qor_platform::SleepMs(5);
  }
  QorLastPtsCallback lastPts = m_lastPtsCallback.load();
  int64_t pts = m_nCurrentVideoPts.load();
  int64_t variablePts = m_nCurrentVariablePts.load();
  if (lastPts) {
    lastPts(m_userData.load(), m_jSdkObject, static_cast<int>(pts), static_cast<int>(variablePts));
    if (!queueRanEmpty)
      RLOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d m_lastPtsCallback set last_pts pFrame->pts:%lld "
           "pFrame->variablepts:%lld", m_jSdkObject, static_cast<long long>(pts),
           static_cast<long long>(variablePts));
  }
  if (queueRanEmpty) qor_platform::SleepMs(100);
  {
    // Only playing becomes paused: a stop in progress is never overwritten.
    std::lock_guard<QorCriticalSection> lock(m_stateLock);
    if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) m_eState = QOR_RECEIVE_STATE_PAUSED;
  }
  m_playOver = true;
  if (queueRanEmpty) {
    m_nCurrentVideoPts = 0;
    m_nCurrentVariablePts = 0;
  }
  NotifyState(QOR_CODE_PLAY_FINISHED);
  if (queueRanEmpty)
    RLOG(TAMREL_LOG_WARNING, kFunc, " m_jSdkObject:%d play over2", m_jSdkObject);
  else
    RLOG(TAMREL_LOG_WARNING, kFunc, "play over");
}

void CQorBasePlayer::ReleaseShownFrame(QorFrame* frame) {
  if (!frame) return;
  int live = m_liveFrames.load();
  while (FreeAfterShowing(live)) {
    // Two consumers may release at once: only one of them frees the frame
    // that takes the count down to the pool's.
    if (m_liveFrames.compare_exchange_weak(live, live - 1)) {
      RLOG(TAMREL_LOG_DEBUG, "CQorBasePlayer::Rendering", "m_showRenderFrame.Size():%d >3.delete m_freeRenderFrame:%d",
           static_cast<int>(m_showRenderFrame.Size()), static_cast<int>(m_freeRenderFrame.Size()));
      DeleteFrame(frame);
      return;
    }
  }
  m_freeRenderFrame.Push(frame);
}

void CQorBasePlayer::OfferDueFrame(QorFrame* frame) {
  QorFrame* undrawn = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_dueLock);
    undrawn = m_dueFrame;
    m_dueFrame = frame;
  }
  // The host did not update in time for it: a newer frame is due now.
  ReleaseShownFrame(undrawn);
}

QorFrame* CQorBasePlayer::TakeDueFrame() {
  std::lock_guard<std::mutex> lock(m_dueLock);
  QorFrame* frame = m_dueFrame;
  m_dueFrame = nullptr;
  return frame;
}

void CQorBasePlayer::RecycleDueFrame() { ReleaseShownFrame(TakeDueFrame()); }
