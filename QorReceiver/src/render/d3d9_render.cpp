#include "render/d3d9_render.h"

#include <cstring>

#include "core/qor_records.h"
#include "render/colorspace_converter.h"
#include "render/d3d9_objects.h"
#include "render/render_common.h"
#include "tamrel_logger.h"

namespace {

// Level 0 of `texture` holds a width x height picture.
bool LevelHolds(IDirect3DTexture9* texture, int width, int height, D3DSURFACE_DESC* desc) {
  if (FAILED(texture->GetLevelDesc(0, desc))) return false;
  return width > 0 && height > 0 && desc->Width >= static_cast<UINT>(width) && desc->Height >= static_cast<UINT>(height);
}

bool ThirtyTwoBit(D3DFORMAT format) { return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8; }

}  // namespace

CQorD3d9Render::~CQorD3d9Render() { ReleaseObjects(); }

int CQorD3d9Render::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorD3d9Render::GetAndroidGLES2_TextureID");
}

CQorD3d9Render::Copy CQorD3d9Render::CopyFor(D3DPOOL pool, DWORD usage, bool shader) {
  if (shader && pool == D3DPOOL_DEFAULT) return (usage & D3DUSAGE_RENDERTARGET) ? Copy::kStretch : Copy::kReadbackUpdate;
  if (shader && pool == D3DPOOL_MANAGED) return Copy::kReadbackLock;
  // The CPU writes a DEFAULT texture only when it is DYNAMIC.
  if (pool == D3DPOOL_DEFAULT && !(usage & D3DUSAGE_DYNAMIC)) return Copy::kUpdate;
  return Copy::kLock;
}

void CQorD3d9Render::ReleaseObjects() {
  // Direct3D 9 objects are given back on the thread that draws with them;
  // a renderer closed elsewhere (the player's receive thread) leaves them to
  // that thread's next call (d3d9_objects.h).
  D3d9ObjectsOfThread objects;
  m_pass.Surrender(&objects);
  objects.Add(m_system);
  objects.Add(m_level);
  objects.Add(m_device);
  m_system = nullptr;
  m_level = nullptr;
  m_device = nullptr;
  objects.ReleaseOrLeaveFor(m_drawThread);
}

bool CQorD3d9Render::MakeSystemSurface() {
  if (m_system) return true;
  if (!m_device || FAILED(m_device->CreateOffscreenPlainSurface(m_desc.Width, m_desc.Height, m_desc.Format,
                                                                D3DPOOL_SYSTEMMEM, &m_system, nullptr)) ||
      !m_system) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorD3d9Render::Init", "no system-memory surface of %ux%u", m_desc.Width,
               m_desc.Height);
    m_system = nullptr;
    return false;
  }
  return true;
}

int CQorD3d9Render::Init(void* texture, int rendererType, int width, int height) {
  static const char kFunc[] = "CQorD3d9Render::Init";
  if (rendererType != kRendererType) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d9 render only support d3d9 texture: %d", rendererType);
    return -1;
  }
  ReleaseObjects();
  ReleaseD3d9ObjectsOfThisThread();
  m_drawThread = std::this_thread::get_id();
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
  m_desc = desc;
  IDirect3DDevice9* device = nullptr;
  if (SUCCEEDED(hostTexture->GetDevice(&device)) && device) m_device = device;
  bool shader = false;
  const bool renderTarget = desc.Pool == D3DPOOL_DEFAULT && (desc.Usage & D3DUSAGE_RENDERTARGET);
  const bool wanted = m_road == Road::kShader || (m_road == Road::kAuto && renderTarget);
  if (wanted && m_device && ThirtyTwoBit(desc.Format) &&
      (desc.Pool == D3DPOOL_DEFAULT || desc.Pool == D3DPOOL_MANAGED)) {
    QorAdapterFacts adapter;
    if (!m_onSoftware && D3d9AdapterFacts(m_device, &adapter) && IsSoftwareAdapter(adapter)) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "%s (%04x:%04x) draws on the CPU, where the CPU conversion is faster: "
                 "pictures are converted on the CPU", adapter.description.c_str(), adapter.vendorId, adapter.deviceId);
    } else {
      shader = m_pass.Make(m_device, desc.Width, desc.Height, desc.Format);
    }
  }
  m_copy = CopyFor(desc.Pool, desc.Usage, shader);
  const bool needsSystem = m_copy == Copy::kUpdate || m_copy == Copy::kReadbackUpdate || m_copy == Copy::kReadbackLock;
  const bool needsLevel = m_copy == Copy::kUpdate || m_copy == Copy::kReadbackUpdate || m_copy == Copy::kStretch;
  if ((needsSystem && !MakeSystemSurface()) ||
      (needsLevel && (FAILED(m_texture->GetSurfaceLevel(0, &m_level)) || !m_level))) {
    m_level = nullptr;
    if (shader) {
      // The copy cannot be made: the CPU road, as for a texture the shader cannot reach.
      m_pass.Release();
      m_copy = CopyFor(desc.Pool, desc.Usage, false);
      if (m_copy != Copy::kLock && (!MakeSystemSurface() || FAILED(m_texture->GetSurfaceLevel(0, &m_level)))) {
        m_level = nullptr;
        return -1;
      }
    } else {
      return -1;
    }
  }
  return 0;
}

int CQorD3d9Render::Draw(const uint8_t* data, int format) {
  return DrawPicture(PackedPicture(data, format, m_width, m_height));
}

int CQorD3d9Render::DrawPicture(const QorPicture& picture) {
  static const char kFunc[] = "CQorD3d9Render::Draw";
  if (!m_texture) return -1;
  if (picture.width != m_width || picture.height != m_height) return -1;
  ReleaseD3d9ObjectsOfThisThread();
  if (!picture.planes[0] || (picture.format != QOR_FRAME_YUV420P && picture.format != QOR_FRAME_NV12)) {
    // No decoder of the player hands such a picture: the texture keeps what it holds.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't support color space converting");
    return 0;
  }
  int result = 0;
  if (m_pass.Made() && DrawShaded(picture, &result)) return result;
  return DrawCpu(picture);
}

bool CQorD3d9Render::DrawShaded(const QorPicture& picture, int* result) {
  static const char kFunc[] = "CQorD3d9Render::Draw";
  const QorD3d9YuvPass::Result drawn = m_pass.Draw(picture);
  *result = 0;
  if (drawn == QorD3d9YuvPass::Result::kDeviceLost) return true;  // nothing can be drawn now
  HRESULT hr = drawn == QorD3d9YuvPass::Result::kDrawn ? S_OK : E_FAIL;
  if (SUCCEEDED(hr)) {
    switch (m_copy) {
      case Copy::kStretch:
        hr = m_device->StretchRect(m_pass.Target(), nullptr, m_level, nullptr, D3DTEXF_NONE);
        break;
      case Copy::kReadbackUpdate:
        hr = m_device->GetRenderTargetData(m_pass.Target(), m_system);
        if (SUCCEEDED(hr)) hr = m_device->UpdateSurface(m_system, nullptr, m_level, nullptr);
        break;
      case Copy::kReadbackLock:
        hr = m_device->GetRenderTargetData(m_pass.Target(), m_system);
        if (SUCCEEDED(hr)) hr = CopySystemSurfaceToLockedLevel() == 0 ? S_OK : E_FAIL;
        break;
      default:
        hr = E_FAIL;
        break;
    }
  }
  if (SUCCEEDED(hr)) return true;
  // From now on on the CPU road.
  TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "the conversion shader or its copy failed (0x%08x): pictures are converted "
             "on the CPU", static_cast<unsigned>(hr));
  m_pass.Release();
  m_copy = CopyFor(m_desc.Pool, m_desc.Usage, false);
  if (m_copy == Copy::kUpdate && (!MakeSystemSurface() || (!m_level && FAILED(m_texture->GetSurfaceLevel(0, &m_level)))))
    m_level = nullptr;
  return false;
}

int CQorD3d9Render::CopySystemSurfaceToLockedLevel() {
  D3DLOCKED_RECT from{}, to{};
  if (FAILED(m_system->LockRect(&from, nullptr, D3DLOCK_READONLY))) return -1;
  const RECT all{0, 0, static_cast<LONG>(m_desc.Width), static_cast<LONG>(m_desc.Height)};
  if (FAILED(m_texture->LockRect(0, &to, &all, 0))) {
    m_system->UnlockRect();
    return -1;
  }
  const size_t rowBytes = static_cast<size_t>(m_desc.Width) * 4;
  int r = 0;
  if (from.Pitch < static_cast<INT>(rowBytes) || to.Pitch < static_cast<INT>(rowBytes)) {
    r = -1;
  } else {
    for (UINT y = 0; y < m_desc.Height; ++y)
      std::memcpy(static_cast<uint8_t*>(to.pBits) + static_cast<size_t>(y) * to.Pitch,
                  static_cast<const uint8_t*>(from.pBits) + static_cast<size_t>(y) * from.Pitch, rowBytes);
  }
  m_texture->UnlockRect(0);
  m_system->UnlockRect();
  return r;
}

int CQorD3d9Render::DrawCpu(const QorPicture& picture) {
  static const char kFunc[] = "CQorD3d9Render::Draw";
  // The texture's own level, or the SYSTEMMEM surface that UpdateSurface
  // copies into a DEFAULT texture the CPU cannot write.
  const bool update = m_copy == Copy::kUpdate;
  if (update && (!m_system || !m_level)) return -1;
  if (update && m_device && FAILED(m_device->TestCooperativeLevel())) return 0;  // lost: nothing to draw into
  D3DLOCKED_RECT locked{};
  const RECT rect{0, 0, static_cast<LONG>(m_desc.Width), static_cast<LONG>(m_desc.Height)};
  const HRESULT hr = update ? m_system->LockRect(&locked, nullptr, 0) : m_texture->LockRect(0, &locked, &rect, 0);
  if (FAILED(hr)) return -1;
  auto unlock = [&] { update ? m_system->UnlockRect() : m_texture->UnlockRect(0); };
  if (!locked.pBits || locked.Pitch < m_width * 4) {
    // A pitch that cannot hold a row: writing would leave the surface.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d9 lock gave pitch %d for width %d", locked.Pitch, m_width);
    unlock();
    return -1;
  }
  auto* rows = static_cast<uint8_t*>(locked.pBits);
  if (m_bands.ConvertPicture(QorPixelOrder::kBgra, picture, rows, locked.Pitch) == 1)
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't support color space converting");
  if (!m_marginsClear) {
    ClearOutsidePicture(rows, static_cast<size_t>(locked.Pitch), m_width, m_height, m_desc.Width, m_desc.Height);
    m_marginsClear = true;
  }
  unlock();
  if (update && FAILED(m_device->UpdateSurface(m_system, nullptr, m_level, nullptr))) return -1;
  return 0;
}

int CQorD3d9Render::Close() {
  // Nothing is drawn after Close.
  m_texture = nullptr;
  ReleaseObjects();
  m_bands.Stop();
  return 0;
}
