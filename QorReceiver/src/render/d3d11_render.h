// CQorD3d11Render: draws pictures into the host's Direct3D 11 texture (host
// renderer code 2): converted to BGRA into a staging copy of the whole
// texture, which replaces the texture's contents with UpdateSubresource.
#pragma once
#include <cstdint>
#include <vector>

#include "core/component_interfaces.h"
#include "platform/d3d11.h"

class CQorD3d11Render : public IQorVideoRender {
 public:
  CQorD3d11Render() = default;
  // Gives back the device reference taken by Init.
  ~CQorD3d11Render() override;
  int GetAndroidGLES2_TextureID() override;
  // `texture` is the host's ID3D11Texture2D, which must hold 32-bit BGRA
  // pixels and be at least as large as the picture. -1 for another renderer
  // code, a texture without a device, or a texture smaller than the picture.
  int Init(void* texture, int rendererType, int width, int height) override;
  // The picture goes to the top-left corner; the rest of the texture is
  // black. -1 before a successful Init or for a frame format that is not
  // converted (nothing uploaded).
  int Draw(const uint8_t* data, int format) override;
  int Close() override;

 private:
  static constexpr int kRendererType = 2;
  ID3D11Device* m_device = nullptr;      // one reference, from Init
  ID3D11Texture2D* m_texture = nullptr;  // the host's
  int m_width = 0;
  int m_height = 0;
  UINT m_pitch = 0;  // staging row pitch in bytes
  std::vector<uint8_t> m_staging;
};
