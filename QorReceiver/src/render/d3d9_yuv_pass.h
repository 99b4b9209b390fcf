// QorD3d9YuvPass: the Direct3D 9 renderer's conversion on the GPU. The
// decoded planes (Y, U and V, or Y and NV12's UV) go into textures of the
// pass's own (L8, A8L8; MANAGED, or DEFAULT and DYNAMIC on a device that
// refuses MANAGED), and one draw of a pixel shader converts them into a
// render-target texture of the pass's own, of the host texture's size and
// format (the picture top left, black around it), from which the renderer
// copies into the host's texture.
//
// The shaders are shader model 3.0 token streams written at run time
// (platform/d3d9_shader_code.h): no HLSL compiler is needed. The pixel
// shader reads its pixel's position (vPos), samples the planes' texels
// without filtering and reckons in libswscale's steps for BGRA output
// (render/yuv_coefficients.h) in floating point, as the Direct3D 11 pass
// does, so the roads give the same bytes (NV12: within the two levels its
// BGRA writer differs by); the colour matrix and range come as constants.
// On Linux the in-memory stand-in runs the pass's CPU model, registered
// under the name the pixel shader's tokens carry.
//
// Runs on the host's graphics thread with the host's device: every state
// the draw sets (render targets 0 to 3, depth surface, viewport, both
// shaders, pixel-shader constants 0 to 3, vertex declaration and FVF,
// stream 0 and its frequency, textures and sampler states of stages 0 to
// 2, the render states a draw depends on) is put back as the host left
// it, and the draw is made inside a scene of its own unless the host's is
// open. The render target (DEFAULT) is given back while the device is lost,
// so that the host's Reset can succeed, and made again afterwards.
#pragma once
#include <cstdint>

#include "core/qor_records.h"
#include "platform/d3d9.h"

class QorD3d9YuvPass {
 public:
  QorD3d9YuvPass() = default;
  ~QorD3d9YuvPass() { Release(); }
  QorD3d9YuvPass(const QorD3d9YuvPass&) = delete;
  QorD3d9YuvPass& operator=(const QorD3d9YuvPass&) = delete;

  // Makes the shaders and the vertex declaration on `device` (shader model
  // 3.0 needed), for a render target of `width` x `height` in `format`
  // (the host texture's level 0, A8R8G8B8 or X8R8G8B8); false (logged) when
  // it cannot, and the renderer keeps its CPU road. Holds no reference of
  // the device: the renderer holds one.
  bool Make(IDirect3DDevice9* device, UINT width, UINT height, D3DFORMAT format);
  bool Made() const { return m_pixelPlanar != nullptr; }

  enum class Result { kDrawn, kDeviceLost, kFailed };
  // Converts the planar or NV12 picture into the render target. kDeviceLost:
  // nothing drawn, the DEFAULT resources given back until the device is
  // usable again; kFailed: a texture that cannot be made or locked.
  Result Draw(const QorPicture& picture);
  // Level 0 of the render target holding the last picture drawn.
  IDirect3DSurface9* Target() const { return m_targetSurface; }
  // Gives back every object of the pass.
  void Release();
  // Hands every object of the pass to `objects` instead (d3d9_objects.h);
  // the pass is empty afterwards.
  void Surrender(class D3d9ObjectsOfThread* objects);

 private:
  // The plane textures for pictures of this size and kind, made anew when
  // either changes; the render target when missing.
  bool Ready(int width, int height, bool nv12);
  bool MakeTarget();
  void ReleaseTarget();
  void ReleasePlanes();
  // Copies rows of a plane into level 0 of `texture`.
  bool Upload(IDirect3DTexture9* texture, const uint8_t* plane, int stride, int rowBytes, int rows);

  IDirect3DDevice9* m_device = nullptr;  // not held: the renderer holds it
  IDirect3DVertexShader9* m_vertexShader = nullptr;
  IDirect3DPixelShader9* m_pixelPlanar = nullptr;
  IDirect3DPixelShader9* m_pixelNv12 = nullptr;
  IDirect3DVertexDeclaration9* m_declaration = nullptr;
  IDirect3DTexture9* m_planes[3] = {nullptr, nullptr, nullptr};
  IDirect3DTexture9* m_target = nullptr;
  IDirect3DSurface9* m_targetSurface = nullptr;
  UINT m_targetWidth = 0, m_targetHeight = 0;
  D3DFORMAT m_targetFormat = D3DFMT_A8R8G8B8;
  DWORD m_maxTargets = 1;
  int m_width = 0;
  int m_height = 0;
  bool m_nv12 = false;
  // The plane textures are DEFAULT and DYNAMIC (locked with DISCARD):
  // the device refused MANAGED ones (a Direct3D 9Ex device).
  bool m_dynamicPlanes = false;
  bool m_lost = false;  // the device was found lost; logged once per loss
};
