// The player's side of drawing into a host texture: choosing the renderer
// and the per-frame update call the host makes on its graphics thread.
#include "core/components.h"
#include "platform/sleep.h"
#include "player/base_player.h"
#include "tamrel_logger.h"

int CQorBasePlayer::SetVideoTextureForDisplay(void* texture, int rendererType) {
  static const char kFunc[] = "CQorBasePlayer::SetVideoTextureForDisplay";
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]create video render", kFunc, __LINE__);
  IQorVideoRender* render = CreateVideoRenderForType(rendererType);
  {
    std::lock_guard<std::recursive_mutex> lock(m_updateImageLock);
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
  // The receive thread fills the video size once it has opened the input.
  int width = 0;
  int height = 0;
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(m_streamInfoLock);
      width = static_cast<int>(m_videoStreamInfo.width);
      height = static_cast<int>(m_videoStreamInfo.height);
    }
    if (width > 0) break;
    qor_platform::SleepMs(100);
  }
  if (width <= 0) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]can't find video stream", kFunc, __LINE__);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(m_updateImageLock);
  if (m_videoRender != render) return -1;  // replaced or freed meanwhile
  return render->Init(texture, rendererType, width, height);
}

int CQorBasePlayer::UpdateVideoImage() {
  int state = m_eState.load();
  if (state != QOR_RECEIVE_STATE_PLAYING && state != QOR_RECEIVE_STATE_PAUSED) return -12;
  std::lock_guard<std::recursive_mutex> lock(m_updateImageLock);
  if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) {
    // Blocks until the decode thread queues a frame or Close aborts the queue.
    if (QorFrame* frame = m_showRenderFrame.WaitPop()) {
      RenderVideoFrame(frame);
      if (m_showRenderFrame.Size() >= 3) {
        DeleteFrame(frame);
      } else {
        m_freeRenderFrame.Push(frame);
      }
    }
  }
  return 0;
}
