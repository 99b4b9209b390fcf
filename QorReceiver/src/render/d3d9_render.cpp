/*
 * Writes each decoded picture as BGRA straight into the locked level 0 of the host's Direct3D 9
 * texture. Init checks the renderer code and that level 0 can hold the picture, and DrawPicture
 * checks that again on every call. It then locks the whole level, converts at the lock's pitch and
 * blackens the margins once per Init. Draw wraps packed bytes as a picture first.
 */
#include "render/d3d9_render.h"

#include "core/qor_records.h"
#include "render/colorspace_converter.h"
#include "render/render_common.h"
#include "tamrel_logger.h"

namespace {

// Level 0 of `texture` holds a width x height picture.
bool LevelHolds(IDirect3DTexture9* texture, int width, int height, D3DSURFACE_DESC* desc) {
  if (FAILED(texture->GetLevelDesc(0, desc))) return false;
  // Both sizes must be positive; a 1920x1080 picture fits a 1920x1088 level but not a 1280x720
  // one.
  return width > 0 && height > 0 && desc->Width >= static_cast<UINT>(width) && desc->Height >= static_cast<UINT>(height);
}

}  // namespace

int CQorD3d9Render::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorD3d9Render::GetAndroidGLES2_TextureID");
}

int CQorD3d9Render::Init(void* texture, int rendererType, int width, int height) {
  static const char kFunc[] = "CQorD3d9Render::Init";
  if (rendererType != kRendererType) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d9 render only support d3d9 texture: %d", rendererType);
    return -1;
  }
  // Clearing the texture first means a failed Init leaves DrawPicture returning -1, and the margin
  // flag is reset so the next draw clears them.
  m_texture = nullptr;
  m_width = width;
  m_height = height;
  m_marginsClear = false;
  auto* hostTexture = static_cast<IDirect3DTexture9*>(texture);
  D3DSURFACE_DESC desc{};
  if (!hostTexture || !LevelHolds(hostTexture, width, height, &desc)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d9 texture %ux%u is smaller than the picture %dx%d", desc.Width, desc.Height,
               width, height);
    return -1;
  }
  m_texture = hostTexture;
  return 0;
}

int CQorD3d9Render::Draw(const uint8_t* data, int format) {
  return DrawPicture(PackedPicture(data, format, m_width, m_height));
}

int CQorD3d9Render::DrawPicture(const QorPicture& picture) {
  static const char kFunc[] = "CQorD3d9Render::Draw";
  if (!m_texture) return -1;
  // A picture of another size than Init's is refused, not scaled.
  if (picture.width != m_width || picture.height != m_height) return -1;
  D3DSURFACE_DESC desc{};
  if (!LevelHolds(m_texture, m_width, m_height, &desc)) return -1;
  // The lock spans the whole level rather than just the picture, so the margin clear can reach the
  // parts outside it.
  RECT rect{0, 0, static_cast<LONG>(desc.Width), static_cast<LONG>(desc.Height)};
  D3DLOCKED_RECT locked{};
  if (FAILED(m_texture->LockRect(0, &locked, &rect, 0))) return -1;
  if (!locked.pBits || locked.Pitch < m_width * 4) {
    // A pitch that cannot hold a row: writing would leave the surface.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d9 lock gave pitch %d for width %d", locked.Pitch, m_width);
    m_texture->UnlockRect(0);
    return -1;
  }
  auto* rows = static_cast<uint8_t*>(locked.pBits);
  // When the conversion fails, it is logged, the margins are still cleared, and the draw still
  // returns 0.
  if (!picture.planes[0] || m_bands.ConvertPicture(QorPixelOrder::kBgra, picture, rows, locked.Pitch) == 1) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't support color space converting");
  }
  if (!m_marginsClear) {
    ClearOutsidePicture(rows, static_cast<size_t>(locked.Pitch), m_width, m_height, desc.Width, desc.Height);
    m_marginsClear = true;
  }
  m_texture->UnlockRect(0);
  return 0;
}

int CQorD3d9Render::Close() {
  m_bands.Stop();
  return 0;
}
