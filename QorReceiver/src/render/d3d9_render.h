// CQorD3d9Render: draws pictures into the host's Direct3D 9 texture (host
// renderer code 1).
//
// Shader road (QorD3d9YuvPass: the planes into textures of the renderer's
// own, a shader model 3.0 pixel shader into a render target of its own, of
// the host texture's size), then the copy into the host's texture that
// Direct3D 9 allows for its pool and usage:
// - DEFAULT with D3DUSAGE_RENDERTARGET: StretchRect, a copy the GPU makes;
// - DEFAULT otherwise (StretchRect writes only render targets, UpdateSurface
//   reads only system memory): GetRenderTargetData into a SYSTEMMEM surface
//   of the renderer's own, then UpdateSurface into the host's texture;
// - MANAGED (which neither copy writes): GetRenderTargetData into the
//   SYSTEMMEM surface, then the rows copied into the locked texture.
// Only the first keeps the work on the GPU. The other two read the
// converted picture back (4 bytes a pixel, waiting for the GPU) to send it
// up again, which costs more than the CPU conversion they save: pictures
// take the shader road only into render-target textures (ChooseRoad can
// force either road).
// CPU road (other textures, a texture without a device, a device without
// shader model 3.0, an adapter that draws on the CPU, a shader that fails):
// the picture converted to BGRA straight into the locked level 0 at the
// lock's pitch; a DEFAULT texture that cannot be locked gets it through a
// SYSTEMMEM surface of the renderer's own and UpdateSurface. Large pictures
// are converted on two threads (QorParallelBands). The rest of the texture
// is black.
//
// All calls come on the host's graphics thread, which owns the device.
#pragma once
#include <cstdint>
#include <thread>

#include "core/component_interfaces.h"
#include "platform/d3d9.h"
#include "render/d3d9_yuv_pass.h"
#include "render/parallel_bands.h"

class CQorD3d9Render : public IQorVideoRender {
 public:
  CQorD3d9Render() = default;
  // Gives back the device reference taken by Init and the pass's objects.
  ~CQorD3d9Render() override;
  int GetAndroidGLES2_TextureID() override;
  // `texture` is the host's IDirect3DTexture9, which must hold 32-bit
  // pixels (A8R8G8B8 or X8R8G8B8) and be at least as large as the picture.
  // -1 for another renderer code or a texture that is missing or smaller
  // than the picture.
  int Init(void* texture, int rendererType, int width, int height) override;
  // Writes the picture into the top-left corner of level 0; the rest of the
  // level is black (nothing of an earlier, larger picture stays). -1 before
  // a successful Init or when the texture cannot be written. While the
  // device is lost nothing is drawn (0).
  int Draw(const uint8_t* data, int format) override;
  int DrawPicture(const QorPicture& picture) override;
  int Close() override;

  // The road pictures take: kAuto (the default) the shader into a
  // render-target texture and the CPU conversion into any other; kShader
  // the shader wherever it can be made; kCpu the CPU conversion. Taken by
  // the next Init; for benchmarks and tests that compare them.
  enum class Road { kAuto, kShader, kCpu };
  void ChooseRoad(Road road) { m_road = road; }
  // The shader road also on an adapter that draws on the CPU (tests of the
  // pass on Wine over llvmpipe, benchmarks).
  void UseShaderOnSoftwareAdapter() { m_onSoftware = true; }
  // Whether pictures are converted by the shader (after Init).
  bool ConvertsOnGpu() const { return m_pass.Made(); }

  // How the picture reaches the host's texture.
  enum class Copy {
    kLock,            // converted on the CPU into the locked texture
    kUpdate,          // converted on the CPU into the own SYSTEMMEM surface, UpdateSurface
    kStretch,         // shader, StretchRect
    kReadbackUpdate,  // shader, GetRenderTargetData, UpdateSurface
    kReadbackLock,    // shader, GetRenderTargetData, rows copied into the locked texture
  };
  // The copy for a host texture level of this pool and usage, on the
  // shader road (`shader`) or the CPU road.
  static Copy CopyFor(D3DPOOL pool, DWORD usage, bool shader);
  Copy CopyInUse() const { return m_copy; }

 private:
  static constexpr int kRendererType = 1;
  void ReleaseObjects();
  // The own SYSTEMMEM surface of the host level's size and format.
  bool MakeSystemSurface();
  int DrawCpu(const QorPicture& picture);
  // Shader road; false when the pass failed (the CPU road is taken from
  // then on).
  bool DrawShaded(const QorPicture& picture, int* result);
  // GetRenderTargetData's rows into the locked host level.
  int CopySystemSurfaceToLockedLevel();

  IDirect3DTexture9* m_texture = nullptr;  // the host's
  std::thread::id m_drawThread;            // the host's graphics thread, from Init
  IDirect3DDevice9* m_device = nullptr;    // one reference, from Init; null for a texture without one
  IDirect3DSurface9* m_level = nullptr;    // the host's level 0 (one reference), for the device's copies
  IDirect3DSurface9* m_system = nullptr;   // own SYSTEMMEM surface (one reference)
  D3DSURFACE_DESC m_desc{};                // of the host's level 0
  int m_width = 0;
  int m_height = 0;
  Road m_road = Road::kAuto;
  bool m_onSoftware = false;
  Copy m_copy = Copy::kLock;
  bool m_marginsClear = false;  // the level outside the picture is black since Init
  QorD3d9YuvPass m_pass;
  QorParallelBands m_bands;  // the CPU conversion, on two threads for large pictures
};
