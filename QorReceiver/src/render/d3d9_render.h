// CQorD3d9Render: draws pictures into the host's Direct3D 9 texture (host
// renderer code 1), converted to BGRA straight into the locked level 0 at the
// lock's pitch (large pictures on two threads, QorParallelBands).
#pragma once
#include <cstdint>

#include "core/component_interfaces.h"
#include "platform/d3d9.h"
#include "render/parallel_bands.h"

class CQorD3d9Render : public IQorVideoRender {
 public:
  CQorD3d9Render() = default;
  ~CQorD3d9Render() override = default;
  int GetAndroidGLES2_TextureID() override;
  // `texture` is the host's IDirect3DTexture9, which must hold 32-bit BGRA
  // pixels and be at least as large as the picture. -1 for another renderer
  // code or a texture that is missing or smaller than the picture.
  int Init(void* texture, int rendererType, int width, int height) override;
  // Writes the picture into the top-left corner of level 0; the first draw
  // since Init also makes the rest of the level black (nothing of an earlier,
  // larger picture stays). -1 before a successful Init or when the lock
  // fails.
  int Draw(const uint8_t* data, int format) override;
  int DrawPicture(const QorPicture& picture) override;
  int Close() override;

 private:
  static constexpr int kRendererType = 1;
  IDirect3DTexture9* m_texture = nullptr;  // the host's
  int m_width = 0;
  int m_height = 0;
  bool m_marginsClear = false;  // the level outside the picture is black since Init
  QorParallelBands m_bands;     // the conversion, on two threads for large pictures
};
