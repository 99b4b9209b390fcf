// CQorD3d12Render: accepts the host's Direct3D 12 texture (host renderer
// code 18) and draws nothing into it.
#pragma once
#include <cstdint>

#include "core/component_interfaces.h"

class CQorD3d12Render : public IQorVideoRender {
 public:
  CQorD3d12Render() = default;
  ~CQorD3d12Render() override = default;
  int GetAndroidGLES2_TextureID() override;
  // -1 for another renderer code; else keeps the texture and the size.
  int Init(void* texture, int rendererType, int width, int height) override;
  // Draws nothing; 0.
  int Draw(const uint8_t* data, int format) override;
  int DrawPicture(const QorPicture& picture) override;
  int Close() override;

 private:
  static constexpr int kRendererType = 18;
  void* m_texture = nullptr;  // the host's, never touched
  int m_width = 0;
  int m_height = 0;
};
