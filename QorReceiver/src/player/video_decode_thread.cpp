// The video decode thread ("video_decode_thread"): takes packets from the
// head of m_videoPacketQueue, decodes them into frames of the three-frame
// pool and queues the pictures in m_showRenderFrame for the render thread or
// the host's texture update call.
//
// Locks taken here: the video packet queue's lock only for queue operations;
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
#include "player/player_rules.h"
#include "player/worker_wait.h"
#include "tamrel_logger.h"

namespace {
constexpr const char* kDecodeFunc = "CQorBasePlayer::DecodeVideoFrame";
}  // namespace

int CQorBasePlayer::VideoDecoding(void* player) { return static_cast<CQorBasePlayer*>(player)->RunVideoDecoding(); }

void CQorBasePlayer::OnSeiInfo(void* player, int sdkObject, const uint8_t* data, int size) {
  auto* self = static_cast<CQorBasePlayer*>(player);
  // The task's thread counts as the player's own: a stop from the host's
  // callback must not wait for the video thread, which waits for this task.
  ScopedWorkerArgument inCallback(self);
  if (QorSeiCallback callback = self->m_callbacks.seiCallback.load()) callback(self->m_callbacks.userData.load(), sdkObject, data, size);
}

void CQorBasePlayer::StopOnWorkerError(int code) {
  NotifyState(code);
  m_playback.Apply(QorStateEvent::kFail);
  // The receive thread may be waiting in the reader: it ends the play now.
  InterruptReader();
}

int CQorBasePlayer::RunVideoDecoding() {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video decoding start");
  m_videoLeftOut = false;
  m_awaitKeyFrame = false;
  m_skippingNonReference = false;
  m_lastOutputPts = -1;
  // The worker runs between Process's fill of the stream records and Close.
  const QorStreamInfo video = m_streams.video;

  for (int i = 0; i < kPoolFrames; ++i) {
    // A decoder that hands its pictures by reference needs no buffers here:
    // a frame packs its picture only for a consumer that needs the packed
    // layout (the video callback).
    QorFrame* frame =
        m_videoDecoderHandsReferences
            ? AllocFrameRecord(m_videoFrameFormat, static_cast<int>(video.width), static_cast<int>(video.height))
            : AllocFrame(m_videoFrameFormat, static_cast<int>(video.width), static_cast<int>(video.height));
    if (frame) frame->takesReference = m_videoDecoderHandsReferences;
    if (!frame) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "alloc video frame failed: format=%d, %dx%d", m_videoFrameFormat,
           static_cast<int>(video.width), static_cast<int>(video.height));
      StopOnWorkerError(QOR_ERR_GENERIC);
      return QOR_ERR_GENERIC;
    }
    m_framePool.Add(frame);
  }

  // Prime the decoder with the stream's parameter sets. Without
  // configuration bytes there is nothing to prime with: the sets then come
  // in-band with the first key frame.
  int codecId = static_cast<int>(video.codecId);
  if ((codecId == QOR_DECODER_ID_H264 || codecId == QOR_DECODER_ID_HEVC) && video.extradataSize <= 0) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "no parameter sets in the stream configuration, nothing to prime");
  } else if (codecId == QOR_DECODER_ID_H264 || codecId == QOR_DECODER_ID_HEVC) {
    int r;
    int size = std::min(video.extradataSize, kStreamExtradataMax);
    {
      std::lock_guard<QorMutex> lock(m_videoDecoderMutex);
      if (codecId == QOR_DECODER_ID_H264) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "decode video sps and pps m_url:%s", qor_common::MaskUrls(m_input.url).c_str());
        r = DecodeSpsPPs(m_videoDecoder, video.extradata, size);
      } else {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "decode h265 vps, sps and pps m_url:%s", qor_common::MaskUrls(m_input.url).c_str());
        r = DecodeHEVC_VpsSpsPPs(m_videoDecoder, video.extradata, size);
      }
    }
    if (r < 0) {
      if (codecId == QOR_DECODER_ID_H264)
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "decode sps and pps failed, we will exit playing !!!");
      else
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "decode h265 vps, sps and pps failed, we will exit playing !!!");
      StopOnWorkerError(r);
      return r;
    }
  }

  // Decoding starts at a key frame: anything before the first one is freed.
  while (m_playback.Get() != QOR_RECEIVE_STATE_STOPPED) {
    bool found = false;
    bool empty = false;
    {
      QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
      if (queue.Empty()) {
        empty = true;
      } else if (queue.Head() && queue.Head()->keyFrame == 1) {
        found = true;
      } else {
        DeletePacket(queue.PopHead());
      }
    }
    if (found) break;
    if (empty) m_videoPacketQueue.WaitForPacket(kQorEventWaitBound);
  }

  while (m_playback.Get() != QOR_RECEIVE_STATE_STOPPED) {
    const QorSignal::Ticket stateTicket = StateTicket();
    if (m_playback.IsDrained()) {
      if (m_videoPacketQueue.Empty()) {
        m_videoPacketQueue.WaitForPacket(kQorEventWaitBound);
        continue;
      }
    } else if (!m_seek.InProgress() && !m_playback.HasInputEnded() && m_playback.Get() == QOR_RECEIVE_STATE_PAUSED) {
      WaitForStateChange(stateTicket);
      continue;
    }

    CatchUpWithSound();
    QorFrame* frame = m_framePool.TakeFree();
    if (!frame) {
      // Every frame is shown or waiting to be: the render side gives one
      // back (or a stop or a seek wakes this wait).
      // Taken at the top, once the state has been looked at again.
      m_framePool.WaitUntilFree(kQorEventWaitBound);
      continue;
    }
    int r = DecodeVideoFrame(frame);
    if (r < 0 && r != QOR_DECODE_PICTURE_KEEP) {
      m_framePool.ReturnFree(frame);
      StopOnWorkerError(r);
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "decode video frame failed:%d", r);
      break;
    }
    if (r <= 0 && DropsAtOutput(frame)) {
      // Lets go of the decoder's picture the frame holds.
      m_framePool.Release(frame);
      continue;
    }
    if (r > 0) {
      m_framePool.ReturnFree(frame);
      switch (VideoWaitAfterDecode(r, m_videoPacketQueue.Empty(), m_playback.HasInputEnded())) {
        case QorVideoWait::kForPacket:
          m_videoPacketQueue.WaitForPacket(kQorEventWaitBound);
          break;
        case QorVideoWait::kPoll:
          QorWorkerWait(QorWait::kNoPicture);
          break;
        case QorVideoWait::kNone:
          break;
      }
      continue;
    }
    HandOffFrame(frame);
  }

  if (m_callbacks.seiCallback.load() || m_sei_func.valid()) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "prepare to realse m_sei_func");
    std::future<int> pending = std::move(m_sei_func);
    if (pending.valid()) {
      int seiResult = pending.get();
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_sei_func exit:%d", seiResult);
    }
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video decoding thread exit");
  return 0;
}

bool CQorBasePlayer::CatchUpApplies(int64_t* audioUs) {
  // Files and progressive inputs with sound, outside variable-speed play,
  // seeks and exports (which hand over every picture); a live input has its
  // own catch-up rules.
  return !m_isExport && !m_liveInput.load() && m_hasAudio.load() && !m_seek.InProgress() && !m_speed.HasRanges() &&
         m_playback.Get() == QOR_RECEIVE_STATE_PLAYING && AudioClockUs(audioUs);
}

void CQorBasePlayer::CatchUpWithSound() {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  int64_t audioUs = 0;
  if (!CatchUpApplies(&audioUs)) {
    // A seek starts the input's pictures afresh: none left out yet.
    if (m_seek.InProgress()) {
      m_videoLeftOut = false;
      m_lastOutputPts = -1;
    }
    m_awaitKeyFrame = false;
    m_awaitDropped = 0;
    if (m_skippingNonReference) SetDecoderSkip(false);
    return;
  }
  int64_t lateness = 0;
  size_t dropped = 0;
  int64_t jumpedTo = -1;
  const bool wasAwaiting = m_awaitKeyFrame;
  {
    QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
    const QorPacket* head = queue.Head();
    if (!head) return;
    lateness = audioUs - head->pts;
    if (!m_awaitKeyFrame) jumpedTo = KeyFrameJumpTarget(lateness, audioUs, queue.KeyFramePtsBehindHead());
    if (jumpedTo >= 0) {
      dropped = queue.DropUpToKeyFrame(jumpedTo);
    } else if (m_awaitKeyFrame || SkipToKeyFrame(lateness)) {
      // No key frame queued yet: everything goes until one comes (the head
      // too, when the skip starts here: the next key frame lies ahead of it).
      const size_t before = queue.Size();
      if (!m_awaitKeyFrame) queue.Drop(1);
      m_awaitKeyFrame = !queue.DropToKeyFrame(false).keyFound;
      dropped = before - queue.Size();
    }
    if (dropped > 0) m_videoLeftOut = true;
  }
  if (wasAwaiting) {
    // While it waits for a key frame each packet read goes: one line when
    // the wait ends.
    m_awaitDropped += static_cast<int64_t>(dropped);
    if (!m_awaitKeyFrame) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "a key frame came: %lld packets dropped while waiting for it",
                 static_cast<long long>(m_awaitDropped));
      m_awaitDropped = 0;
    }
  } else if (dropped > 0) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video %lld ms behind the sound: %d packets dropped up to the %s key frame%s",
               static_cast<long long>(lateness / 1000), static_cast<int>(dropped), jumpedTo >= 0 ? "queued" : "next",
               m_awaitKeyFrame ? " (none queued yet)" : "");
  }
  // The pictures leaving the decoder may be later still than its input:
  // those in flight in its threads.
  if (m_lastOutputPts >= 0) lateness = std::max(lateness, audioUs - m_lastOutputPts);
  const bool skip = SkipNonReference(m_skippingNonReference, lateness);
  if (skip != m_skippingNonReference) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video %lld ms behind the sound: %s", static_cast<long long>(lateness / 1000),
               skip ? "pictures no other refers to are skipped" : "every picture is decoded again");
    SetDecoderSkip(skip);
  }
}

bool CQorBasePlayer::DropsAtOutput(const QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  int64_t audioUs = 0;
  if (!CatchUpApplies(&audioUs)) return false;
  const int64_t lateness = audioUs - frame->pts;
  const bool moreToCome = !m_videoPacketQueue.Empty() || !m_playback.HasInputEnded();
  if (!DropAtDecoderOutput(lateness, moreToCome)) return false;
  m_lastOutputPts = frame->pts;
  m_videoLeftOut = true;
  ++m_outputPicturesDropped;
  if (m_outputPicturesDropped == 1 || m_outputPicturesDropped % 100 == 0)
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "picture %lld left the decoder %lld ms behind the sound: dropped (%lld so far)",
               static_cast<long long>(frame->pts), static_cast<long long>(lateness / 1000),
               static_cast<long long>(m_outputPicturesDropped));
  return true;
}

void CQorBasePlayer::SetDecoderSkip(bool skip) {
  std::lock_guard<QorMutex> lock(m_videoDecoderMutex);
  m_videoDecoder->SetSkip(skip ? QorDecodeSkip::kNonReference : QorDecodeSkip::kNone);
  m_skippingNonReference = skip;
  if (skip) m_videoLeftOut = true;
}

void CQorBasePlayer::HandOffFrame(QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  if (!m_playback.FirstFrameDecoded()) m_playback.MarkFirstFrameDecoded();
  m_lastOutputPts = frame->pts;
  if (m_seek.InProgress() && frame->pts >= m_seek.Target() && m_speed.ResetAfterSeek())
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "set m_reVideoFirst false");
  // Variable-speed step (variable_speed.cpp): inside a fast range the frame
  // may go back to the pool unseen; inside a slow range copies of it are
  // queued before it.
  int duplicates = 0;
  float speed = 1.0f;
  if (!VariableSpeedVideoStep(frame, &duplicates, &speed)) {
    m_framePool.Release(frame);
    return;
  }
  m_clock.SetDecodedLastPts(frame->pts);
  m_clock.SetVideoEndPts(-1);  // a picture after a drain: the end is the input's again
  // Cleared before any picture of this frame becomes visible, so the render
  // thread never sees it together with a drained state left from before it.
  // A render thread that waits at the end of play looks again.
  if (m_playback.FrameHandedOff()) m_wake.Wake();
  int queued = 0;
  for (; queued < duplicates; ++queued) {
    QorFrame* copy = DuplicateVariableFrame(frame, speed);
    if (!copy) break;
    // The end of the input is reported once per decoded frame: with its first copy.
    if (queued == 0) ReportLastPtsAtEnd(copy);
    m_framePool.ShowCopy(copy);
  }
  frame->variablepts = NextVideoVariablePts(frame->pts);
  if (queued == 0) ReportLastPtsAtEnd(frame);
  m_framePool.Show(frame);
}

void CQorBasePlayer::ReportLastPtsAtEnd(const QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  // The last picture of the input tells the host the last pts.
  QorLastPtsCallback lastPts = m_callbacks.lastPtsCallback.load();
  if (!lastPts || !m_playback.HasInputEnded() || m_clock.LastVideoPts() == -1 || frame->pts != m_clock.LastVideoPts()) return;
  if (!m_videoPacketQueue.Empty()) return;
  lastPts(m_callbacks.userData.load(), m_callbacks.sdkObject, static_cast<int>(frame->pts), static_cast<int>(frame->variablepts));
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, " m_jSdkObject:%d set last_pts pFrame->pts:%lld pFrame->variablepts:%lld",
       m_callbacks.sdkObject, static_cast<long long>(frame->pts), static_cast<long long>(frame->variablepts));
}

int CQorBasePlayer::DecodeVideoFrame(QorFrame* frame) {
  int state = m_playback.Get();
  // Not playing: no decoder call and, unlike a decoded picture, nothing to
  // hand off.
  if (state != QOR_RECEIVE_STATE_PLAYING && state != QOR_RECEIVE_STATE_PAUSED) return QOR_DECODE_EMPTY;

  QorPacket* packet = nullptr;
  bool empty = false;
  {
    QorPacketQueue::Locked queue = m_videoPacketQueue.Lock();
    empty = queue.Empty();
    // Marked under the queue's lock: a seek clean-up or a live drop that
    // holds it sees the packet as taken.
    if (!empty) packet = queue.Head();
    if (packet) m_seek.SetDecoding(true);
  }
  if (empty) return m_playback.HasInputEnded() ? EndDecode(frame) : QOR_DECODE_EMPTY;
  if (!packet) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kDecodeFunc, "m_videoPacketQueue.front is NULL\n");
    return QOR_DECODE_EMPTY;
  }

  QorSeiCallback sei = m_callbacks.seiCallback.load();
  if (packet->keyFrame == 1 && sei && packet->data && packet->size > 0) {
    // The task works on its own copy of the bytes: the packet may be freed
    // before it runs. Replacing the future waits for the previous task.
    m_sei_func = StartSeiTask(packet->data, packet->size, static_cast<int>(m_streams.video.codecId), OnSeiInfo,
                              this, m_callbacks.sdkObject);
  }

  std::lock_guard<QorMutex> decoderLock(m_videoDecoderMutex);
  int r = m_videoDecoder->Decode(frame, packet->data, packet->size, packet->pts);
  m_seek.SetDecoding(false);

  bool remove = false;
  if (r == QOR_DECODE_PICTURE) {
    m_playback.MarkDecoderOutput();
    remove = true;
  } else if (r == QOR_DECODE_OUTPUT_FAILED) {
    m_playback.MarkDecoderOutput();
  } else if (r < 0) {
    // A kept picture is the everyday answer of a decoder whose input is full
    // (once per picture): DEBUG, not a failure worth a line each.
    TAMREL_LOG(r == QOR_DECODE_PICTURE_KEEP ? TAMREL_LOG_DEBUG : TAMREL_LOG_INFO, kDecodeFunc,
         " CQorBasePlayer::DecodeVideoFrame():decode video frame failed: %d", r);
  } else if (r == QOR_DECODE_NEED_MORE) {
    TAMREL_LOG(TAMREL_LOG_INFO, kDecodeFunc, "video decoder need more data\n");
    remove = true;
  } else if (r > 0) {  // QOR_DECODE_NOT_TAKEN and other positive codes: offered again
    TAMREL_LOG(TAMREL_LOG_INFO, kDecodeFunc, "video decoder need more data\n");
  }
  // A seek clean-up or a live drop may have freed it meanwhile; then it is
  // no longer queued and nothing else is removed in its place.
  if (remove && !m_videoPacketQueue.Remove(packet))
    TAMREL_LOG(TAMREL_LOG_INFO, kDecodeFunc, "m_videoPacketQueue clear exceptions:%d", 0);
  return r;
}

int CQorBasePlayer::EndDecode(QorFrame* frame) {
  static const char kFunc[] = "CQorBasePlayer::EndDecode";
  m_playback.DrainStarted();
  int r;
  {
    std::lock_guard<QorMutex> lock(m_videoDecoderMutex);
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "set flush EndDecode() m_jSdkObject:%d", m_callbacks.sdkObject);
    r = m_videoDecoder->Decode(frame, nullptr, 0, -1);
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "EndDecode(): pts = %lld, ret = %d m_jSdkObject:%d",
       static_cast<long long>(frame->pts), r, m_callbacks.sdkObject);
  if (r == QOR_DECODE_EMPTY) {
    // Pictures left out for lateness may include the input's last one: the
    // last picture handed off is then the last there will be, and the end of
    // play waits for no later one. Noted before the drained state shows.
    if (m_videoLeftOut) m_clock.SetVideoEndPts(m_clock.DecodedLastPts());
    m_playback.Drained();
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "decode end m_decEnd:%d m_jSdkObject:%d\n", 1, m_callbacks.sdkObject);
    return QOR_DECODE_EMPTY;
  }
  if (r < 0 && r != QOR_DECODE_OUTPUT_FAILED) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, " CQorBasePlayer::DecodeVideoFrame():decode video frame failed: %d", r);
    return r;
  }
  m_playback.MarkDecoderOutput();
  return r;
}
