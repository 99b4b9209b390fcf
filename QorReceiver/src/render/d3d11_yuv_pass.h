// QorD3d11YuvPass: the Direct3D 11 renderer's conversion on the GPU. The
// decoded planes (Y, U and V, or Y and NV12's UV) go up into textures of the
// pass's own at the decoder's row strides (UpdateSubresource), and one draw
// of a pixel shader converts them into a render target of the pass's own
// (B8G8R8A8, the picture's size), which the renderer copies into the host's
// texture on the GPU (a host texture often has no render-target binding).
//
// The shader (HLSL, compiled at run time by platform/shader_compiler.h)
// reckons in libswscale's steps for BGRA output (render/yuv_coefficients.h),
// so that the CPU road and this one give the same bytes (NV12: within the
// two levels its BGRA writer differs by). On Linux the in-memory stand-in
// runs this pass's CPU model (RegisterModel), the same steps.
//
// Runs on the host's graphics thread, on the device's immediate context:
// every pipeline binding the pass changes (input layout, topology, the five
// shader stages, the pixel shader's resources 0 to 2 and constant buffer 0,
// render target and depth view, blend, depth-stencil and rasterizer states,
// viewports) is put back as the host left it.
#pragma once
#include <cstdint>

#include "core/qor_records.h"
#include "platform/d3d11.h"

class QorD3d11YuvPass {
 public:
  QorD3d11YuvPass() = default;
  ~QorD3d11YuvPass() { Release(); }
  QorD3d11YuvPass(const QorD3d11YuvPass&) = delete;
  QorD3d11YuvPass& operator=(const QorD3d11YuvPass&) = delete;

  // Compiles the shaders (once per process) and makes them and the
  // constant buffer on `device`, for a render target of the host texture's
  // format (a copy needs the same); false (logged) when it cannot, and the
  // renderer keeps its CPU road.
  bool Make(ID3D11Device* device, UINT targetFormat);
  bool Made() const { return m_pixelShader != nullptr; }
  // Converts the planar or NV12 picture into the pass's render target;
  // false when nothing was drawn (a texture or view that cannot be made).
  bool Draw(ID3D11DeviceContext* context, const QorPicture& picture);
  // The render target holding the last picture drawn (top-left picture
  // size).
  ID3D11Texture2D* Target() const { return m_target; }
  // Gives back every object of the pass.
  void Release();

 private:
  // The plane textures, their views and the render target for a picture of
  // this size and kind, made anew when either changes.
  bool Ready(int width, int height, bool nv12);
  void ReleaseTextures();

  ID3D11Device* m_device = nullptr;  // not held: the renderer holds it
  ID3D11VertexShader* m_vertexShader = nullptr;
  ID3D11PixelShader* m_pixelShader = nullptr;
  ID3D11Buffer* m_constants = nullptr;
  ID3D11Texture2D* m_planes[3] = {nullptr, nullptr, nullptr};
  ID3D11ShaderResourceView* m_views[3] = {nullptr, nullptr, nullptr};
  ID3D11Texture2D* m_target = nullptr;
  ID3D11RenderTargetView* m_targetView = nullptr;
  int m_width = 0;
  int m_height = 0;
  bool m_nv12 = false;
  UINT m_targetFormat = 0;
};
