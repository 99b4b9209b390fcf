#include "player/stream_player.h"

#include <cstring>

#include <algorithm>

#include "platform/sleep.h"
#include "player/live_player.h"
#include "player/player_rules.h"
#include "tamrel_logger.h"

CQorStreamPlayer::CQorStreamPlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorStreamPlayer::CQorStreamPlayer", __LINE__,
                    "CQorStreamPlayer::CQorStreamPlayer");
}

CQorStreamPlayer::~CQorStreamPlayer() {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "CQorStreamPlayer::~CQorStreamPlayer", __LINE__,
                    "CQorStreamPlayer::~CQorStreamPlayer");
  Clear();
}

CQorBasePlayer* CQorPlayerFactory::CreatePlayer(const char* url) {
  static const char kFunc[] = "CQorPlayerFactory::CreatePlayer";
  QorPlayerKind kind = ClassifyUrl(url).player;
  if (kind == QorPlayerKind::kFile) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create file player", kFunc, __LINE__);
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 0;
    return player;
  }
  if (kind == QorPlayerKind::kProgressive) {
    tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create stream player", kFunc, __LINE__);
    CQorStreamPlayer* player = new CQorStreamPlayer();
    player->m_firstFrameCountdown = 6;
    player->m_isHttpStream = 1;
    return player;
  }
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create live player", kFunc, __LINE__);
  CQorLivePlayer* player = new CQorLivePlayer();
  player->m_maxDelay = 5000000;
  player->m_delayStep = 100000;
  player->m_delayStepCount = 500;
  return player;
}

// ---------------------------------------------------------------------------
// The file and progressive demux policy (receive thread).

namespace {
constexpr int kEndOfInput = -9;
constexpr int kReadFailed = -11;
// A seek the reader refuses this many times in a row is given up.
constexpr int kSeekAttempts = 5;
// Repeated warnings of one kind are written at most once per this period.
constexpr int64_t kWarningPeriodUs = 1000000;

#define STREAM_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

bool WarningDue(int64_t& last) {
  int64_t now = qor_platform::MonotonicUs();
  if (last != 0 && now - last < kWarningPeriodUs) return false;
  last = now;
  return true;
}
}  // namespace

void CQorBasePlayer::RecycleShownFrames() {
  static const char kFunc[] = "CQorStreamPlayer::DemuxProcess";
  while (QorFrame* frame = m_showRenderFrame.Pop()) {
    STREAM_LOG(TAMREL_LOG_INFO, kFunc, "clean show frame: %lld", static_cast<long long>(frame->pts));
    ReleaseShownFrame(frame);
  }
  // A frame due on the texture road but not drawn yet is from before the seek.
  RecycleDueFrame();
}

void CQorBasePlayer::ClearDecoderCache(int64_t seekTime) {
  static const char kFunc[] = "CQorStreamPlayer::ClearDecoderCache";
  int64_t started = qor_platform::MonotonicUs();
  STREAM_LOG(TAMREL_LOG_INFO, kFunc, "ClearDecoderCache enter\n");
  int width;
  int height;
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    width = static_cast<int>(m_videoStreamInfo.width);
    height = static_cast<int>(m_videoStreamInfo.height);
  }
  QorFrame* scratch = AllocFrame(m_videoFrameFormat, width, height);
  if (scratch) {
    for (;;) {
      if (m_eState.load() == QOR_RECEIVE_STATE_STOPPED) break;
      std::lock_guard<std::mutex> lock(m_videoDecoderMutex);
      STREAM_LOG(TAMREL_LOG_DEBUG, kFunc, "m_videoDecoderMutex lock m_jSdkObject:%d\n", m_jSdkObject);
      // A null packet with a non-negative pts: drop everything held.
      int r = m_videoDecoder ? m_videoDecoder->Decode(scratch, nullptr, 0, seekTime) : QOR_DECODE_EMPTY;
      qor_platform::SleepMs(1);
      STREAM_LOG(TAMREL_LOG_INFO, kFunc, "ClearDecoderCache(): ret = %d m_jSdkObject:%d", r, m_jSdkObject);
      if (r == QOR_DECODE_PICTURE) {
        STREAM_LOG(TAMREL_LOG_INFO, kFunc, "clear cache frame pts: %lld", static_cast<long long>(scratch->pts));
      }
      if (r == QOR_DECODE_EMPTY) break;
      if (r < 0 && r != QOR_DECODE_PICTURE_KEEP) {
        // A decoder that fails here holds nothing it could still give out.
        STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "ClearDecoderCache(): decoder failed: %d", r);
        break;
      }
    }
    DeleteFrame(scratch);
  } else {
    STREAM_LOG(TAMREL_LOG_ERROR, kFunc, "ClearDecoderCache(): no scratch frame for %dx%d", width, height);
  }
  STREAM_LOG(TAMREL_LOG_INFO, kFunc, "ClearDecoderCache leave\n");
  STREAM_LOG(TAMREL_LOG_INFO, kFunc, "ClearDecoderCache() cost %lld ms m_jSdkObject:%d",
             static_cast<long long>((qor_platform::MonotonicUs() - started) / 1000), m_jSdkObject);
}

namespace {
QueueView ViewOf(const std::deque<QorPacket*>& queue) {
  QueueView view;
  view.count = queue.size();
  if (!queue.empty()) {
    view.headPts = queue.front()->pts;
    view.tailPts = queue.back()->pts;
  }
  return view;
}
}  // namespace

bool CQorBasePlayer::QueuesFull() {
  ReadAheadInput in;
  in.hasAudio = m_hasAudio.load() != 0;
  in.playedVideoUs = m_nCurrentVideoPts.load();
  in.playedAudioUs = m_nCurrentAudioPts.load();
  in.videoStarted = m_showVideoFirst.load();
  {
    std::lock_guard<QorCriticalSection> lock(m_videoPacketLock);
    in.video = ViewOf(m_videoPacketQueue);
  }
  {
    std::lock_guard<QorCriticalSection> lock(m_audioPacketLock);
    in.audio = ViewOf(m_audioPacketQueue);
  }
  return ReadAheadFull(in);
}

void CQorBasePlayer::WaitWhileRunning(int64_t us) {
  const int64_t end = qor_platform::MonotonicUs() + us;
  for (int64_t now = qor_platform::MonotonicUs(); now < end && m_eState.load() != QOR_RECEIVE_STATE_STOPPED;
       now = qor_platform::MonotonicUs()) {
    qor_platform::SleepUs(std::min<int64_t>(end - now, 10000));
  }
}

int CQorStreamPlayer::DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  m_firstFrameCountdown = 6;
  return DemuxFile(reader, videoStreamIndex, audioStreamIndex, m_isHttpStream != 0);
}

int CQorBasePlayer::DemuxFile(IQorReader* reader, int videoStreamIndex, int audioStreamIndex, bool httpStream) {
  static const char kFunc[] = "CQorStreamPlayer::DemuxProcess";
  STREAM_LOG(TAMREL_LOG_INFO, kFunc, "DemuxProcess start");
  m_nCurrentVideoPts = 0;
  m_seekPosition = 0;
  int64_t totalDuration;
  double fps;
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    totalDuration = m_videoStreamInfo.totalDuration;
    fps = m_videoStreamInfo.fps;
  }
  if (!httpStream) m_downloadPosition = totalDuration;  // a local file counts as downloaded

  int ret = 0;
  bool bFoundFirstKeyVideoFrame = false;
  bool bDownloadFinish = false;
  int64_t lastVideoPts = -1;
  int64_t lastAudioPts = -1;
  int64_t lastWaitWarning = 0;
  int64_t failedTarget = -1;  // request whose seek failed, and how often
  int seekFailures = 0;
  ReadFailureBackoff failedReads(static_cast<int64_t>(std::max(m_timeout, kMinReaderTimeoutSeconds)) * 1000000);

  for (;;) {
    int state = m_eState.load();
    if (state == QOR_RECEIVE_STATE_STOPPED) {
      STREAM_LOG(TAMREL_LOG_INFO, kFunc, "CQorStreamPlayer::DemuxProcess finish:%d", ret);
      return ret;
    }

    // Seek service: the newest request wins once the previous seek is done.
    bool pending;
    {
      std::lock_guard<QorCriticalSection> lock(m_seekLock);
      pending = !m_seekQueue.empty();
    }
    if (!m_bHasSeekPosition.load() && pending) {
      if (!m_firstFrameDecoded.load()) {
        // Reading goes on meanwhile: the first picture may need packets that
        // are not queued yet (the video thread waits for a key frame).
        if (WarningDue(lastWaitWarning)) STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "decoder hasn't init finish");
      } else {
        int64_t request;
        {
          std::lock_guard<QorCriticalSection> lock(m_seekLock);
          while (m_seekQueue.size() > 1) m_seekQueue.pop_front();
          request = m_seekQueue.front();
        }
        const SeekPlan plan = PlanSeek(request, totalDuration, fps);
        const int64_t seekTime = plan.readerUs;
        if (plan.readerMoved)
          STREAM_LOG(TAMREL_LOG_WARNING, kFunc,
                     "Fix seekTime to %lld m_jSdkObject:%d m_videoStreamInfo.totalDuration:%d",
                     static_cast<long long>(seekTime), m_jSdkObject, static_cast<int>(totalDuration));
        if (plan.displayMoved)
          STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "Fix seekPosition to %lld m_jSdkObject:%d",
                     static_cast<long long>(plan.displayUs), m_jSdkObject);
        const int64_t target = plan.displayUs;
        if (reader->Seek(seekTime) < 0) {
          STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "seek to %lld failed", static_cast<long long>(seekTime));
          if (bDownloadFinish && target <= m_nCurrentVideoPts.load()) {
            STREAM_LOG(TAMREL_LOG_INFO, kFunc, "if ((bDownloadFinish) && (m_nCurrentVideoPts >= seekPosition))");
            bDownloadFinish = false;
            m_readEnd = false;
            m_decEnd = false;
            m_nCurrentVideoPts = target;
          }
          // Retried in the next passes, a bounded number of times.
          if (failedTarget != request) {
            failedTarget = request;
            seekFailures = 0;
          }
          if (++seekFailures >= kSeekAttempts) {
            STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "seek to %lld failed %d times, request dropped",
                       static_cast<long long>(seekTime), seekFailures);
            std::lock_guard<QorCriticalSection> lock(m_seekLock);
            if (!m_seekQueue.empty()) m_seekQueue.pop_front();
            failedTarget = -1;
            seekFailures = 0;
          }
        } else {
          failedTarget = -1;
          seekFailures = 0;
          failedReads.OnProgress();
          STREAM_LOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Size = %d m_jSdkObject:%d",
                     static_cast<int>(m_showRenderFrame.Size()), m_jSdkObject);
          RecycleShownFrames();
          {
            std::lock_guard<QorCriticalSection> lock(m_videoPacketLock);
            // The video thread takes this lock only between decoder calls.
            while (m_decoding.load()) {
              qor_platform::SleepMs(1);
              STREAM_LOG(TAMREL_LOG_DEBUG, kFunc, "wait Decoder finish a frame\n");
            }
            CleanPacketQueue(m_videoPacketQueue);
          }
          STREAM_LOG(TAMREL_LOG_INFO, kFunc, "CleanPacketQueue m_videoPacketQueue over");
          {
            std::lock_guard<QorCriticalSection> lock(m_audioPacketLock);
            CleanPacketQueue(m_audioPacketQueue);
          }
          {
            std::lock_guard<QorCriticalSection> lock(m_seekLock);
            // Only the request served here goes; one queued meanwhile waits.
            if (!m_seekQueue.empty()) m_seekQueue.pop_front();
            bDownloadFinish = false;
            m_seekPosition = target;
            ClearDecoderCache(seekTime);
            STREAM_LOG(TAMREL_LOG_INFO, kFunc, "m_showRenderFrame.Size = %d m_jSdkObject:%d",
                       static_cast<int>(m_showRenderFrame.Size()), m_jSdkObject);
            RecycleShownFrames();
            m_bHasSeekPosition = true;
            m_nCurrentAudioPts = 0;
            m_nCurrentVideoPts = 0;
            STREAM_LOG(TAMREL_LOG_INFO, kFunc, "set m_bHasSeekPosition true m_jSdkObject:%d", m_jSdkObject);
          }
        }
        bFoundFirstKeyVideoFrame = false;
      }
    }

    if (m_eState.load() == QOR_RECEIVE_STATE_PAUSED && !m_bHasSeekPosition.load()) {
      qor_platform::SleepMs(1);
      continue;
    }

    if (QueuesFull()) {
      qor_platform::SleepMs(1);
      continue;
    }

    if (bDownloadFinish) {
      bool videoEmpty;
      {
        std::lock_guard<QorCriticalSection> lock(m_videoPacketLock);
        videoEmpty = m_videoPacketQueue.empty();
      }
      if (videoEmpty) {
        if (!m_readEnd.load()) STREAM_LOG(TAMREL_LOG_INFO, kFunc, "has arrived the end of the file");
        bFoundFirstKeyVideoFrame = false;
        bDownloadFinish = false;
        m_readEnd = true;
        STREAM_LOG(TAMREL_LOG_DEBUG, kFunc, "has arrived the end of the file");
      }
      // Either way the end is read again only after a pause.
      qor_platform::SleepMs(100);
      continue;
    }

    QorPacket* packet = CreatePacket();
    if (!packet) {
      qor_platform::SleepMs(1);
      continue;
    }
    const int64_t readStart = qor_platform::MonotonicUs();
    ret = reader->Read(packet);
    if (ret >= 0 || ret == kEndOfInput) failedReads.OnProgress();
    if (ret == kEndOfInput) {
      DeletePacket(packet);
      packet = nullptr;
      bDownloadFinish = true;
      m_lastVideoPts = lastVideoPts;
      if (m_bHasSeekPosition.load() && lastVideoPts < m_seekPosition.load()) {
        // The input ends before the target: the last frame completes the seek.
        m_seekPosition = lastVideoPts;
        STREAM_LOG(TAMREL_LOG_INFO, kFunc, ">>>>>>change m_seekPosition to :%d", static_cast<int>(lastVideoPts));
      }
      STREAM_LOG(TAMREL_LOG_INFO, kFunc,
                 ">>>>>>>>>>audioLastPts = %lld videoLastPts  = %lld totalDuration = %lld m_jSdkObject:%d",
                 static_cast<long long>(lastAudioPts), static_cast<long long>(lastVideoPts),
                 static_cast<long long>(totalDuration), m_jSdkObject);
      QorLastPtsCallback lastPts = m_lastPtsCallback.load();
      if (lastPts && !HasVariableRanges()) {
        int low = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(m_lastVideoPts.load())));
        lastPts(m_userData.load(), m_jSdkObject, low, low);
        STREAM_LOG(TAMREL_LOG_INFO, kFunc, "m_lastPtsCallback set last_pts:%lld m_jSdkObject:%d",
                   static_cast<long long>(m_lastVideoPts.load()), m_jSdkObject);
      }
    }
    if (ret < 0) {
      DeletePacket(packet);
      if (ret == kEndOfInput) continue;
      // A failure that recurs (a server that stalls, an index the server
      // cannot seek to) is retried after a growing wait, told to the host
      // once, and ends the input once no packet has come for the time-out.
      ReadFailureBackoff::Step step = failedReads.OnFailure(ret, readStart, qor_platform::MonotonicUs());
      if (!m_readEnd.load()) {
        if (ret == kReadFailed && step.report) NotifyState(kReadFailed);
        STREAM_LOG(TAMREL_LOG_WARNING, kFunc, "read packet failed: %d", ret);
      }
      if (step.giveUp) {
        STREAM_LOG(TAMREL_LOG_ERROR, kFunc, "no packet for the reader's time-out, the input ends: %d", ret);
        return ret;
      }
      WaitWhileRunning(step.waitUs);
      continue;
    }

    if (packet->streamIndex == videoStreamIndex) {
      if (!bFoundFirstKeyVideoFrame) {
        if (packet->keyFrame != 1) {
          STREAM_LOG(TAMREL_LOG_DEBUG, kFunc, "bFoundFirstKeyVideoFrame read other Frame");
          DeletePacket(packet);
          continue;
        }
        bFoundFirstKeyVideoFrame = true;
      }
      if (httpStream) m_downloadPosition = packet->pts;
      std::lock_guard<QorCriticalSection> lock(m_videoPacketLock);
      m_videoPacketQueue.push_back(packet);
      lastVideoPts = packet->pts;
      m_readEnd = false;
    } else if (packet->streamIndex == audioStreamIndex) {
      std::lock_guard<QorCriticalSection> lock(m_audioPacketLock);
      m_audioPacketQueue.push_back(packet);
      lastAudioPts = packet->pts;
    } else {
      STREAM_LOG(TAMREL_LOG_ERROR, kFunc, "CQorStreamPlayer: unknown stream %d", packet->streamIndex);
      DeletePacket(packet);
    }
  }
}

int CQorStreamPlayer::RenderVideoFrame(QorFrame* frame) {
  static const char kFunc[] = "CQorStreamPlayer::RenderVideoFrame";
  int r = CQorBasePlayer::RenderVideoFrame(frame);
  if (m_hasDecodedFrame.load()) {
    // The sixth drawn frame after the decoder first gave output is reported
    // once per DemuxProcess run; the countdown goes on below 0.
    if (--m_firstFrameCountdown == 0) {
      STREAM_LOG(TAMREL_LOG_INFO, kFunc, "first video frame has ready");
      // Reported by the update call once it has released its lock.
      m_firstFrameReportDue = true;
    }
  }
  return r;
}
