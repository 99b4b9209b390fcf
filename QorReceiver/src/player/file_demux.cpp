#include "player/file_demux.h"

#include <algorithm>
#include <mutex>

#include "platform/sleep.h"
#include "player/base_player.h"
#include "player/worker_wait.h"
#include "tamrel_logger.h"

namespace {
constexpr const char* kFunc = "CQorStreamPlayer::DemuxProcess";
constexpr int kEndOfInput = -9;
constexpr int kReadFailed = -11;
// A seek the reader refuses this many times in a row is given up.
constexpr int kSeekAttempts = 5;
// Repeated warnings of one kind are written at most once per this period.
constexpr int64_t kWarningPeriodUs = 1000000;

bool WarningDue(int64_t& last) {
  int64_t now = qor_platform::MonotonicUs();
  if (last != 0 && now - last < kWarningPeriodUs) return false;
  last = now;
  return true;
}
}  // namespace

QorFileDemux::QorFileDemux(CQorBasePlayer& player, bool httpStream)
    : m_player(player),
      m_httpStream(httpStream),
      m_failedReads(static_cast<int64_t>(std::max(player.m_input.timeout, kMinReaderTimeoutSeconds)) * 1000000) {}

void QorFileDemux::RecycleShownFrames() {
  QorFramePool& frames = m_player.m_framePool;
  while (QorFrame* frame = frames.TakeShown()) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "clean show frame: %lld", static_cast<long long>(frame->pts));
    frames.Release(frame);
  }
  // A frame due on the texture road but not drawn yet is from before the seek.
  frames.RecycleDue();
}

void QorFileDemux::ClearDecoderCache(int64_t seekTime) {
  static const char kCacheFunc[] = "CQorStreamPlayer::ClearDecoderCache";
  CQorBasePlayer& p = m_player;
  int64_t started = qor_platform::MonotonicUs();
  TAMREL_LOG(TAMREL_LOG_INFO, kCacheFunc, "ClearDecoderCache enter\n");
  int width;
  int height;
  {
    std::lock_guard<QorMutex> lock(p.m_streams.lock);
    width = static_cast<int>(p.m_streams.video.width);
    height = static_cast<int>(p.m_streams.video.height);
  }
  QorFrame* scratch = AllocFrame(p.m_videoFrameFormat, width, height);
  if (scratch) {
    for (;;) {
      if (p.m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) break;
      std::lock_guard<QorMutex> lock(p.m_videoDecoderMutex);
      TAMREL_LOG(TAMREL_LOG_DEBUG, kCacheFunc, "m_videoDecoderMutex lock m_jSdkObject:%d\n", p.m_callbacks.sdkObject);
      // A null packet with a non-negative pts: drop everything held.
      int r = p.m_videoDecoder ? p.m_videoDecoder->Decode(scratch, nullptr, 0, seekTime) : QOR_DECODE_EMPTY;
      QorWorkerWait(QorWait::kDecoderCache);
      TAMREL_LOG(TAMREL_LOG_INFO, kCacheFunc, "ClearDecoderCache(): ret = %d m_jSdkObject:%d", r, p.m_callbacks.sdkObject);
      if (r == QOR_DECODE_PICTURE) {
        TAMREL_LOG(TAMREL_LOG_INFO, kCacheFunc, "clear cache frame pts: %lld", static_cast<long long>(scratch->pts));
      }
      if (r == QOR_DECODE_EMPTY) break;
      if (r < 0 && r != QOR_DECODE_PICTURE_KEEP) {
        // A decoder that fails here holds nothing it could still give out.
        TAMREL_LOG(TAMREL_LOG_WARNING, kCacheFunc, "ClearDecoderCache(): decoder failed: %d", r);
        break;
      }
    }
    DeleteFrame(scratch);
  } else {
    TAMREL_LOG(TAMREL_LOG_ERROR, kCacheFunc, "ClearDecoderCache(): no scratch frame for %dx%d", width, height);
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kCacheFunc, "ClearDecoderCache leave\n");
  TAMREL_LOG(TAMREL_LOG_INFO, kCacheFunc, "ClearDecoderCache() cost %lld ms m_jSdkObject:%d",
             static_cast<long long>((qor_platform::MonotonicUs() - started) / 1000), p.m_callbacks.sdkObject);
}

bool QorFileDemux::QueuesFull() {
  CQorBasePlayer& p = m_player;
  ReadAheadInput in;
  in.hasAudio = p.m_hasAudio.load() != 0;
  in.playedVideoUs = p.m_clock.VideoPts();
  in.playedAudioUs = p.m_clock.AudioPts();
  in.videoStarted = p.m_playback.VideoShown();
  in.video = p.m_videoPacketQueue.View();
  in.audio = p.m_audioPacketQueue.View();
  return ReadAheadFull(in);
}

void QorFileDemux::WaitWhileRunning(int64_t us) {
  const int64_t end = qor_platform::MonotonicUs() + us;
  for (int64_t now = qor_platform::MonotonicUs();
       now < end && m_player.m_playback.Get() != QOR_RECEIVE_STATE_STOPPED; now = qor_platform::MonotonicUs()) {
    QorWorkerWaitUs(std::min<int64_t>(end - now, QorPollUs(QorWait::kStopCheck)));
  }
}

void QorFileDemux::ServeSeek(IQorReader* reader) {
  CQorBasePlayer& p = m_player;
  if (!p.m_playback.FirstFrameDecoded()) {
    // Reading goes on meanwhile: the first picture may need packets that
    // are not queued yet (the video thread waits for a key frame).
    if (WarningDue(m_lastWaitWarning)) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "decoder hasn't init finish");
    return;
  }
  int64_t request = 0;
  p.m_seek.Newest(&request);  // only this thread removes requests: one is there
  const SeekPlan plan = PlanSeek(request, m_totalDuration, m_fps);
  const int64_t seekTime = plan.readerUs;
  if (plan.readerMoved)
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "Fix seekTime to %lld m_jSdkObject:%d m_videoStreamInfo.totalDuration:%d",
               static_cast<long long>(seekTime), p.m_callbacks.sdkObject, static_cast<int>(m_totalDuration));
  if (plan.displayMoved)
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "Fix seekPosition to %lld m_jSdkObject:%d",
               static_cast<long long>(plan.displayUs), p.m_callbacks.sdkObject);
  const int64_t target = plan.displayUs;
  if (reader->Seek(seekTime) < 0) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "seek to %lld failed", static_cast<long long>(seekTime));
    if (m_downloadFinish && target <= p.m_clock.VideoPts()) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "if ((bDownloadFinish) && (m_nCurrentVideoPts >= seekPosition))");
      m_downloadFinish = false;
      p.m_playback.ReadAgain();
      p.m_clock.SetVideoPts(target);
    }
    // Retried in the next passes, a bounded number of times.
    if (m_failedTarget != request) {
      m_failedTarget = request;
      m_seekFailures = 0;
    }
    if (++m_seekFailures >= kSeekAttempts) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "seek to %lld failed %d times, request dropped",
                 static_cast<long long>(seekTime), m_seekFailures);
      p.m_seek.DropOldest();
      m_failedTarget = -1;
      m_seekFailures = 0;
    }
  } else {
    m_failedTarget = -1;
    m_seekFailures = 0;
    m_failedReads.OnProgress();
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Size = %d m_jSdkObject:%d",
               static_cast<int>(p.m_framePool.ShowCount()), p.m_callbacks.sdkObject);
    RecycleShownFrames();
    {
      QorPacketQueue::Locked queue = p.m_videoPacketQueue.Lock();
      // The video thread takes this lock only between decoder calls.
      while (p.m_seek.Decoding()) {
        QorWorkerWait(QorWait::kDecodingEnds);
        TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "wait Decoder finish a frame\n");
      }
      queue.Clean();
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CleanPacketQueue m_videoPacketQueue over");
    CQorBasePlayer::CleanPacketQueue(p.m_audioPacketQueue);
    {
      QorSeekRequests::Serving serving(p.m_seek);
      // Only the request served here goes; one queued meanwhile waits.
      serving.DropServed();
      m_downloadFinish = false;
      m_endLogged = false;
      p.m_seek.SetTarget(target);
      ClearDecoderCache(seekTime);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Size = %d m_jSdkObject:%d",
                 static_cast<int>(p.m_framePool.ShowCount()), p.m_callbacks.sdkObject);
      RecycleShownFrames();
      p.m_seek.MarkInProgress();
      p.m_clock.ResetForSeek();
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "set m_bHasSeekPosition true m_jSdkObject:%d", p.m_callbacks.sdkObject);
    }
  }
  m_foundFirstKeyVideoFrame = false;
}

int QorFileDemux::Run(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  CQorBasePlayer& p = m_player;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DemuxProcess start");
  p.m_clock.SetVideoPts(0);
  p.m_seek.SetTarget(0);
  {
    std::lock_guard<QorMutex> lock(p.m_streams.lock);
    m_totalDuration = p.m_streams.video.totalDuration;
    m_fps = p.m_streams.video.fps;
  }
  if (!m_httpStream) p.m_clock.SetDownloadPosition(m_totalDuration);  // a local file counts as downloaded

  int ret = 0;
  for (;;) {
    const QorSignal::Ticket stateTicket = p.StateTicket();
    if (p.m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorStreamPlayer::DemuxProcess finish:%d", ret);
      return ret;
    }

    if (!p.m_seek.InProgress() && p.m_seek.HasRequest()) ServeSeek(reader);

    if (p.m_playback.Get() == QOR_RECEIVE_STATE_PAUSED && !p.m_seek.InProgress()) {
      p.WaitForStateChange(stateTicket);
      continue;
    }

    // Taken before the look: packets that leave a queue after it count.
    const QorSignal::Ticket ticket = p.m_wake.Take();
    if (QueuesFull()) {
      // Until a few packets have left the queues, so that it reads a few at
      // once rather than one per packet decoded (or a stop, a seek or
      // another state change wakes the workers).
      const size_t queued = p.m_videoPacketQueue.Size() + p.m_audioPacketQueue.Size();
      p.m_wake.WaitFor(ticket, ReadAheadRefillSteps(queued), kQorEventWaitBound);
      continue;
    }

    if (m_downloadFinish) {
      if (p.m_videoPacketQueue.Empty()) {
        if (!p.m_playback.HasInputEnded()) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "has arrived the end of the file");
        m_foundFirstKeyVideoFrame = false;
        m_downloadFinish = false;
        p.m_playback.InputEnded();
      }
      // Either way the end is read again only after a pause.
      QorWorkerWait(QorWait::kAtEndOfInput);
      continue;
    }

    QorPacket* packet = CreatePacket();
    if (!packet) {
      QorWorkerWait(QorWait::kNoMemory);
      continue;
    }
    const int64_t readStart = qor_platform::MonotonicUs();
    ret = reader->Read(packet);
    if (ret >= 0 || ret == kEndOfInput) m_failedReads.OnProgress();
    if (ret == kEndOfInput) {
      DeletePacket(packet);
      packet = nullptr;
      m_downloadFinish = true;
      p.m_clock.SetLastVideoPts(m_lastVideoPts);
      if (p.m_seek.InProgress() && m_lastVideoPts < p.m_seek.Target()) {
        // The input ends before the target: the last frame completes the seek.
        p.m_seek.SetTarget(m_lastVideoPts);
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, ">>>>>>change m_seekPosition to :%d", static_cast<int>(m_lastVideoPts));
      }
      if (!m_endLogged)
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc,
                   ">>>>>>>>>>audioLastPts = %lld videoLastPts  = %lld totalDuration = %lld m_jSdkObject:%d",
                   static_cast<long long>(m_lastAudioPts), static_cast<long long>(m_lastVideoPts),
                   static_cast<long long>(m_totalDuration), p.m_callbacks.sdkObject);
      // The host hears of the end each time it is read; the log once.
      QorLastPtsCallback lastPts = p.m_callbacks.lastPtsCallback.load();
      if (lastPts && !p.m_speed.HasRanges()) {
        int low = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(p.m_clock.LastVideoPts())));
        lastPts(p.m_callbacks.userData.load(), p.m_callbacks.sdkObject, low, low);
        if (!m_endLogged)
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_lastPtsCallback set last_pts:%lld m_jSdkObject:%d",
                     static_cast<long long>(p.m_clock.LastVideoPts()), p.m_callbacks.sdkObject);
      }
      m_endLogged = true;
    }
    if (ret < 0) {
      DeletePacket(packet);
      if (ret == kEndOfInput) continue;
      // A failure that recurs (a server that stalls, an index the server
      // cannot seek to) is retried after a growing wait, told to the host
      // once, and ends the input once no packet has come for the time-out.
      ReadFailureBackoff::Step step = m_failedReads.OnFailure(ret, readStart, qor_platform::MonotonicUs());
      if (!p.m_playback.HasInputEnded()) {
        if (ret == kReadFailed && step.report) p.NotifyState(kReadFailed);
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "read packet failed: %d", ret);
      }
      if (step.giveUp) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no packet for the reader's time-out, the input ends: %d", ret);
        return ret;
      }
      WaitWhileRunning(step.waitUs);
      continue;
    }

    m_endLogged = false;
    if (packet->streamIndex == videoStreamIndex) {
      if (!m_foundFirstKeyVideoFrame) {
        if (packet->keyFrame != 1) {
          TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "bFoundFirstKeyVideoFrame read other Frame");
          DeletePacket(packet);
          continue;
        }
        m_foundFirstKeyVideoFrame = true;
      }
      if (m_httpStream) p.m_clock.SetDownloadPosition(packet->pts);
      m_lastVideoPts = packet->pts;
      QorPacketQueue::Locked queue = p.m_videoPacketQueue.Lock();
      queue.Push(packet);
      p.m_playback.InputResumed();
    } else if (packet->streamIndex == audioStreamIndex) {
      m_lastAudioPts = packet->pts;
      p.m_audioPacketQueue.Push(packet);
    } else {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "CQorStreamPlayer: unknown stream %d", packet->streamIndex);
      DeletePacket(packet);
    }
  }
}
