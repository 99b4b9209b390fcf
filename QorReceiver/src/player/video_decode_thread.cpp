// The video decode thread ("video_decode_thread"): takes packets from the
// head of m_videoPacketQueue, decodes them into frames of the three-frame
// pool and queues the pictures in m_showRenderFrame for the render thread or
// the host's texture update call.
//
// Locks taken here: m_videoPacketLock only for queue operations;
// m_videoDecoderMutex around each decoder call and, right after one, around
// the removal of the packet that was decoded (so the seek's decoder-cache
// clearing, which needs that mutex, cannot let the demux loop queue new
// packets before the removal has found or missed its packet); m_stateLock
// for the stop after a fatal error. No lock is held while a host callback
// runs.
#include <algorithm>
#include <future>

#include "common/url_mask.h"
#include "decoder/param_sets.h"
#include "player/base_player.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

#define VLOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

namespace {
constexpr int kPoolFrames = 3;
constexpr const char* kDecodeFunc = "CQorBasePlayer::DecodeVideoFrame";
}  // namespace

int CQorBasePlayer::VideoDecoding(void* player) { return static_cast<CQorBasePlayer*>(player)->RunVideoDecoding(); }

void CQorBasePlayer::OnSeiInfo(void* player, int sdkObject, const uint8_t* data, int size) {
  auto* self = static_cast<CQorBasePlayer*>(player);
  // The task's thread counts as the player's own: a stop from the host's
  // callback must not wait for the video thread, which waits for this task.
  ScopedWorkerArgument inCallback(self);
  if (QorSeiCallback callback = self->m_seiCallback.load()) callback(self->m_userData.load(), sdkObject, data, size);
}

void CQorBasePlayer::StopOnWorkerError(int code) {
  NotifyState(code);
  {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_eState = QOR_RECEIVE_STATE_STOPPED;
  }
  // The receive thread may be waiting in the reader: it ends the play now.
  InterruptReader();
}

int CQorBasePlayer::RunVideoDecoding() {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  VLOG(TAMREL_LOG_INFO, kFunc, "video decoding start");
  // The worker runs between Process's fill of the stream records and Close.
  const QorStreamInfo video = m_videoStreamInfo;

  for (int i = 0; i < kPoolFrames; ++i) {
    QorFrame* frame = AllocFrame(m_videoFrameFormat, static_cast<int>(video.width), static_cast<int>(video.height));
    if (!frame) {
      VLOG(TAMREL_LOG_ERROR, kFunc, "alloc video frame failed: format=%d, %dx%d", m_videoFrameFormat,
           static_cast<int>(video.width), static_cast<int>(video.height));
      StopOnWorkerError(QOR_ERR_GENERIC);
      return QOR_ERR_GENERIC;
    }
    m_freeRenderFrame.Push(frame);
  }

  // Prime the decoder with the stream's parameter sets. Without
  // configuration bytes there is nothing to prime with: the sets then come
  // in-band with the first key frame.
  int codecId = static_cast<int>(video.codecId);
  if ((codecId == QOR_DECODER_ID_H264 || codecId == QOR_DECODER_ID_HEVC) && video.extradataSize <= 0) {
    VLOG(TAMREL_LOG_INFO, kFunc, "no parameter sets in the stream configuration, nothing to prime");
  } else if (codecId == QOR_DECODER_ID_H264 || codecId == QOR_DECODER_ID_HEVC) {
    int r;
    int size = std::min(video.extradataSize, kStreamExtradataMax);
    {
      std::lock_guard<std::mutex> lock(m_videoDecoderMutex);
      if (codecId == QOR_DECODER_ID_H264) {
        VLOG(TAMREL_LOG_INFO, kFunc, "decode video sps and pps m_url:%s", qor_common::MaskUrls(m_url).c_str());
        r = DecodeSpsPPs(m_videoDecoder, video.extradata, size);
      } else {
        VLOG(TAMREL_LOG_INFO, kFunc, "decode h265 vps, sps and pps m_url:%s", qor_common::MaskUrls(m_url).c_str());
        r = DecodeHEVC_VpsSpsPPs(m_videoDecoder, video.extradata, size);
      }
    }
    if (r < 0) {
      if (codecId == QOR_DECODER_ID_H264)
        VLOG(TAMREL_LOG_ERROR, kFunc, "decode sps and pps failed, we will exit playing !!!");
      else
        VLOG(TAMREL_LOG_ERROR, kFunc, "decode h265 vps, sps and pps failed, we will exit playing !!!");
      StopOnWorkerError(r);
      return r;
    }
  }

  // Decoding starts at a key frame: anything before the first one is freed.
  while (m_eState.load() != QOR_RECEIVE_STATE_STOPPED) {
    bool found = false;
    bool empty = false;
    {
      std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
      if (m_videoPacketQueue.empty()) {
        empty = true;
      } else if (m_videoPacketQueue.front() && m_videoPacketQueue.front()->keyFrame == 1) {
        found = true;
      } else {
        DeletePacket(m_videoPacketQueue.front());
        m_videoPacketQueue.pop_front();
      }
    }
    if (found) break;
    if (empty) qor_platform::SleepMs(10);
  }

  while (m_eState.load() != QOR_RECEIVE_STATE_STOPPED) {
    if (m_decEnd.load()) {
      bool empty;
      {
        std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
        empty = m_videoPacketQueue.empty();
      }
      if (empty) {
        qor_platform::SleepMs(5);
        continue;
      }
    } else if (!m_bHasSeekPosition.load() && !m_readEnd.load() && m_eState.load() == QOR_RECEIVE_STATE_PAUSED) {
      qor_platform::SleepMs(5);
      continue;
    }

    QorFrame* frame = m_freeRenderFrame.Pop();
    if (!frame) {
      qor_platform::SleepMs(1);
      continue;
    }
    int r = DecodeVideoFrame(frame);
    if (r < 0 && r != QOR_DECODE_PICTURE_KEEP) {
      m_freeRenderFrame.Push(frame);
      StopOnWorkerError(r);
      VLOG(TAMREL_LOG_ERROR, kFunc, "decode video frame failed:%d", r);
      break;
    }
    if (r > 0) {
      m_freeRenderFrame.Push(frame);
      qor_platform::SleepMs(1);
      continue;
    }
    HandOffFrame(frame);
  }

  if (m_seiCallback.load() || m_sei_func.valid()) {
    VLOG(TAMREL_LOG_INFO, kFunc, "prepare to realse m_sei_func");
    std::future<int> pending = std::move(m_sei_func);
    if (pending.valid()) {
      int seiResult = pending.get();
      VLOG(TAMREL_LOG_INFO, kFunc, "m_sei_func exit:%d", seiResult);
    }
  }
  VLOG(TAMREL_LOG_INFO, kFunc, "video decoding thread exit");
  return 0;
}

void CQorBasePlayer::HandOffFrame(QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  if (!m_firstFrameDecoded.load()) m_firstFrameDecoded = true;
  if (m_bHasSeekPosition.load() && frame->pts >= m_seekPosition.load() && m_reVideoFirst.load()) {
    m_reVideoFirst = false;
    m_reAudioFirst = false;
    m_variableVideoCount = 0;
    m_variableAudioCount = 0;
    m_reVideoLastPts = 0;
    m_reAudioLastPts = 0;
    VLOG(TAMREL_LOG_INFO, kFunc, "set m_reVideoFirst false");
  }
  // Variable-speed step (variable_speed.cpp): inside a fast range the frame
  // may go back to the pool unseen; inside a slow range copies of it are
  // queued before it.
  int duplicates = 0;
  float speed = 1.0f;
  if (!VariableSpeedVideoStep(frame, &duplicates, &speed)) {
    m_freeRenderFrame.Push(frame);
    return;
  }
  m_decVideoLastPts = frame->pts;
  // Cleared before any picture of this frame becomes visible, so the render
  // thread never sees it together with a drained state left from before it.
  m_playOver = false;
  m_decEnd = false;
  int queued = 0;
  for (; queued < duplicates; ++queued) {
    QorFrame* copy = DuplicateVariableFrame(frame, speed);
    if (!copy) break;
    // The end of the input is reported once per decoded frame: with its first copy.
    if (queued == 0) ReportLastPtsAtEnd(copy);
    m_showRenderFrame.Push(copy);
  }
  frame->variablepts = NextVideoVariablePts(frame->pts);
  if (queued == 0) ReportLastPtsAtEnd(frame);
  m_showRenderFrame.Push(frame);
}

void CQorBasePlayer::ReportLastPtsAtEnd(const QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  // The last picture of the input tells the host the last pts.
  QorLastPtsCallback lastPts = m_lastPtsCallback.load();
  if (!lastPts || !m_readEnd.load() || m_lastVideoPts.load() == -1 || frame->pts != m_lastVideoPts.load()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
    if (!m_videoPacketQueue.empty()) return;
  }
  lastPts(m_userData.load(), m_jSdkObject, static_cast<int>(frame->pts), static_cast<int>(frame->variablepts));
  VLOG(TAMREL_LOG_INFO, kFunc, " m_jSdkObject:%d set last_pts pFrame->pts:%lld pFrame->variablepts:%lld",
       m_jSdkObject, static_cast<long long>(frame->pts), static_cast<long long>(frame->variablepts));
}

int CQorBasePlayer::DecodeVideoFrame(QorFrame* frame) {
  int state = m_eState.load();
  // Not playing: no decoder call and, unlike a decoded picture, nothing to
  // hand off.
  if (state != QOR_RECEIVE_STATE_PLAYING && state != QOR_RECEIVE_STATE_PAUSED) return QOR_DECODE_EMPTY;

  QorPacket* packet = nullptr;
  {
    std::unique_lock<std::recursive_mutex> lock(m_videoPacketLock);
    if (m_videoPacketQueue.empty()) {
      lock.unlock();
      if (m_readEnd.load()) return EndDecode(frame);
      return QOR_DECODE_EMPTY;
    }
    packet = m_videoPacketQueue.front();
    if (!packet) {
      VLOG(TAMREL_LOG_ERROR, kDecodeFunc, "m_videoPacketQueue.front is NULL\n");
      return QOR_DECODE_EMPTY;
    }
    m_decoding = true;
  }

  QorSeiCallback sei = m_seiCallback.load();
  if (packet->keyFrame == 1 && sei && packet->data && packet->size > 0) {
    // The task works on its own copy of the bytes: the packet may be freed
    // before it runs. Replacing the future waits for the previous task.
    m_sei_func = StartSeiTask(packet->data, packet->size, static_cast<int>(m_videoStreamInfo.codecId), OnSeiInfo,
                              this, m_jSdkObject);
  }

  std::lock_guard<std::mutex> decoderLock(m_videoDecoderMutex);
  int r = m_videoDecoder->Decode(frame, packet->data, packet->size, packet->pts);
  m_decoding = false;

  bool remove = false;
  if (r == QOR_DECODE_PICTURE) {
    m_hasDecodedFrame = 1;
    remove = true;
  } else if (r == QOR_DECODE_OUTPUT_FAILED) {
    m_hasDecodedFrame = 1;
  } else if (r < 0) {
    // A kept picture is the everyday answer of a decoder whose input is full
    // (once per picture): DEBUG, not a failure worth a line each.
    VLOG(r == QOR_DECODE_PICTURE_KEEP ? TAMREL_LOG_DEBUG : TAMREL_LOG_INFO, kDecodeFunc,
         " CQorBasePlayer::DecodeVideoFrame():decode video frame failed: %d", r);
  } else if (r == QOR_DECODE_NEED_MORE) {
    VLOG(TAMREL_LOG_INFO, kDecodeFunc, "video decoder need more data\n");
    remove = true;
  } else if (r > 0) {  // QOR_DECODE_NOT_TAKEN and other positive codes: offered again
    VLOG(TAMREL_LOG_INFO, kDecodeFunc, "video decoder need more data\n");
  }
  if (remove) {
    std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
    // A seek clean-up or a live drop may have freed it meanwhile; then it is
    // no longer queued and nothing else is removed in its place.
    auto it = std::find(m_videoPacketQueue.begin(), m_videoPacketQueue.end(), packet);
    if (it != m_videoPacketQueue.end()) {
      m_videoPacketQueue.erase(it);
      DeletePacket(packet);
    } else {
      VLOG(TAMREL_LOG_INFO, kDecodeFunc, "m_videoPacketQueue clear exceptions:%d", 0);
    }
  }
  return r;
}

int CQorBasePlayer::EndDecode(QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::EndDecode";
  m_flushEnd = true;
  int r;
  {
    std::lock_guard<std::mutex> lock(m_videoDecoderMutex);
    VLOG(TAMREL_LOG_INFO, kFunc, "set flush EndDecode() m_jSdkObject:%d", m_jSdkObject);
    r = m_videoDecoder->Decode(frame, nullptr, 0, -1);
  }
  VLOG(TAMREL_LOG_INFO, kFunc, "EndDecode(): pts = %lld, ret = %d m_jSdkObject:%d",
       static_cast<long long>(frame->pts), r, m_jSdkObject);
  if (r == QOR_DECODE_EMPTY) {
    m_decEnd = true;
    VLOG(TAMREL_LOG_INFO, kFunc, "decode end m_decEnd:%d m_jSdkObject:%d\n", 1, m_jSdkObject);
    return QOR_DECODE_EMPTY;
  }
  if (r < 0 && r != QOR_DECODE_OUTPUT_FAILED) {
    VLOG(TAMREL_LOG_ERROR, kFunc, " CQorBasePlayer::DecodeVideoFrame():decode video frame failed: %d", r);
    return r;
  }
  m_hasDecodedFrame = 1;
  return r;
}
