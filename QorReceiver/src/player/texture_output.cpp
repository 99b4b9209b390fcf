// The player's side of drawing into a host texture: choosing the renderer
// and the per-frame update call the host makes on its graphics thread.
//
// Neither call blocks the host's graphics thread without a bound: the size
// wait ends after 10 s or as soon as the player has stopped or failed, and
// the update call waits for a frame at most kUpdateWaitMs while the player
// plays. The first-frame report (code 100) is made after the update-image
// lock is released, so a host may stop the player from that callback.
#include <chrono>

#include "core/components.h"
#include "platform/sleep.h"
#include "player/base_player.h"
#include "tamrel_logger.h"

namespace {

// The size wait: 10 s in all, the state looked at every step.
constexpr int kSizeWaitSteps = 1000;
constexpr unsigned kSizeWaitStepMs = 10;
// The longest an update call waits for a decoded frame, and how often it
// looks at the state meanwhile (end of play, pause, stop).
constexpr int64_t kUpdateWaitMs = 100;
constexpr auto kUpdateWaitStep = std::chrono::milliseconds(5);

bool Running(int state) { return state == QOR_RECEIVE_STATE_PLAYING || state == QOR_RECEIVE_STATE_PAUSED; }

}  // namespace

int CQorBasePlayer::SetVideoTextureForDisplay(void* texture, int rendererType) {
  static const char kFunc[] = "CQorBasePlayer::SetVideoTextureForDisplay";
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create video render", kFunc, __LINE__);
  IQorVideoRender* render = CreateVideoRenderForType(rendererType);
  {
    std::lock_guard<QorCriticalSection> lock(m_updateImageLock);
    if (m_videoRender) {
      m_videoRender->Close();
      delete m_videoRender;
    }
    m_videoRender = render;
  }
  if (!render) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]create video render failed", kFunc, __LINE__);
    return -1;
  }
  // The receive thread fills the video size once it has opened the input; a
  // player that has stopped or failed meanwhile never will.
  int width = 0;
  int height = 0;
  for (int i = 0; i < kSizeWaitSteps; ++i) {
    {
      std::lock_guard<std::mutex> lock(m_streamInfoLock);
      width = static_cast<int>(m_videoStreamInfo.width);
      height = static_cast<int>(m_videoStreamInfo.height);
    }
    if (width > 0 || !Running(m_eState.load())) break;
    qor_platform::SleepMs(kSizeWaitStepMs);
  }
  if (width <= 0) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]can't find video stream", kFunc, __LINE__);
    return -1;
  }
  // Init under the lock: a Close or another texture call may not free the
  // renderer under it.
  std::lock_guard<QorCriticalSection> lock(m_updateImageLock);
  if (m_videoRender != render) return -1;  // replaced or freed meanwhile
  return render->Init(texture, rendererType, width, height);
}

int CQorBasePlayer::UpdateVideoImage() {
  if (!Running(m_eState.load())) return -12;
  {
    std::lock_guard<QorCriticalSection> lock(m_updateImageLock);
    // Waits while the player plays, until the decode thread queues a frame,
    // Close aborts the queue, or the bound passes.
    const int64_t deadline = qor_platform::MonotonicUs() + kUpdateWaitMs * 1000;
    QorFrame* frame = nullptr;
    uint64_t order = 0;
    while (!frame && m_eState.load() == QOR_RECEIVE_STATE_PLAYING && !m_showRenderFrame.Aborted() &&
           qor_platform::MonotonicUs() < deadline) {
      frame = m_showRenderFrame.WaitPopFor(kUpdateWaitStep, &order);
    }
    if (frame) {
      // The drawn frame is the one on screen: the position reports it, and
      // the render thread's end-of-play test compares it with the last pts
      // (the update call often takes the last frame itself).
      NoteCurrentFrame(frame, order);
      RenderVideoFrame(frame);
      if (m_showRenderFrame.Size() >= 3) {
        DeleteFrame(frame);
      } else {
        m_freeRenderFrame.Push(frame);
      }
    }
  }
  ReportDueFirstFrame();
  return 0;
}

void CQorBasePlayer::ReportDueFirstFrame() {
  if (m_firstFrameReportDue.exchange(false)) NotifyState(QOR_CODE_FIRST_FRAME);
}
