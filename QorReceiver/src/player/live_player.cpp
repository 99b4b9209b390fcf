// The live demux policy: read as fast as the source delivers, keep both
// packet queues within m_maxDelay by dropping, cut a burst of backlog back
// to the newest picture, reconnect when the input breaks.
#include "player/live_player.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/sleep.h"
#include "player/delay_config.h"
#include "player/file_demux.h"
#include "player/player_rules.h"
#include "player/worker_wait.h"
#include "tamrel_logger.h"

namespace {
constexpr const char* kDemuxFunc = "CQorLivePlayer::Demux";
// Video this far behind the audio clock is cut back to a key frame.
constexpr int64_t kVideoLateUs = 200000;
// Reconnection intervals of at least this many seconds count as long.
constexpr int64_t kLongIntervalSeconds = 3600;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A closing line for what a warning counted and did not write.
void WritePending(RepeatWarning& warning, const char* what, const char* unit) {
  RepeatWarning::Tally t = warning.TakePending();
  if (t.times > 0)
    TAMREL_LOG(TAMREL_LOG_WARNING, kDemuxFunc, "%s: %lld more times, %lld %s, since the last line", what,
               static_cast<long long>(t.times), static_cast<long long>(t.amount), unit);
}
}  // namespace

CQorLivePlayer::CQorLivePlayer() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorLivePlayer::CQorLivePlayer", "%s", "CQorLivePlayer::CQorLivePlayer");
}

CQorLivePlayer::~CQorLivePlayer() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorLivePlayer::~CQorLivePlayer", "%s", "CQorLivePlayer::~CQorLivePlayer");
  Clear();
}

int CQorLivePlayer::SetLiveMaxDelay(int ms) {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorLivePlayer::SetLiveMaxDelay", "SetLiveMaxDelay: %d", ms);
  // 64-bit product: any int of milliseconds fits.
  m_maxDelay = std::max(static_cast<int64_t>(ms) * 1000, 2 * m_delayStep);
  return 0;
}

void CQorLivePlayer::ApplyDelayConfig() {
  int ms = 0;
  if (ReadDelayConfigMs(DelayConfigPath(), &ms)) SetLiveMaxDelay(ms);
}

bool CQorLivePlayer::InputPlaysLive(int64_t totalDurationUs) const {
  return PlaysLive(m_input.scheme, totalDurationUs);
}

bool CQorLivePlayer::PauseBeforeAttempt(int64_t us) {
  const int64_t end = qor_platform::MonotonicUs() + us;
  for (;;) {
    // A stop wakes the workers' signal: the pause ends at once.
    const QorSignal::Ticket ticket = StateTicket();
    if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) return false;
    const int64_t left = end - qor_platform::MonotonicUs();
    if (left <= 0) return true;
    m_wake.WaitForWake(ticket, std::min(std::chrono::microseconds(left), kQorEventWaitBound));
  }
}

int CQorLivePlayer::DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  static const char kFunc[] = "CQorLivePlayer::DemuxProcess";
  int64_t totalDuration;
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    totalDuration = m_streams.video.totalDuration;
  }
  if (!PlaysLive(m_input.scheme, totalDuration)) {
    // An input over HTTP that has an end (a finished HLS playlist, a recorded
    // FLV file) plays from its start to its end like a progressive file
    // instead of being trimmed to the live delay and reconnected at its end.
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "input of %lld us: played from its start to its end",
             static_cast<long long>(totalDuration));
    return QorFileDemux(*this, true).Run(reader, videoStreamIndex, audioStreamIndex);
  }
  m_playback.SetStartDelayRule(true);
  m_reconnect = LiveReconnect(m_reconnectFirstPauseUs);
  int64_t lastStart = NowSeconds();
  // Reconnection history, kept as the two counts the network rule needs.
  int64_t shortIntervals = 0;
  int64_t longIntervals = 0;

  int r = Demux(reader, videoStreamIndex, audioStreamIndex);
  for (;;) {
    // A stopped player does not reconnect: Stop is waiting for us.
    if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) return r;
    LiveReconnect::Step step = m_reconnect.OnBreak(r);
    if (step.giveUp) return r;  // the reader's display-size change: Process reports it

    int64_t now = NowSeconds();
    if (now - lastStart < kLongIntervalSeconds) {
      ++shortIntervals;
    } else {
      ++longIntervals;
    }
    lastStart = now;
    const bool poorNetwork = shortIntervals + longIntervals > 3 && longIntervals < shortIntervals;
    if (poorNetwork) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "network is not good enough");
    // A read that timed out begins the outage: the host hears of it once.
    if (step.report == QOR_READ_FAILED) NotifyState(QOR_READ_FAILED);
    if (poorNetwork || step.report == QOR_ERR_NETWORK) NotifyState(QOR_ERR_NETWORK);

    // Audio queued before the break carries the old timeline; the audio
    // thread would set the clock back to it and a publisher whose timestamps
    // restart would be refused as going backwards.
    CleanPacketQueue(m_audioPacketQueue);
    for (;;) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server");
      // A server that refuses at once is not hammered; Stop ends the pause.
      if (!PauseBeforeAttempt(step.pauseUs)) return r;
      reader->Close();
      const int opened = reader->Open(m_input.url, m_input.timeout);
      if (opened >= 0) break;
      if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) return r;
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server failed");
      step = m_reconnect.OnAttemptFailed(opened);
      if (step.giveUp) {
        // Another stream answers (video bit rate or codec): it stays so.
        m_clock.SetLastVideoPts(m_lastQueuedVideoPts);
        m_playback.InputEnded();
        return opened;
      }
      NotifyState(step.report);
    }

    // The reopened input may number its streams otherwise (a publisher that
    // restarted): the indexes are taken afresh; the stream records kept are
    // those of the first open.
    QorStreamInfo video;
    QorStreamInfo audio;
    bool sameVideo = false;
    if (FindStreams(reader, &videoStreamIndex, &video, &audioStreamIndex, &audio) >= 0 && videoStreamIndex >= 0) {
      std::lock_guard<QorMutex> lock(m_streams.lock);
      sameVideo = video.width == m_streams.video.width && video.height == m_streams.video.height;
    }
    if (!m_hasAudio.load()) audioStreamIndex = -1;
    if (!sameVideo) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "server has stopped, we need stop playing");
      m_clock.SetLastVideoPts(m_lastQueuedVideoPts);
      m_playback.InputEnded();
      return QOR_READ_END_OF_INPUT;
    }

    // The input goes on: no end of input and no last pts are pending, and the
    // audio clock restarts with the new timeline.
    m_playback.InputResumed();
    m_clock.SetLastVideoPts(-1);
    m_clock.SetAudioPts(0);
    m_playback.SetStartDelayRule(true);
    r = Demux(reader, videoStreamIndex, audioStreamIndex);
  }
}

int CQorLivePlayer::Demux(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  const char* kFunc = kDemuxFunc;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() start");
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() nVideoStreamIndex = %d, nAudioStreamIndex = %d",
           videoStreamIndex, audioStreamIndex);
  ApplyDelayConfig();

  m_lastQueuedVideoPts = -1;
  m_lagCount = 0;
  int ret = 0;
  bool foundKey = false;
  // What was counted and not written when the loop ends gets its line.
  struct Flush {
    CQorLivePlayer& player;
    ~Flush() { player.FlushWarnings(); }
  } flush{*this};
  for (;;) {
    int state = m_playback.Get();
    if (state != QOR_RECEIVE_STATE_PLAYING && state != QOR_RECEIVE_STATE_PAUSED) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", ret);
      return ret;
    }

    QorPacket* packet = CreatePacket();
    if (!packet) {
      QorWorkerWait(QorWait::kNoMemory);
      continue;
    }
    ret = reader->Read(packet);
    if (ret < 0) {
      DeletePacket(packet);
      // The camera's TCP reader answers -11 for a wait without a message and
      // reconnects by itself on a later Read: keep reading, so that a short
      // drop of the camera does not end the play. Its reconnection failures
      // come back as other codes.
      if (ret == QOR_READ_FAILED && m_input.scheme == QOR_SCHEME_TCP) continue;
      if (ret == QOR_READ_END_OF_INPUT) {
        // The end-of-input flags are left alone here: DemuxProcess reconnects,
        // and sets them only when it gives up. Set now, the render thread
        // could end the play (code 101, paused) before the reconnection.
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "has arrived the end of the file or server has stopped");
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", ret);
      return ret;
    }
    m_reconnect.OnPacket();
    if (ret == QOR_READ_AFTER_GAP) {
      // The reader left input out: what comes next may refer to it.
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "input missing before this packet: video restarts at a key frame");
      foundKey = false;
      ret = 0;
    }

    if (m_playback.Get() == QOR_RECEIVE_STATE_PAUSED) {
      // A paused live player discards what it reads; video restarts at the
      // next key frame after Resume.
      DeletePacket(packet);
      foundKey = false;
      continue;
    }

    if (packet->streamIndex == audioStreamIndex) {
      if (QueueAudio(packet) < 0) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", QOR_READ_END_OF_INPUT);
        return QOR_READ_END_OF_INPUT;
      }
      continue;
    }
    if (packet->streamIndex == videoStreamIndex) {
      QueueVideo(packet, &foundKey);
      continue;
    }

    int stream = packet->streamIndex;
    DeletePacket(packet);
    if (stream != 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "unknown stream %d", stream);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", QOR_READ_END_OF_INPUT);
      return QOR_READ_END_OF_INPUT;
    }
    RepeatWarning::Tally tally;
    if (m_warnings.unknownStream.Occur(qor_platform::MonotonicUs(), &tally))
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "unknown stream %d (%lld packets since the last line)", stream,
                 static_cast<long long>(tally.times));
  }
}

int CQorLivePlayer::QueueAudio(QorPacket* packet) {
  const char* kFunc = kDemuxFunc;
  QorPacketQueue::Locked queue = m_audioPacketQueue.Lock();
  const int64_t current = m_clock.AudioPts();
  if (current > 0 && packet->pts < current) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "timestamp error: m_nCurrentAudioPts = %lld, audioPktTimestamp = %lld",
               static_cast<long long>(current), static_cast<long long>(packet->pts));
    DeletePacket(packet);
    return QOR_READ_END_OF_INPUT;
  }
  const int64_t now = qor_platform::MonotonicUs();
  RepeatWarning::Tally tally;
  int64_t oldest = queue.Empty() ? current : queue.Head()->pts;
  int64_t span = packet->pts - oldest;
  int64_t maxDelay = m_maxDelay.load();
  int64_t overflow = LiveAudioOverflowDrop(span, maxDelay, queue.Size());
  if (overflow > 0) {
    if (m_warnings.audioOverMax.Occur(now, &tally, std::min<int64_t>(overflow, queue.Size())))
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                 "audio delay %lld, longer than max audio delay %lld, drop some audio packets: %d [queueSize=%d]"
                 " (%lld times, %lld packets since the last line)",
                 static_cast<long long>(span), static_cast<long long>(maxDelay), static_cast<int>(overflow),
                 static_cast<int>(queue.Size()), static_cast<long long>(tally.times),
                 static_cast<long long>(tally.amount));
    queue.Drop(static_cast<size_t>(overflow));
    m_lagCount = 0;
  }
  LiveAudioStep step = LiveAudioLag(span, m_delayStep, m_delayStepCount, m_lagCount);
  m_lagCount = step.lagCount;
  if (step.drop > 0) {
    if (m_warnings.audioStep.Occur(now, &tally, step.drop))
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc,
                 "drop audio packet for reduce delay: size = %d, drop=%d (%lld times, %lld packets since the last "
                 "line)",
                 static_cast<int>(queue.Size()), step.drop, static_cast<long long>(tally.times),
                 static_cast<long long>(tally.amount));
    queue.Drop(static_cast<size_t>(step.drop));
  }
  // A burst of sound once play is under way (the link came back): the oldest
  // goes, down to the floor. Before the first picture the start's own rule
  // trims the sound.
  if (m_playback.VideoShown() && !queue.Empty() && packet->pts - queue.Head()->pts > kLiveAudioBacklogUs) {
    const size_t drop = LiveAudioBacklogDrop(queue.Pts(), packet->pts);
    if (drop > 0) {
      if (m_warnings.audioBacklog.Occur(now, &tally, static_cast<int64_t>(drop)))
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                   "audio backlog of %lld us: the oldest %d packets dropped to play near the newest sound"
                   " (%lld times, %lld packets since the last line)",
                   static_cast<long long>(packet->pts - queue.Head()->pts), static_cast<int>(drop),
                   static_cast<long long>(tally.times), static_cast<long long>(tally.amount));
      queue.Drop(drop);
    }
  }
  queue.Push(packet);
  return 0;
}

void CQorLivePlayer::QueueVideo(QorPacket* packet, bool* foundKey) {
  const char* kFunc = kDemuxFunc;
  const int64_t now = qor_platform::MonotonicUs();
  RepeatWarning::Tally tally;
  bool late = false;  // late for the sound: cut to the next key frame
  if (!*foundKey) {
    if (packet->keyFrame != 1) {
      DeletePacket(packet);
      return;
    }
    *foundKey = true;
    if (m_hasAudio.load()) {
      QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
      if (!queue.Empty()) {
        int64_t d = queue.Head()->pts - m_clock.AudioPts();
        if (d < -kVideoLateUs) {
          if (m_warnings.videoLate.Occur(now, &tally))
            TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                       "video is too late for audio, we must drop some video frame until key frame for sync "
                       "audio: %lld, %d (%lld times since the last line)",
                       static_cast<long long>(d), static_cast<int>(queue.Size()),
                       static_cast<long long>(tally.times));
          late = true;
        }
      }
    }
  }
  int64_t span;
  size_t queued;
  {
    QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
    queue.Push(packet);
    m_lastQueuedVideoPts = packet->pts;
    span = packet->pts - queue.Head()->pts;
    queued = queue.Size();
  }
  // Over the maximum delay the cut goes to the newest key frame, so the
  // delay falls well under the maximum; late for the sound, to the next one;
  // a backlog once play is under way, to the newest key frame queued.
  const bool overMaxDelay = span > m_maxDelay.load();
  const bool backlog = !late && !overMaxDelay && m_playback.VideoShown() && span > kLiveVideoBacklogUs;
  if (overMaxDelay && !late && m_warnings.videoOverMax.Occur(now, &tally))
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
               "video decode too slow, we must drop some video frame until key frame for reduce delay: %lld, %d"
               " (%lld times since the last line)",
               static_cast<long long>(span), static_cast<int>(queued), static_cast<long long>(tally.times));
  if (!late && !overMaxDelay && !backlog) return;

  LiveVideoDrop plan;
  int64_t keyPts = 0;
  {
    // Decoder mutex first, then the queue (the decode thread's order).
    // The decode thread removes the packet it decoded, by identity, while
    // it still holds the decoder mutex: holding it here means no removal
    // is pending, so a packet freed by this drop cannot be taken for a
    // new one queued later at the same address.
    std::lock_guard<QorMutex> decoderLock(m_videoDecoderMutex);
    // m_decoding set: the decode thread has taken the head and waits for
    // the decoder; the head stays for it, the drop starts behind it.
    QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
    if (backlog) {
      plan = queue.CatchUpToNewestKeyFrame(m_seek.Decoding(), &keyPts);
    } else if (overMaxDelay) {
      plan = queue.DropToNewestKeyFrame(m_seek.Decoding());
    } else {
      plan = queue.DropToKeyFrame(m_seek.Decoding());
    }
  }
  // Nothing but the head left: what is read next refers to what was
  // dropped, so video restarts at the next key frame.
  if (!plan.keyFound) *foundKey = false;
  if (backlog && plan.drop > 0) {
    if (m_warnings.videoBacklog.Occur(now, &tally, static_cast<int64_t>(plan.drop)))
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                 "video backlog of %lld us: cut to the newest key frame, %d packets dropped"
                 " (%lld times, %lld packets since the last line)",
                 static_cast<long long>(span), static_cast<int>(plan.drop), static_cast<long long>(tally.times),
                 static_cast<long long>(tally.amount));
    // The sound before that key frame goes too, so sound and pictures stay
    // together.
    if (m_hasAudio.load()) DropAudioBefore(keyPts);
  }
}

void CQorLivePlayer::DropAudioBefore(int64_t pts) {
  QorPacketQueue::Locked queue = m_audioPacketQueue.Lock();
  if (queue.Empty() || queue.Head()->pts >= pts) return;
  queue.Drop(LiveAudioBefore(queue.Pts(), pts));
}

void CQorLivePlayer::FlushWarnings() {
  WritePending(m_warnings.audioOverMax, "audio over the maximum delay", "packets dropped");
  WritePending(m_warnings.audioStep, "audio lagging", "packets dropped");
  WritePending(m_warnings.audioBacklog, "audio backlog", "packets dropped");
  WritePending(m_warnings.videoLate, "video too late for audio", "cuts");
  WritePending(m_warnings.videoOverMax, "video over the maximum delay", "cuts");
  WritePending(m_warnings.videoBacklog, "video backlog", "packets dropped");
  WritePending(m_warnings.unknownStream, "packets of an unknown stream", "packets");
}
