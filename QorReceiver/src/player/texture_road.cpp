// The player's side of drawing into a host texture: choosing the renderer
// and the per-frame update call the host makes on its graphics thread.
//
// Neither call waits for the player. The texture call makes the renderer,
// records the texture and returns; the renderer is initialised on the
// graphics thread by the texture call when the video size is already known,
// else by the first update call after it is. The update call draws the frame
// that the render thread has put into the due slot (render_thread.cpp) when
// there is one, and otherwise returns at once: the render thread paces the
// video, the host's loop only picks up what is due. The first-frame report
// (code 100) is made after the update-image lock is released, so a host may
// stop the player from that callback.
#include <mutex>

#include "core/components.h"
#include "player/base_player.h"
#include "tamrel_logger.h"

namespace {

bool Running(int state) { return state == QOR_RECEIVE_STATE_PLAYING || state == QOR_RECEIVE_STATE_PAUSED; }

}  // namespace

int CQorBasePlayer::SetVideoTextureForDisplay(void* texture, int rendererType) {
  static const char kFunc[] = "CQorBasePlayer::SetVideoTextureForDisplay";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create video render");
  IQorVideoRender* render = CreateVideoRenderForType(rendererType);
  std::lock_guard<QorRecursiveMutex> lock(m_texture.Lock());
  m_texture.Install(render, texture, rendererType);
  if (!render) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create video render failed");
    return -1;
  }
  // Known size: bound to the texture now, with Init's answer for the host.
  // Otherwise the first update call after the receive thread has read the
  // streams binds it.
  return InitVideoRenderWhenSized();
}

int CQorBasePlayer::InitVideoRenderWhenSized() {
  if (!m_texture.NeedsInit()) return 0;
  int width;
  int height;
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    width = static_cast<int>(m_streams.video.width);
    height = static_cast<int>(m_streams.video.height);
  }
  return m_texture.InitWhenSized(width, height);
}

int CQorBasePlayer::UpdateVideoImage() {
  if (!Running(m_playback.Get())) return -12;
  int r = 0;
  {
    std::lock_guard<QorRecursiveMutex> lock(m_texture.Lock());
    // A renderer whose Init fails says so once, on the call that ran it.
    r = InitVideoRenderWhenSized();
    // The frame the render thread found due, if it came after the last one
    // drawn (the slot is emptied by each take). Nothing is waited for.
    if (QorFrame* frame = m_framePool.TakeDue()) {
      RenderVideoFrame(frame);
      m_framePool.Release(frame);
    }
  }
  ReportDueFirstFrame();
  return r < 0 ? r : 0;
}

void CQorBasePlayer::ReportDueFirstFrame() {
  if (m_texture.TakeFirstFrameDue()) NotifyState(QOR_CODE_FIRST_FRAME);
}
