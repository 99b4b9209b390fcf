#include "platform/d3d_memory.h"

#include <cstring>

namespace qor_platform {

GuardedPixels::GuardedPixels(size_t rows, size_t pitch, size_t rowBytes, size_t guard)
    : m_store(2 * guard + rows * pitch, kD3dGuardByte), m_rows(rows), m_pitch(pitch), m_rowBytes(rowBytes),
      m_guard(guard) {
  // The rows start black; only the padding past rowBytes keeps the guard value.
  for (size_t y = 0; y < rows; ++y) std::memset(Row(y), 0, rowBytes);
}

bool GuardedPixels::GuardsIntact() const {
  const uint8_t* head = m_store.data();
  const uint8_t* tail = m_store.data() + m_guard + m_rows * m_pitch;
  for (size_t i = 0; i < m_guard; ++i)
    if (head[i] != kD3dGuardByte || tail[i] != kD3dGuardByte) return false;
  return true;
}

bool GuardedPixels::PaddingIntact() const {
  for (size_t y = 0; y < m_rows; ++y) {
    const uint8_t* row = Row(y);
    for (size_t x = m_rowBytes; x < m_pitch; ++x)
      if (row[x] != kD3dGuardByte) return false;
  }
  return true;
}

void MemoryD3D11Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  m_device->AddRef();
  *device = m_device;
}

void MemoryD3D11Context::UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box,
                                           const void* src, UINT srcRowPitch, UINT srcDepthPitch) {
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(dst);
  const D3D11_BOX all{0, 0, 0, texture ? texture->m_width : 0, texture ? texture->m_height : 0, 1};
  const D3D11_BOX& b = box ? *box : all;
  const bool boxInside = texture && b.left < b.right && b.top < b.bottom && b.right <= texture->m_width &&
                         b.bottom <= texture->m_height && b.front == 0 && b.back == 1;
  const UINT rowBytes = (b.right - b.left) * 4;
  if (!texture || dstSubresource != 0 || !boxInside || texture->m_usage != D3D11_USAGE_DEFAULT ||
      texture->m_mapped || !src || srcRowPitch < rowBytes) {
    ++m_misuses;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  for (UINT y = b.top; y < b.bottom; ++y)
    std::memcpy(texture->m_pixels.Row(y) + static_cast<size_t>(b.left) * 4,
                bytes + static_cast<size_t>(y - b.top) * srcRowPitch, rowBytes);
  texture->m_updates++;
  texture->m_lastRowPitch = srcRowPitch;
}

namespace {

bool MapAllowed(D3D11_USAGE usage, UINT cpuAccess, D3D11_MAP mapType) {
  const bool read = (cpuAccess & D3D11_CPU_ACCESS_READ) != 0;
  const bool write = (cpuAccess & D3D11_CPU_ACCESS_WRITE) != 0;
  if (usage == D3D11_USAGE_DYNAMIC) return write && mapType == D3D11_MAP_WRITE_DISCARD;
  if (usage != D3D11_USAGE_STAGING) return false;
  switch (mapType) {
    case D3D11_MAP_READ:
      return read;
    case D3D11_MAP_WRITE:
      return write;
    case D3D11_MAP_READ_WRITE:
      return read && write;
    default:
      return false;
  }
}

}  // namespace

HRESULT MemoryD3D11Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                                D3D11_MAPPED_SUBRESOURCE* mapped) {
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  if (!texture || subresource != 0 || !mapped || texture->m_mapped ||
      !MapAllowed(texture->m_usage, texture->m_cpuAccess, mapType)) {
    ++m_misuses;
    return E_FAIL;
  }
  if (texture->m_failMaps) return E_FAIL;
  if (mapType == D3D11_MAP_WRITE_DISCARD && texture->m_fillDiscarded) {
    for (UINT y = 0; y < texture->m_height; ++y)
      std::memset(texture->m_pixels.Row(y), kD3dDiscardedByte, static_cast<size_t>(texture->m_width) * 4);
  }
  texture->m_mapped = true;
  texture->m_maps++;
  mapped->pData = texture->m_pixels.Row(0);
  mapped->RowPitch = static_cast<UINT>(texture->m_pixels.Pitch());
  mapped->DepthPitch = mapped->RowPitch * texture->m_height;
  return S_OK;
}

void MemoryD3D11Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  if (!texture || subresource != 0 || !texture->m_mapped) {
    ++m_misuses;
    return;
  }
  texture->m_mapped = false;
}

void MemoryD3D11Context::CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY,
                                               UINT dstZ, ID3D11Resource* src, UINT srcSubresource,
                                               const D3D11_BOX* srcBox) {
  auto* to = dynamic_cast<MemoryD3D11Texture*>(dst);
  auto* from = dynamic_cast<MemoryD3D11Texture*>(src);
  const D3D11_BOX all{0, 0, 0, from ? from->m_width : 0, from ? from->m_height : 0, 1};
  const D3D11_BOX& b = srcBox ? *srcBox : all;
  const bool boxInSource = from && b.left < b.right && b.top < b.bottom && b.right <= from->m_width &&
                           b.bottom <= from->m_height && b.front == 0 && b.back == 1;
  const UINT width = b.right - b.left, height = b.bottom - b.top;
  const bool boxInDestination = to && boxInSource && dstZ == 0 && dstX <= to->m_width &&
                                width <= to->m_width - dstX && dstY <= to->m_height && height <= to->m_height - dstY;
  if (!to || !from || to == from || dstSubresource != 0 || srcSubresource != 0 || !boxInDestination ||
      to->m_mapped || from->m_mapped || (to->m_usage != D3D11_USAGE_DEFAULT && to->m_usage != D3D11_USAGE_STAGING)) {
    ++m_misuses;
    return;
  }
  for (UINT y = 0; y < height; ++y)
    std::memcpy(to->m_pixels.Row(dstY + y) + static_cast<size_t>(dstX) * 4,
                from->m_pixels.Row(b.top + y) + static_cast<size_t>(b.left) * 4, static_cast<size_t>(width) * 4);
  to->m_copies++;
}

MemoryD3D11Device::MemoryD3D11Device() : m_context(this) {}

MemoryD3D11Device::~MemoryD3D11Device() = default;

HRESULT MemoryD3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                           ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  if (!desc || !texture || initial || m_failCreates) return E_FAIL;
  bool fits = false;
  switch (desc->Usage) {
    case D3D11_USAGE_DEFAULT:
      fits = desc->CPUAccessFlags == 0;
      break;
    case D3D11_USAGE_DYNAMIC:
      fits = desc->CPUAccessFlags == D3D11_CPU_ACCESS_WRITE && desc->BindFlags != 0;
      break;
    case D3D11_USAGE_STAGING:
      fits = desc->CPUAccessFlags != 0 && desc->BindFlags == 0;
      break;
    default:
      break;
  }
  if (!fits || desc->Width == 0 || desc->Height == 0 || desc->MipLevels != 1 || desc->ArraySize != 1 ||
      desc->Format != kDxgiFormatB8G8R8A8Unorm || desc->SampleDesc.Count != 1 || desc->SampleDesc.Quality != 0)
    return E_FAIL;
  m_made.push_back(
      std::make_unique<MemoryD3D11Texture>(desc->Width, desc->Height, this, desc->Usage, desc->CPUAccessFlags));
  m_made.back()->FillDiscarded(m_fillDiscarded);
  *texture = m_made.back().get();
  return S_OK;
}

int MemoryD3D11Device::MadeAlive() const {
  int alive = 0;
  for (const auto& texture : m_made) alive += texture->Refs() > 0 ? 1 : 0;
  return alive;
}

void MemoryD3D11Device::GetImmediateContext(ID3D11DeviceContext** context) {
  if (!context) return;
  m_context.AddRef();
  *context = &m_context;
}

MemoryD3D11Texture::MemoryD3D11Texture(UINT width, UINT height, MemoryD3D11Device* device, D3D11_USAGE usage,
                                       UINT cpuAccess, size_t guard)
    : m_width(width), m_height(height), m_device(device), m_usage(usage), m_cpuAccess(cpuAccess),
      m_pixels(height, RowPitchFor(width), width * 4u, guard) {}

size_t MemoryD3D11Texture::RowPitchFor(UINT width) {
  return (static_cast<size_t>(width) * 4 + 1 + 255) / 256 * 256;
}

void MemoryD3D11Texture::GetDevice(ID3D11Device** device) {
  if (!device) return;
  *device = nullptr;
  if (!m_device) return;
  m_device->AddRef();
  *device = m_device;
}

void MemoryD3D11Texture::GetDesc(D3D11_TEXTURE2D_DESC* desc) {
  if (!desc) return;
  desc->Width = m_width;
  desc->Height = m_height;
  desc->MipLevels = 1;
  desc->ArraySize = 1;
  desc->Format = kDxgiFormatB8G8R8A8Unorm;
  desc->SampleDesc = DXGI_SAMPLE_DESC{1, 0};
  desc->Usage = m_usage;
  desc->BindFlags = 0;
  desc->CPUAccessFlags = m_cpuAccess;
  desc->MiscFlags = 0;
}

MemoryD3D9Texture::MemoryD3D9Texture(UINT width, UINT height, UINT pitch, size_t guard)
    : m_width(width), m_height(height), m_pixels(height, pitch < width * 4u ? width * 4u : pitch, width * 4u, guard) {}

HRESULT MemoryD3D9Texture::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
  if (level != 0 || !desc) return E_FAIL;
  desc->Format = kD3dFmtA8R8G8B8;
  desc->Width = m_width;
  desc->Height = m_height;
  return S_OK;
}

HRESULT MemoryD3D9Texture::LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
  if (level != 0 || !locked || m_locked || m_failLocks) return E_FAIL;
  RECT all{0, 0, static_cast<LONG>(m_width), static_cast<LONG>(m_height)};
  const RECT& r = rect ? *rect : all;
  if (r.left < 0 || r.top < 0 || r.left > r.right || r.top > r.bottom || r.right > all.right ||
      r.bottom > all.bottom)
    return E_FAIL;
  m_locked = true;
  m_locks++;
  locked->Pitch = static_cast<INT>(m_pixels.Pitch());
  locked->pBits = m_pixels.Row(static_cast<size_t>(r.top)) + static_cast<size_t>(r.left) * 4;
  return S_OK;
}

HRESULT MemoryD3D9Texture::UnlockRect(UINT level) {
  if (level != 0 || !m_locked) return E_FAIL;
  m_locked = false;
  return S_OK;
}

}  // namespace qor_platform
