#include "render/d3d11_render.h"

#include <algorithm>

#include "core/qor_records.h"
#include "render/colorspace_converter.h"
#include "render/video_render.h"
#include "tamrel_logger.h"

CQorD3d11Render::~CQorD3d11Render() {
  if (m_device) m_device->Release();
}

int CQorD3d11Render::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorD3d11Render::GetAndroidGLES2_TextureID");
}

int CQorD3d11Render::Init(void* texture, int rendererType, int width, int height) {
  static const char kFunc[] = "CQorD3d11Render::Init";
  if (rendererType != kRendererType) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]d3d11 render only support d3d11 texture: %d", kFunc, __LINE__,
                      rendererType);
    return -1;
  }
  if (m_device) m_device->Release();
  m_device = nullptr;
  m_texture = nullptr;
  m_staging.clear();
  m_width = width;
  m_height = height;
  auto* hostTexture = static_cast<ID3D11Texture2D*>(texture);
  ID3D11Device* device = nullptr;
  if (hostTexture) hostTexture->GetDevice(&device);
  if (!device) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]get d3d11 device failed", kFunc, __LINE__);
    return -1;
  }
  D3D11_TEXTURE2D_DESC desc{};
  hostTexture->GetDesc(&desc);
  // The picture is written at the top left without clipping: a smaller
  // texture would be written past its end.
  if (width <= 0 || height <= 0 || desc.Width < static_cast<UINT>(width) || desc.Height < static_cast<UINT>(height)) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]d3d11 texture %ux%u is smaller than the picture %dx%d", kFunc,
                      __LINE__, desc.Width, desc.Height, width, height);
    device->Release();
    return -1;
  }
  // The texture's rows, padded so that the conversion writes in place; the
  // upload reads Width pixels of each row. Parts the picture does not cover
  // stay zero.
  const int64_t padded = ColorspaceConverter::PaddedRowBytes(width);
  m_pitch = static_cast<UINT>(std::max<int64_t>(static_cast<int64_t>(desc.Width) * 4, padded));
  m_staging.assign(static_cast<size_t>(m_pitch) * desc.Height, 0);
  m_device = device;
  m_texture = hostTexture;
  return 0;
}

int CQorD3d11Render::Draw(const uint8_t* data, int format) {
  if (!m_texture || !m_device || m_staging.empty()) return -1;
  if (!data || (format != QOR_FRAME_YUV420P && format != QOR_FRAME_NV12)) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]can't support color space converting", "CQorD3d11Render::Draw",
                      __LINE__);
    return -1;
  }
  ID3D11DeviceContext* context = nullptr;
  m_device->GetImmediateContext(&context);
  if (!context) return -1;
  ConvertPicture(QorPixelOrder::kBgra, format, data, m_width, m_height, m_staging.data(), static_cast<int>(m_pitch));
  context->UpdateSubresource(m_texture, 0, nullptr, m_staging.data(), m_pitch, 0);
  context->Release();
  return 0;
}

int CQorD3d11Render::Close() {
  std::vector<uint8_t>().swap(m_staging);
  return 0;
}
