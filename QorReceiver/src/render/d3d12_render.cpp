/*
 * Accepts only the Direct3D 12 renderer code and remembers the host's texture and size; draws and
 * close report success without touching it.
 */
#include "render/d3d12_render.h"

#include "render/render_common.h"
#include "tamrel_logger.h"

int CQorD3d12Render::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorD3d12Render::GetAndroidGLES2_TextureID");
}

int CQorD3d12Render::Init(void* texture, int rendererType, int width, int height) {
  // Any other code fails before a field is set, so an earlier texture and size stay.
  if (rendererType != kRendererType) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorD3d12Render::Init", "d3d12 render only support d3d12 texture: %d", rendererType);
    return -1;
  }
  m_texture = texture;
  m_width = width;
  m_height = height;
  return 0;
}

int CQorD3d12Render::Draw(const uint8_t* data, int format) { return 0; }

int CQorD3d12Render::DrawPicture(const QorPicture& picture) { return 0; }

int CQorD3d12Render::Close() { return 0; }
