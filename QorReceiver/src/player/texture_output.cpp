// QorTextureOutput: the renderer, the host texture it draws into and the
// update-image lock (texture_output.h). The player's texture and update
// calls that use it are in texture_road.cpp.
#include "player/texture_output.h"

#include <mutex>

#include "tamrel_logger.h"

QorTextureOutput::~QorTextureOutput() { Close(); }

void QorTextureOutput::Install(IQorVideoRender* render, void* texture, int rendererType) {
  Close();  // the renderer of an earlier texture goes
  m_videoRender = render;
  m_videoTexture = texture;
  m_videoRendererType = rendererType;
}

int QorTextureOutput::InitWhenSized(int width, int height) {
  if (!NeedsInit() || width <= 0 || height <= 0) return 0;
  m_videoRenderInitDone = true;  // once per texture, whatever the answer
  int r = m_videoRender->Init(m_videoTexture, m_videoRendererType, width, height);
  if (r < 0)
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorBasePlayer::InitVideoRender", "init video render failed: %d, type=%d, %dx%d", r,
               m_videoRendererType, width, height);
  return r;
}

int QorTextureOutput::Draw(const QorFrame* frame) {
  return frame && m_videoRender ? m_videoRender->DrawPicture(FramePicture(frame)) : 0;
}

void QorTextureOutput::Close() {
  if (m_videoRender) {
    m_videoRender->Close();
    delete m_videoRender;
    m_videoRender = nullptr;
  }
  m_videoTexture = nullptr;
  m_videoRenderInitDone = false;
}
