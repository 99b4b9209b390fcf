// The live demux policy: read as fast as the source delivers, keep both
// packet queues within m_maxDelay by dropping, reconnect when the input ends.
#include "player/live_player.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/repeat_episode.h"
#include "platform/sleep.h"
#include "player/delay_config.h"
#include "player/player_rules.h"
#include "tamrel_logger.h"

#define LIVE_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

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
    LIVE_LOG(TAMREL_LOG_WARNING, "CQorLivePlayer::Demux", "a run of %lld video drops has ended",
             static_cast<long long>(count));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

CQorLivePlayer::CQorLivePlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorLivePlayer::CQorLivePlayer", __LINE__,
                    "CQorLivePlayer::CQorLivePlayer");
}

CQorLivePlayer::~CQorLivePlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorLivePlayer::~CQorLivePlayer", __LINE__,
                    "CQorLivePlayer::~CQorLivePlayer");
  Clear();
}

int CQorLivePlayer::SetLiveMaxDelay(int ms) {
  LIVE_LOG(TAMREL_LOG_INFO, "CQorLivePlayer::SetLiveMaxDelay", "SetLiveMaxDelay: %d", ms);
  // 64-bit product: any int of milliseconds fits.
  m_maxDelay = std::max(static_cast<int64_t>(ms) * 1000, 2 * m_delayStep);
  return 0;
}

void CQorLivePlayer::ApplyDelayConfig() {
  int ms = 0;
  if (ReadDelayConfigMs(DelayConfigPath(), &ms)) SetLiveMaxDelay(ms);
}

int CQorLivePlayer::DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  static const char kFunc[] = "CQorLivePlayer::DemuxProcess";
  int64_t totalDuration;
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    totalDuration = m_videoStreamInfo.totalDuration;
  }
  if (totalDuration > 0 && m_scheme == QOR_SCHEME_HTTP) {
    // An input over HTTP that has an end (a finished HLS playlist, a recorded
    // FLV file) plays from its start to its end like a progressive file
    // instead of being trimmed to the live delay and reconnected at its end.
    // RTMP and RTSP stay live whatever their metadata claims.
    LIVE_LOG(TAMREL_LOG_INFO, kFunc, "input of %lld us: played from its start to its end",
             static_cast<long long>(totalDuration));
    return DemuxFile(reader, videoStreamIndex, audioStreamIndex, true);
  }
  m_reduceStartDelay = 1;
  int64_t lastStart = NowSeconds();
  // Reconnection history, kept as the two counts the network rule needs.
  int64_t shortIntervals = 0;
  int64_t longIntervals = 0;

  int r = Demux(reader, videoStreamIndex, audioStreamIndex);
  while (r == kEndOfInput) {
    // A stopped player does not reconnect: Stop is waiting for us.
    if (m_eState.load() == QOR_RECEIVE_STATE_STOPPED) break;
    int64_t now = NowSeconds();
    if (now - lastStart < kLongIntervalSeconds) {
      ++shortIntervals;
    } else {
      ++longIntervals;
    }
    lastStart = now;
    if (shortIntervals + longIntervals > 3 && longIntervals < shortIntervals) {
      LIVE_LOG(TAMREL_LOG_WARNING, kFunc, "network is not good enough");
      NotifyState(QOR_ERR_NETWORK);
    }

    LIVE_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server");
    // Audio queued before the break carries the old timeline; the audio
    // thread would set the clock back to it and a publisher whose timestamps
    // restart would be refused as going backwards.
    {
      std::lock_guard<std::recursive_mutex> lock(m_audioPacketLock);
      CleanPacketQueue(m_audioPacketQueue);
    }
    // Spacing between attempts: a server that refuses at once is not hammered.
    for (int waited = 0; waited < m_reconnectSpacingMs && m_eState.load() != QOR_RECEIVE_STATE_STOPPED;
         waited += 10) {
      qor_platform::SleepMs(10);
    }
    if (m_eState.load() == QOR_RECEIVE_STATE_STOPPED) break;

    reader->Close();
    int opened = reader->Open(m_url, m_timeout);
    if (opened < 0) {
      LIVE_LOG(TAMREL_LOG_WARNING, kFunc, "retry connect server failed");
      m_lastVideoPts = m_lastQueuedVideoPts;
      m_readEnd = true;
      return kEndOfInput;
    }

    // The reopened input may number its streams otherwise (a publisher that
    // restarted): the indexes are taken afresh; the stream records kept are
    // those of the first open.
    QorStreamInfo video;
    QorStreamInfo audio;
    bool sameVideo = false;
    if (FindStreams(reader, &videoStreamIndex, &video, &audioStreamIndex, &audio) >= 0 && videoStreamIndex >= 0) {
      std::lock_guard<std::mutex> lock(m_streamInfoLock);
      sameVideo = video.width == m_videoStreamInfo.width && video.height == m_videoStreamInfo.height;
    }
    if (!m_hasAudio.load()) audioStreamIndex = -1;
    if (!sameVideo) {
      LIVE_LOG(TAMREL_LOG_WARNING, kFunc, "server has stopped, we need stop playing");
      m_lastVideoPts = m_lastQueuedVideoPts;
      m_readEnd = true;
      return kEndOfInput;
    }

    // The input goes on: no end of input and no last pts are pending, and the
    // audio clock restarts with the new timeline.
    m_readEnd = false;
    m_lastVideoPts = -1;
    m_nCurrentAudioPts = 0;
    m_reduceStartDelay = 1;
    r = Demux(reader, videoStreamIndex, audioStreamIndex);
  }
  return r;
}

int CQorLivePlayer::Demux(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  static const char kFunc[] = "CQorLivePlayer::Demux";
  LIVE_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() start");
  LIVE_LOG(TAMREL_LOG_INFO, kFunc, "CQorLivePlayer::Demux() nVideoStreamIndex = %d, nAudioStreamIndex = %d",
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
    int state = m_eState.load();
    if (state != QOR_RECEIVE_STATE_PLAYING && state != QOR_RECEIVE_STATE_PAUSED) {
      LIVE_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", ret);
      return ret;
    }

    QorPacket* packet = CreatePacket();
    if (!packet) {
      qor_platform::SleepMs(1);
      continue;
    }
    ret = reader->Read(packet);
    if (ret < 0) {
      DeletePacket(packet);
      // The camera's TCP reader answers -11 for a wait without a message and
      // reconnects by itself on a later Read: keep reading, so that a short
      // drop of the camera does not end the play. Its reconnection failures
      // come back as other codes.
      if (ret == kReadTimeout && m_scheme == QOR_SCHEME_TCP) continue;
      if (ret == kEndOfInput) {
        // The end-of-input flags are left alone here: DemuxProcess reconnects,
        // and sets them only when it gives up. Set now, the render thread
        // could end the play (code 101, paused) before the reconnection.
        LIVE_LOG(TAMREL_LOG_WARNING, kFunc, "has arrived the end of the file or server has stopped");
      }
      LIVE_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", ret);
      return ret;
    }
    if (ret == QOR_READ_AFTER_GAP) {
      // The reader left input out: what comes next may refer to it.
      LIVE_LOG(TAMREL_LOG_INFO, kFunc, "input missing before this packet: video restarts at a key frame");
      bFoundKey = false;
      ret = 0;
    }

    if (m_eState.load() == QOR_RECEIVE_STATE_PAUSED) {
      // A paused live player discards what it reads; video restarts at the
      // next key frame after Resume.
      DeletePacket(packet);
      bFoundKey = false;
      continue;
    }

    if (packet->streamIndex == audioStreamIndex) {
      std::unique_lock<std::recursive_mutex> lock(m_audioPacketLock);
      int64_t current = m_nCurrentAudioPts.load();
      if (current > 0 && packet->pts < current) {
        LIVE_LOG(TAMREL_LOG_ERROR, kFunc, "timestamp error: m_nCurrentAudioPts = %lld, audioPktTimestamp = %lld",
                 static_cast<long long>(current), static_cast<long long>(packet->pts));
        DeletePacket(packet);
        lock.unlock();
        LIVE_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", kEndOfInput);
        return kEndOfInput;
      }
      int64_t oldest = m_audioPacketQueue.empty() ? current : m_audioPacketQueue.front()->pts;
      int64_t span = packet->pts - oldest;
      int64_t maxDelay = m_maxDelay.load();
      int64_t overflow = LiveAudioOverflowDrop(span, maxDelay, m_audioPacketQueue.size());
      if (overflow > 0) {
        LIVE_LOG(TAMREL_LOG_WARNING, kFunc,
                 "audio delay %lld, longer than max audio delay %lld, drop some audio packets: %d [queueSize=%d]",
                 static_cast<long long>(span), static_cast<long long>(maxDelay), static_cast<int>(overflow),
                 static_cast<int>(m_audioPacketQueue.size()));
        DropPackets(m_audioPacketQueue,
                    static_cast<unsigned>(std::min<int64_t>(overflow, m_audioPacketQueue.size())));
        lagCount = 0;
      }
      LiveAudioStep step = LiveAudioLag(span, m_delayStep, m_delayStepCount, lagCount);
      lagCount = step.lagCount;
      if (step.drop > 0) {
        LIVE_LOG(TAMREL_LOG_INFO, kFunc, "drop audio packet for reduce delay: size = %d, drop=%d",
                 static_cast<int>(m_audioPacketQueue.size()), step.drop);
        DropPackets(m_audioPacketQueue, static_cast<unsigned>(step.drop));
      }
      m_audioPacketQueue.push_back(packet);
      continue;
    }

    if (packet->streamIndex == videoStreamIndex) {
      bool drop = false;
      if (!bFoundKey) {
        if (packet->keyFrame != 1) {
          DeletePacket(packet);
          continue;
        }
        bFoundKey = true;
        if (m_hasAudio.load()) {
          std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
          if (!m_videoPacketQueue.empty()) {
            int64_t d = m_videoPacketQueue.front()->pts - m_nCurrentAudioPts.load();
            if (d < -kVideoLateUs) {
              if (videoDrops.Occur())
                LIVE_LOG(TAMREL_LOG_WARNING, kFunc,
                         "video is too late for audio, we must drop some video frame until key frame for sync "
                         "audio: %lld, %d",
                         static_cast<long long>(d), static_cast<int>(m_videoPacketQueue.size()));
              drop = true;
            }
          }
        }
      }
      {
        std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
        m_videoPacketQueue.push_back(packet);
        m_lastQueuedVideoPts = packet->pts;
        int64_t span = packet->pts - m_videoPacketQueue.front()->pts;
        if (span > m_maxDelay.load()) {
          if (!drop && videoDrops.Occur())
            LIVE_LOG(TAMREL_LOG_WARNING, kFunc,
                     "video decode too slow, we must drop some video frame until key frame for reduce delay: %lld, %d",
                     static_cast<long long>(span), static_cast<int>(m_videoPacketQueue.size()));
          drop = true;
        }
      }
      if (!drop) EndVideoDrops(videoDrops);
      if (drop) {
        // Decoder mutex first, then the queue (the decode thread's order).
        // The decode thread removes the packet it decoded, by identity, while
        // it still holds the decoder mutex: holding it here means no removal
        // is pending, so a packet freed by this drop cannot be taken for a
        // new one queued later at the same address.
        std::lock_guard<std::mutex> decoderLock(m_videoDecoderMutex);
        std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
        // m_decoding set: the decode thread has taken the head and waits for
        // the decoder; the head stays for it, the drop starts behind it.
        std::vector<bool> keyFrames;
        keyFrames.reserve(m_videoPacketQueue.size());
        for (QorPacket* queued : m_videoPacketQueue) keyFrames.push_back(queued->keyFrame == 1);
        LiveVideoDrop plan = PlanLiveVideoDrop(keyFrames, m_decoding.load());
        auto first = m_videoPacketQueue.begin() + static_cast<long>(plan.keep);
        auto last = first + static_cast<long>(plan.drop);
        for (auto it = first; it != last; ++it) DeletePacket(*it);
        m_videoPacketQueue.erase(first, last);
        // Nothing but the head left: what is read next refers to what was
        // dropped, so video restarts at the next key frame.
        if (!plan.keyFound) bFoundKey = false;
      }
      continue;
    }

    int stream = packet->streamIndex;
    LIVE_LOG(TAMREL_LOG_ERROR, kFunc, "unknown stream %d", stream);
    DeletePacket(packet);
    if (stream != 0) {
      LIVE_LOG(TAMREL_LOG_INFO, kFunc, "1-----demux finish:%d", kEndOfInput);
      return kEndOfInput;
    }
  }
}
