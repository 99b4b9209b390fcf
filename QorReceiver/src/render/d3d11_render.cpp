#include "render/d3d11_render.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/qor_records.h"
#include "render/colorspace_converter.h"
#include "render/render_common.h"
#include "tamrel_logger.h"

namespace {

// The map a texture of this description allows the CPU to write with, or 0.
int MapTypeFor(const D3D11_TEXTURE2D_DESC& desc) {
  if ((desc.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE) == 0) return 0;
  if (desc.Usage == D3D11_USAGE_DYNAMIC) return D3D11_MAP_WRITE_DISCARD;
  if (desc.Usage == D3D11_USAGE_STAGING) return D3D11_MAP_WRITE;
  return 0;
}

}  // namespace

CQorD3d11Render::~CQorD3d11Render() {
  m_pass.Release();
  ReleaseUploadTexture();
  if (m_device) m_device->Release();
}

void CQorD3d11Render::ReleaseUploadTexture() {
  if (m_upload) m_upload->Release();
  m_upload = nullptr;
}

void CQorD3d11Render::MakeUploadTexture(const D3D11_TEXTURE2D_DESC& hostDesc) {
  // Same format as the host's (a copy needs it), the picture's size, one
  // level; CPU-written and discarded on every map, so that a picture never
  // waits for the GPU's copy of the one before.
  D3D11_TEXTURE2D_DESC desc = hostDesc;
  desc.Width = static_cast<UINT>(m_width);
  desc.Height = static_cast<UINT>(m_height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  desc.MiscFlags = 0;
  ID3D11Texture2D* texture = nullptr;
  // A multisampled host texture takes no copy from a single-sampled one.
  const HRESULT hr =
      hostDesc.SampleDesc.Count > 1 ? E_FAIL : m_device->CreateTexture2D(&desc, nullptr, &texture);
  if (FAILED(hr) || !texture) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CQorD3d11Render::Init",
               "no upload texture (0x%08x): updating the texture band by band", static_cast<unsigned>(hr));
    return;
  }
  m_upload = texture;
}

int CQorD3d11Render::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorD3d11Render::GetAndroidGLES2_TextureID");
}

int CQorD3d11Render::Init(void* texture, int rendererType, int width, int height) {
  static const char kFunc[] = "CQorD3d11Render::Init";
  if (rendererType != kRendererType) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d11 render only support d3d11 texture: %d", rendererType);
    return -1;
  }
  m_pass.Release();
  ReleaseUploadTexture();
  if (m_device) m_device->Release();
  m_device = nullptr;
  m_texture = nullptr;
  m_width = width;
  m_height = height;
  m_marginsClear = false;
  auto* hostTexture = static_cast<ID3D11Texture2D*>(texture);
  ID3D11Device* device = nullptr;
  if (hostTexture) hostTexture->GetDevice(&device);
  if (!device) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "get d3d11 device failed");
    return -1;
  }
  D3D11_TEXTURE2D_DESC desc{};
  hostTexture->GetDesc(&desc);
  // The picture is written at the top left without clipping: a smaller
  // texture would be written past its end.
  if (width <= 0 || height <= 0 || desc.Width < static_cast<UINT>(width) || desc.Height < static_cast<UINT>(height)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d11 texture %ux%u is smaller than the picture %dx%d", desc.Width,
               desc.Height, width, height);
    device->Release();
    return -1;
  }
  m_textureWidth = desc.Width;
  m_textureHeight = desc.Height;
  m_mapType = MapTypeFor(desc);
  m_device = device;
  m_texture = hostTexture;
  // A DEFAULT texture: the shader road, else through the own texture.
  const bool shader = m_mapType == 0 && m_defaultRoad == DefaultRoad::kShader && desc.SampleDesc.Count <= 1 &&
                      m_pass.Make(m_device, static_cast<UINT>(desc.Format));
  if (m_mapType == 0 && m_defaultRoad != DefaultRoad::kBands && !shader) MakeUploadTexture(desc);
  return 0;
}

int CQorD3d11Render::Draw(const uint8_t* data, int format) {
  return DrawPicture(PackedPicture(data, format, m_width, m_height));
}

int CQorD3d11Render::DrawPicture(const QorPicture& picture) {
  if (!m_texture || !m_device) return -1;
  if (picture.width != m_width || picture.height != m_height) return -1;
  const int format = picture.format;
  if (!picture.planes[0] || (format != QOR_FRAME_YUV420P && format != QOR_FRAME_NV12)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorD3d11Render::Draw", "can't support color space converting");
    return -1;
  }
  ID3D11DeviceContext* context = nullptr;
  m_device->GetImmediateContext(&context);
  if (!context) return -1;
  int r = 0;
  if (m_mapType != 0)
    r = DrawMapped(context, picture);
  else if (!DrawShaded(context, picture) && (!m_upload || !DrawCopied(context, picture)))
    r = DrawUpdated(context, picture);
  context->Release();
  return r;
}

int CQorD3d11Render::DrawMapped(ID3D11DeviceContext* context, const QorPicture& picture) {
  static const char kFunc[] = "CQorD3d11Render::DrawMapped";
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = context->Map(m_texture, 0, static_cast<D3D11_MAP>(m_mapType), 0, &mapped);
  if (FAILED(hr) || !mapped.pData) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d11 map failed: 0x%08x", static_cast<unsigned>(hr));
    return -1;
  }
  auto* rows = static_cast<uint8_t*>(mapped.pData);
  const size_t pitch = mapped.RowPitch;
  if (pitch < static_cast<size_t>(m_textureWidth) * 4) {
    // A pitch that cannot hold a row: writing would leave the texture.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "d3d11 map gave pitch %u for width %u", mapped.RowPitch, m_textureWidth);
    context->Unmap(m_texture, 0);
    return -1;
  }
  const bool discarded = m_mapType == D3D11_MAP_WRITE_DISCARD;
  if (m_bands.ConvertPicture(QorPixelOrder::kBgra, picture, rows, static_cast<int>(pitch)) != 0 &&
      discarded) {
    // The old picture went with the discard: black rather than undefined.
    for (int y = 0; y < m_height; ++y) std::memset(rows + y * pitch, 0, static_cast<size_t>(m_width) * 4);
  }
  if (discarded || !m_marginsClear) {
    ClearOutsidePicture(rows, pitch, m_width, m_height, m_textureWidth, m_textureHeight);
    m_marginsClear = true;
  }
  context->Unmap(m_texture, 0);
  return 0;
}

void CQorD3d11Render::ClearMargins(ID3D11DeviceContext* context) {
  // Right of the picture (every row) and below it, from rows of zeros.
  const UINT width = static_cast<UINT>(m_width), height = static_cast<UINT>(m_height);
  const D3D11_BOX margins[2] = {{width, 0, 0, m_textureWidth, m_textureHeight, 1},
                                {0, height, 0, width, m_textureHeight, 1}};
  std::vector<uint8_t> zeros;
  for (const D3D11_BOX& margin : margins) {
    if (margin.left >= margin.right || margin.top >= margin.bottom) continue;
    const UINT pitch = (margin.right - margin.left) * 4;
    const UINT rows = std::min<UINT>(margin.bottom - margin.top, kMarginRows);
    zeros.assign(static_cast<size_t>(pitch) * rows, 0);
    for (UINT top = margin.top; top < margin.bottom; top += rows) {
      const D3D11_BOX box{margin.left, top, 0, margin.right, std::min(top + rows, margin.bottom), 1};
      context->UpdateSubresource(m_texture, 0, &box, zeros.data(), pitch, 0);
    }
  }
}

bool CQorD3d11Render::DrawShaded(ID3D11DeviceContext* context, const QorPicture& picture) {
  if (!m_pass.Made()) return false;
  if (!m_pass.Draw(context, picture)) {
    // From now on through the renderer's own texture, converted on the CPU.
    TAMREL_LOG(TAMREL_LOG_WARNING, "CQorD3d11Render::Draw", "the conversion shader failed: pictures are converted on "
               "the CPU");
    m_pass.Release();
    D3D11_TEXTURE2D_DESC desc{};
    m_texture->GetDesc(&desc);
    MakeUploadTexture(desc);
    return false;
  }
  if (!m_marginsClear) ClearMargins(context);
  m_marginsClear = true;
  const D3D11_BOX box{0, 0, 0, static_cast<UINT>(m_width), static_cast<UINT>(m_height), 1};
  context->CopySubresourceRegion(m_texture, 0, 0, 0, 0, m_pass.Target(), 0, &box);
  return true;
}

bool CQorD3d11Render::DrawCopied(ID3D11DeviceContext* context, const QorPicture& picture) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = context->Map(m_upload, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
  const bool usable = SUCCEEDED(hr) && mapped.pData && mapped.RowPitch >= static_cast<UINT>(m_width) * 4;
  if (!usable) {
    // From now on band by band: the texture of the host's stays drawn.
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorD3d11Render::DrawCopied",
               "d3d11 map of the upload texture failed: 0x%08x, pitch %u", static_cast<unsigned>(hr), mapped.RowPitch);
    if (SUCCEEDED(hr)) context->Unmap(m_upload, 0);
    ReleaseUploadTexture();
    return false;
  }
  if (!m_marginsClear) ClearMargins(context);
  m_marginsClear = true;
  // Without a conversion the discarded texture holds nothing defined: the
  // host's texture keeps the picture it has.
  const bool converted = m_bands.ConvertPicture(QorPixelOrder::kBgra, picture, static_cast<uint8_t*>(mapped.pData),
                                                static_cast<int>(mapped.RowPitch)) == 0;
  context->Unmap(m_upload, 0);
  if (converted) {
    const D3D11_BOX box{0, 0, 0, static_cast<UINT>(m_width), static_cast<UINT>(m_height), 1};
    context->CopySubresourceRegion(m_texture, 0, 0, 0, 0, m_upload, 0, &box);
  }
  return true;
}

int CQorD3d11Render::DrawUpdated(ID3D11DeviceContext* context, const QorPicture& picture) {
  // The first upload since Init blacks out what the picture does not cover.
  if (!m_marginsClear) ClearMargins(context);
  m_marginsClear = true;
  // Each band of converted rows goes into its box while it is in the cache.
  m_bands.ConvertPictureInBands(QorPixelOrder::kBgra, picture,
                                [&](int firstRow, int rows, uint8_t* pixels, int stride) {
                                  const D3D11_BOX box{0, static_cast<UINT>(firstRow), 0,
                                                      static_cast<UINT>(m_width), static_cast<UINT>(firstRow + rows),
                                                      1};
                                  context->UpdateSubresource(m_texture, 0, &box, pixels, static_cast<UINT>(stride), 0);
                                  return 0;
                                });
  return 0;
}

int CQorD3d11Render::Close() {
  // Nothing is drawn after Close; the device reference goes with the object.
  m_texture = nullptr;
  m_pass.Release();
  ReleaseUploadTexture();
  m_bands.Stop();
  return 0;
}
