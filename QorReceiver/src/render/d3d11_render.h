// CQorD3d11Render: draws pictures into the host's Direct3D 11 texture (host
// renderer code 2). A texture the CPU may write (DYNAMIC, or STAGING with CPU
// write access) is mapped and the conversion writes BGRA straight into its
// rows at the pitch the map gives. Any other texture (DEFAULT, the usual
// kind) gets the picture converted on the GPU (QorD3d11YuvPass: the planes
// into textures of the renderer's own, a shader into a render target of its
// own, copied into the host's texture by the GPU); where the shader cannot be
// made, through a DYNAMIC texture of the renderer's own, of
// the picture's size, mapped and converted into the same way and then copied
// into the host's texture by the GPU (CopySubresourceRegion); when that
// texture cannot be made (or mapped), with UpdateSubresource, one box per
// band of rows as the conversion hands them over (each band while it is
// still in the cache). Large pictures are converted on two threads
// (QorParallelBands). The rest of the host's texture is cleared once.
#pragma once
#include <cstdint>

#include "core/component_interfaces.h"
#include "platform/d3d11.h"
#include "render/d3d11_yuv_pass.h"
#include "render/parallel_bands.h"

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
  // black. -1 before a successful Init, for a frame format that is not
  // converted, or when the texture cannot be mapped (nothing uploaded).
  // Called on the host's graphics thread, which owns the immediate context.
  int Draw(const uint8_t* data, int format) override;
  int DrawPicture(const QorPicture& picture) override;
  int Close() override;

  // How a DEFAULT texture is drawn: converted by the shader (the default),
  // through the renderer's own DYNAMIC texture, or band by band with
  // UpdateSubresource. Taken by the next Init; for benchmarks and tests that
  // compare them.
  enum class DefaultRoad { kShader, kCopy, kBands };
  void ChooseDefaultRoad(DefaultRoad road) { m_defaultRoad = road; }
  // Whether the picture goes through the renderer's own texture (after Init).
  bool CopiesFromOwnTexture() const { return m_upload != nullptr; }
  // Whether pictures are converted by the shader (after Init).
  bool ConvertsOnGpu() const { return m_pass.Made(); }

 private:
  static constexpr int kRendererType = 2;
  int DrawMapped(ID3D11DeviceContext* context, const QorPicture& picture);
  int DrawUpdated(ID3D11DeviceContext* context, const QorPicture& picture);
  // DEFAULT through the shader; false when the pass is not made or failed
  // (then released, and the own texture made for the CPU road).
  bool DrawShaded(ID3D11DeviceContext* context, const QorPicture& picture);
  // DEFAULT through m_upload; false when it could not be mapped (nothing
  // drawn: the caller takes the banded road).
  bool DrawCopied(ID3D11DeviceContext* context, const QorPicture& picture);
  // The DYNAMIC texture of the picture's size for a DEFAULT host texture of
  // this description, or null when the device does not make one.
  void MakeUploadTexture(const D3D11_TEXTURE2D_DESC& hostDesc);
  void ReleaseUploadTexture();
  // UpdateSubresource road: zeros into the texture outside the picture.
  void ClearMargins(ID3D11DeviceContext* context);
  static constexpr UINT kMarginRows = 64;  // rows of zeros per margin upload

  ID3D11Device* m_device = nullptr;      // one reference, from Init
  ID3D11Texture2D* m_texture = nullptr;  // the host's
  int m_width = 0;                       // the picture's
  int m_height = 0;
  UINT m_textureWidth = 0;  // the texture's, from its description
  UINT m_textureHeight = 0;
  // How the CPU reaches the texture: 0 (not mappable, UpdateSubresource),
  // D3D11_MAP_WRITE_DISCARD (DYNAMIC) or D3D11_MAP_WRITE (STAGING).
  int m_mapType = 0;
  // False until the texture outside the picture has been made black since
  // Init (a discarding map clears it on every draw).
  bool m_marginsClear = false;
  DefaultRoad m_defaultRoad = DefaultRoad::kShader;
  QorD3d11YuvPass m_pass;  // DEFAULT host textures on the shader road
  ID3D11Texture2D* m_upload = nullptr;  // own DYNAMIC texture (one reference), DEFAULT host textures only
  QorParallelBands m_bands;             // the conversion, on two threads for large pictures
};
