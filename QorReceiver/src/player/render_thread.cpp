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
#include "player/worker_wait.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

namespace {
constexpr int64_t kMaxChargedLateUs = 50000;
constexpr int64_t kShowFirstMinPts = 50001;
}  // namespace

int CQorBasePlayer::Rendering(void* player) { return static_cast<CQorBasePlayer*>(player)->RunRendering(); }

int CQorBasePlayer::GetFrameInterval(bool noAudioSync) {
  int interval = FrameIntervalUs(m_streams.video.fps);
  int64_t audioUs = 0;
  if (!noAudioSync && m_hasAudio.load() && AudioClockUs(&audioUs)) {
    const int64_t offset = m_clock.VideoPts() - audioUs;
    // A live input's pictures far behind its sound are a backlog the sound
    // was cut out of: they catch up at twice the speed.
    return m_liveInput.load() ? LiveSyncedFrameIntervalUs(interval, offset) : SyncedFrameIntervalUs(interval, offset);
  }
  return interval;
}

bool CQorBasePlayer::AudioClockUs(int64_t* ptsUs) {
  // The output and m_noAudioOutput are set before the workers start and
  // stay until they are joined.
  return m_clock.AudioClockUs(m_audioRender && !m_noAudioOutput ? m_audioRender->HeardBytes() : -1, ptsUs);
}

int CQorBasePlayer::RunRendering() {
  static const char kFunc[] = "CQorBasePlayer::Rendering";
  m_playback.RenderStarted();
  bool planned = false;  // nextSlot holds the planned end of the last slot
  int64_t nextSlot = 0;
  int noCallbackLogs = 0;

  for (;;) {
    const QorSignal::Ticket stateTicket = StateTicket();
    int state = m_playback.Get();
    if (state == QOR_RECEIVE_STATE_STOPPED) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video Rendering thread exit");
      return 0;
    }
    if (state == QOR_RECEIVE_STATE_PAUSED && !m_seek.InProgress()) {
      planned = false;
      WaitForStateChange(stateTicket);
      continue;
    }
    if (m_playback.IsDrained() && m_playback.IsPlayOver()) {
      WaitForStateChange(stateTicket);
      continue;
    }

    int64_t frameStart = qor_platform::MonotonicUs();
    if (planned && !m_seek.InProgress()) {
      int64_t late = frameStart - nextSlot;
      if (late >= 0 && late <= kMaxChargedLateUs) frameStart = nextSlot;
    }

    uint64_t order = 0;
    QorFrame* frame = m_framePool.TakeShown(&order);
    if (!frame) {
      // Wait for the decode thread's next picture (a stop, another state
      // change or a drained decoder end the wait too); it is taken on the
      // next pass, once the state has been looked at again.
      m_framePool.WaitUntilShown(kQorEventWaitBound);
      // The queue ran empty after the last picture: only once the decoder
      // has drained can nothing more come (with B-frames the last packet read
      // is not the last picture shown). The drained flag is set after the
      // last picture was queued, so the queue is looked at again after it.
      int64_t last = m_clock.EndOfVideoPts();
      if (!m_playback.IsPlayOver() && m_playback.IsDrained() && m_framePool.ShowCount() == 0 && last != -1 &&
          m_clock.VideoPts() >= last && SoundReachedTheEnd()) {
        EndOfPlay(true);
      }
      continue;
    }

    bool seekDone = false;
    if (m_seek.InProgress()) {
      int64_t target = m_seek.Target();
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d m_bHasSeekPosition: m_seekPosition = %lld, pts = %lld",
           m_callbacks.sdkObject, static_cast<long long>(target), static_cast<long long>(frame->pts));
      if (frame->pts < target && !m_playback.IsDrained()) {
        // Before the target: dropped unseen, no pacing.
        m_framePool.Release(frame);
        continue;
      }
      if (frame->pts < target) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d decEnd seek over: m_seekPosition = %lld, pts = %lld",
             m_callbacks.sdkObject, static_cast<long long>(target), static_cast<long long>(frame->pts));
      } else {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d seek over: m_seekPosition = %lld, pts = %lld", m_callbacks.sdkObject,
             static_cast<long long>(target), static_cast<long long>(frame->pts));
        if (m_playback.SeekCompleted()) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "reset m_flushEnd false");
      }
      m_seek.Complete();
      seekDone = true;
      planned = false;
    }

    m_clock.NoteCurrentFrame(frame, order);

    if (!seekDone && DropsLatePicture(frame)) {
      // A newer picture waits: it is shown in this one's place, at once.
      m_framePool.Release(frame);
      continue;
    }
    if (!seekDone && HoldsForTheSound(frame->pts)) {
      planned = false;  // the slot starts when the picture is shown
      if (m_seek.InProgress()) {
        // A seek came while it waited: it is from before the target.
        m_framePool.Release(frame);
        continue;
      }
    }

    QorVideoCallback callback = m_callbacks.videoCallback.load();
    const bool show = m_playback.Playing() || seekDone;
    // The sound waits for the first picture with a pts of 50001 or more, on
    // either road: its pts is the moment the sound starts.
    if (show && !m_playback.VideoShown() && frame->pts >= kShowFirstMinPts && m_playback.MarkVideoShown()) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "set m_showVideoFirst true");
    }
    if (!callback) {
      if ((noCallbackLogs++ % 100) == 0)
        TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "videoDecodeCallback is NULL (%d frames), frames go to the texture road",
             noCallbackLogs);
      // The update call draws it and returns it to the pool.
      if (show)
        m_framePool.OfferDue(frame);
      else
        m_framePool.Release(frame);
    } else {
      // The host takes the packed layout: a picture held by reference is
      // packed into the frame's buffer first.
      if (show && PackFrame(frame) == 0)
        callback(m_callbacks.userData.load(), m_callbacks.sdkObject, frame->data, frame->format, frame->width, frame->height,
                 static_cast<int>(frame->pts), static_cast<int>(frame->variablepts));
      else if (show)
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no memory to pack the picture of %lld", static_cast<long long>(frame->pts));
      m_framePool.Release(frame);
    }

    if (m_playback.IsDrained()) {
      if (m_playback.IsPlayOver()) {
        QorWorkerWait(QorWait::kAfterPlayOver);
        continue;
      }
      // Drained and nothing left to show: this was the last picture. The end
      // waits for the sound to reach the input's end; a pause, stop or seek
      // during that wait leaves the end to a later pass.
      if (m_framePool.ShowCount() == 0 && SoundReachedTheEnd()) EndOfPlay(false);
    }

    if (!m_isExport) {
      const bool noAudioSync = m_speed.Mute();
      int interval = GetFrameInterval(noAudioSync);
      if (m_liveInput.load() && !m_hasAudio.load())
        interval = LiveCatchUpIntervalUs(interval, m_framePool.ShowCount() + m_videoPacketQueue.Size());
      int64_t audioUs = 0;
      if (!noAudioSync && m_hasAudio.load() && AudioClockUs(&audioUs))
        interval += static_cast<int>(AvTrimUs(m_clock.VideoPts() - audioUs, interval));
      nextSlot = frameStart + interval;
      planned = true;
      QorWorkerWaitUntil(nextSlot);
    }
  }
}

bool CQorBasePlayer::DropsLatePicture(const QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::Rendering";
  // Files and progressive inputs with sound, outside variable-speed play
  // (live inputs keep their own catch-up rules); an export hands every
  // picture over as fast as it is decoded.
  if (m_isExport || m_liveInput.load() || !m_hasAudio.load() || m_speed.HasRanges() || !m_playback.Playing())
    return false;
  int64_t audioUs = 0;
  if (!AudioClockUs(&audioUs)) return false;
  const int64_t lateness = audioUs - frame->pts;
  if (!RenderDropsLatePicture(lateness, FrameIntervalUs(m_streams.video.fps), m_framePool.ShowCount() > 0))
    return false;
  ++m_latePicturesDropped;
  if (m_latePicturesDropped == 1 || m_latePicturesDropped % 100 == 0)
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "picture %lld is %lld ms behind the sound: dropped (%lld so far)",
               static_cast<long long>(frame->pts), static_cast<long long>(lateness / 1000),
               static_cast<long long>(m_latePicturesDropped));
  return true;
}

bool CQorBasePlayer::SoundReachedTheEnd() {
  const int64_t inputLast = m_clock.LastVideoPts();
  if (inputLast == -1 || !HoldsForTheSound(inputLast)) return true;
  // It waited: a stop, a pause or a seek may have ended the wait, and then
  // the end is not reported now.
  return m_playback.Playing() && !m_seek.InProgress();
}

bool CQorBasePlayer::HoldsForTheSound(int64_t pts) {
  // The rules of DropsLatePicture: files with sound, playing, outside
  // variable-speed play and exports.
  bool held = false;
  for (;;) {
    const QorSignal::Ticket ticket = StateTicket();
    int64_t audioUs = 0;
    if (m_isExport || m_liveInput.load() || !m_hasAudio.load() || m_speed.HasRanges() || !m_playback.Playing() ||
        m_seek.InProgress() || !AudioClockUs(&audioUs))
      return held;
    // How long the sound has stood still, across pictures: once it has
    // ended, the pictures after it do not wait for it one by one.
    const int64_t now = qor_platform::MonotonicUs();
    if (audioUs != m_heldAudioUs) {
      m_heldAudioUs = audioUs;
      m_soundStillSinceUs = now;
    }
    const int64_t hold = EarlyPictureHoldUs(pts - audioUs, now - m_soundStillSinceUs);
    if (hold <= 0) return held;
    held = true;
    // A stop, a pause or a seek ends the wait.
    m_wake.WaitForWake(ticket, std::chrono::microseconds(hold));
  }
}

void CQorBasePlayer::EndOfPlay(bool queueRanEmpty) {
  static const char kFunc[] = "CQorBasePlayer::Rendering";
  if (!queueRanEmpty) {
    if (QorFrame* frame = m_framePool.TakeShown()) {
      // Back to the pool, so that a replay after a seek still has three.
      m_framePool.Release(frame);
    } else {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Pop is NULL ");
    }
    QorWorkerWait(QorWait::kLastPicture);
  }
  QorLastPtsCallback lastPts = m_callbacks.lastPtsCallback.load();
  int64_t pts = m_clock.VideoPts();
  int64_t variablePts = m_clock.VariablePts();
  if (lastPts) {
    lastPts(m_callbacks.userData.load(), m_callbacks.sdkObject, static_cast<int>(pts), static_cast<int>(variablePts));
    if (!queueRanEmpty)
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_jSdkObject:%d m_lastPtsCallback set last_pts pFrame->pts:%lld "
           "pFrame->variablepts:%lld", m_callbacks.sdkObject, static_cast<long long>(pts),
           static_cast<long long>(variablePts));
  }
  if (queueRanEmpty) QorWorkerWait(QorWait::kEndOfPlay);
  // Only playing becomes paused: a stop in progress is never overwritten.
  m_playback.Apply(QorStateEvent::kPlayFinished);
  m_playback.PlayFinished();
  if (queueRanEmpty) {
    m_clock.ResetVideo();
  }
  NotifyState(QOR_CODE_PLAY_FINISHED);
  if (queueRanEmpty)
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, " m_jSdkObject:%d play over2", m_callbacks.sdkObject);
  else
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "play over");
}
