// The live demux policy: read as fast as the source delivers, keep both
// packet queues within m_maxDelay by dropping, reconnect when the input ends.
#include "player/live_player.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/repeat_episode.h"
#include "player/worker_wait.h"
#include "player/delay_config.h"
#include "player/file_demux.h"
#include "player/player_rules.h"
#include "tamrel_logger.h"

namespace {
// Read result of the end of the input (or of a broken stream).
constexpr int kEndOfInput = -9;
// Read result of a read failure or a wait without a packet.
constexpr int kReadTimeout = -11;
// Video this far behind the audio clock is cut back to a key frame.
constexpr int64_t kVideoLateUs = 200000;
// Reconnection intervals of at least this many seconds count as long.
constexpr int64_t kLongIntervalSeconds = 3600;

// A run of video drops is over: one line for the drops that were not warned.
void EndVideoDrops(RepeatEpisode& drops) {
  int64_t count = 0;
  if (drops.End(&count) && count > 1)
    TAMREL_LOG(TAMREL_LOG_WARNING, "CQorLivePlayer::Demux", "a run of %lld video drops has ended",
             static_cast<long long>(count));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  int64_t lastStart = NowSeconds();
  // Reconnection history, kept as the two counts the network rule needs.
  int64_t shortIntervals = 0;
  int64_t longIntervals = 0;

  int r = Demux(reader, videoStreamIndex, audioStreamIndex);
  while (r == kEndOfInput) {
    // A stopped player does not reconnect: Stop is waiting for us.
    if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) break;
    int64_t now = NowSeconds();
    if (now - lastStart < kLongIntervalSeconds) {
      ++shortIntervals;
    } else {
      ++longIntervals;
    }
    lastStart = now;
    if (shortIntervals + longIntervals > 3 && longIntervals < shortIntervals) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "network is not good enough");
      NotifyState(QOR_ERR_NETWORK);
    }

    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server");
    // Audio queued before the break carries the old timeline; the audio
    // thread would set the clock back to it and a publisher whose timestamps
    // restart would be refused as going backwards.
    CleanPacketQueue(m_audioPacketQueue);
    // Spacing between attempts: a server that refuses at once is not hammered.
    for (int waited = 0; waited < m_reconnectSpacingMs && m_playback.Get() != QOR_RECEIVE_STATE_STOPPED;
         waited += static_cast<int>(QorPollUs(QorWait::kReconnectStep) / 1000)) {
      QorWorkerWait(QorWait::kReconnectStep);
    }
    if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) break;

    reader->Close();
    int opened = reader->Open(m_input.url, m_input.timeout);
    if (opened < 0) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server failed");
      m_clock.SetLastVideoPts(m_lastQueuedVideoPts);
      m_playback.InputEnded();
      return kEndOfInput;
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
      return kEndOfInput;
    }

    // The input goes on: no end of input and no last pts are pending, and the
    // audio clock restarts with the new timeline.
    m_playback.InputResumed();
    m_clock.SetLastVideoPts(-1);
    m_clock.SetAudioPts(0);
    m_playback.SetStartDelayRule(true);
    r = Demux(reader, videoStreamIndex, audioStreamIndex);
  }
  return r;
}

int CQorLivePlayer::Demux(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  static const char kFunc[] = "CQorLivePlayer::Demux";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() start");
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() nVideoStreamIndex = %d, nAudioStreamIndex = %d",
           videoStreamIndex, audioStreamIndex);
  ApplyDelayConfig();

  m_lastQueuedVideoPts = -1;
  int ret = 0;
  bool bFoundKey = false;
  int lagCount = 0;
  // A decoder that cannot keep up with a sender that outpaces it would ask
  // for a drop with nearly every packet (the head it works on stays old):
  // the first drop of such a run is warned, the rest counted.
  RepeatEpisode videoDrops;
  struct EndOfDrops {
    RepeatEpisode& drops;
    ~EndOfDrops() { EndVideoDrops(drops); }
  } endOfDrops{videoDrops};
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
      if (ret == kReadTimeout && m_input.scheme == QOR_SCHEME_TCP) continue;
      if (ret == kEndOfInput) {
        // The end-of-input flags are left alone here: DemuxProcess reconnects,
        // and sets them only when it gives up. Set now, the render thread
        // could end the play (code 101, paused) before the reconnection.
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "has arrived the end of the file or server has stopped");
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", ret);
      return ret;
    }
    if (ret == QOR_READ_AFTER_GAP) {
      // The reader left input out: what comes next may refer to it.
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "input missing before this packet: video restarts at a key frame");
      bFoundKey = false;
      ret = 0;
    }

    if (m_playback.Get() == QOR_RECEIVE_STATE_PAUSED) {
      // A paused live player discards what it reads; video restarts at the
      // next key frame after Resume.
      DeletePacket(packet);
      bFoundKey = false;
      continue;
    }

    if (packet->streamIndex == audioStreamIndex) {
      QorPacketQueue::Locked queue = m_audioPacketQueue.Lock();
      int64_t current = m_clock.AudioPts();
      if (current > 0 && packet->pts < current) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "timestamp error: m_nCurrentAudioPts = %lld, audioPktTimestamp = %lld",
                 static_cast<long long>(current), static_cast<long long>(packet->pts));
        DeletePacket(packet);
        queue.Unlock();
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", kEndOfInput);
        return kEndOfInput;
      }
      int64_t oldest = queue.Empty() ? current : queue.Head()->pts;
      int64_t span = packet->pts - oldest;
      int64_t maxDelay = m_maxDelay.load();
      int64_t overflow = LiveAudioOverflowDrop(span, maxDelay, queue.Size());
      if (overflow > 0) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                 "audio delay %lld, longer than max audio delay %lld, drop some audio packets: %d [queueSize=%d]",
                 static_cast<long long>(span), static_cast<long long>(maxDelay), static_cast<int>(overflow),
                 static_cast<int>(queue.Size()));
        queue.Drop(static_cast<size_t>(overflow));
        lagCount = 0;
      }
      LiveAudioStep step = LiveAudioLag(span, m_delayStep, m_delayStepCount, lagCount);
      lagCount = step.lagCount;
      if (step.drop > 0) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "drop audio packet for reduce delay: size = %d, drop=%d",
                 static_cast<int>(queue.Size()), step.drop);
        queue.Drop(static_cast<size_t>(step.drop));
      }
      queue.Push(packet);
      continue;
    }

    if (packet->streamIndex == videoStreamIndex) {
      bool drop = false;
      bool overMaxDelay = false;  // the queue spans more than the maximum delay
      if (!bFoundKey) {
        if (packet->keyFrame != 1) {
          DeletePacket(packet);
          continue;
        }
        bFoundKey = true;
        if (m_hasAudio.load()) {
          QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
          if (!queue.Empty()) {
            int64_t d = queue.Head()->pts - m_clock.AudioPts();
            if (d < -kVideoLateUs) {
              if (videoDrops.Occur())
                TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                         "video is too late for audio, we must drop some video frame until key frame for sync "
                         "audio: %lld, %d",
                         static_cast<long long>(d), static_cast<int>(queue.Size()));
              drop = true;
            }
          }
        }
      }
      {
        QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
        queue.Push(packet);
        m_lastQueuedVideoPts = packet->pts;
        int64_t span = packet->pts - queue.Head()->pts;
        if (span > m_maxDelay.load()) {
          if (!drop && videoDrops.Occur())
            TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                     "video decode too slow, we must drop some video frame until key frame for reduce delay: %lld, %d",
                     static_cast<long long>(span), static_cast<int>(queue.Size()));
          drop = true;
          overMaxDelay = true;
        }
      }
      if (!drop) EndVideoDrops(videoDrops);
      if (drop) {
        // Decoder mutex first, then the queue (the decode thread's order).
        // The decode thread removes the packet it decoded, by identity, while
        // it still holds the decoder mutex: holding it here means no removal
        // is pending, so a packet freed by this drop cannot be taken for a
        // new one queued later at the same address.
        std::lock_guard<QorMutex> decoderLock(m_videoDecoderMutex);
        // m_decoding set: the decode thread has taken the head and waits for
        // the decoder; the head stays for it, the drop starts behind it.
        // Over the maximum delay the cut goes to the newest key frame, so the
        // delay falls well under the maximum; late for the sound, to the
        // next one.
        LiveVideoDrop plan = overMaxDelay ? m_videoPacketQueue.Lock().DropToNewestKeyFrame(m_seek.Decoding())
                                          : m_videoPacketQueue.Lock().DropToKeyFrame(m_seek.Decoding());
        // Nothing but the head left: what is read next refers to what was
        // dropped, so video restarts at the next key frame.
        if (!plan.keyFound) bFoundKey = false;
      }
      continue;
    }

    int stream = packet->streamIndex;
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "unknown stream %d", stream);
    DeletePacket(packet);
    if (stream != 0) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", kEndOfInput);
      return kEndOfInput;
    }
  }
}
