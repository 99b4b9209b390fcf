#include "platform/d3d_memory.h"

#include <algorithm>
#include <cstring>

#include "platform/d3d9_shader_code.h"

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
  if (auto* buffer = dynamic_cast<MemoryD3D11Buffer*>(dst)) {
    // A constant buffer is replaced whole.
    if (dstSubresource != 0 || box || !src) {
      ++m_misuses;
      return;
    }
    std::memcpy(buffer->Bytes().data(), src, buffer->Bytes().size());
    return;
  }
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(dst);
  const D3D11_BOX all{0, 0, 0, texture ? texture->m_width : 0, texture ? texture->m_height : 0, 1};
  const D3D11_BOX& b = box ? *box : all;
  const bool boxInside = texture && b.left < b.right && b.top < b.bottom && b.right <= texture->m_width &&
                         b.bottom <= texture->m_height && b.front == 0 && b.back == 1;
  const size_t bpp = texture ? texture->m_bytesPerPixel : 4;
  const UINT rowBytes = static_cast<UINT>((b.right - b.left) * bpp);
  if (!texture || dstSubresource != 0 || !boxInside || texture->m_usage != D3D11_USAGE_DEFAULT ||
      texture->m_mapped || !src || srcRowPitch < rowBytes) {
    ++m_misuses;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  for (UINT y = b.top; y < b.bottom; ++y)
    std::memcpy(texture->m_pixels.Row(y) + static_cast<size_t>(b.left) * bpp,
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
      std::memset(texture->m_pixels.Row(y), kD3dDiscardedByte, static_cast<size_t>(texture->m_width) * texture->m_bytesPerPixel);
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
      to->m_mapped || from->m_mapped || to->m_format != from->m_format ||
      (to->m_usage != D3D11_USAGE_DEFAULT && to->m_usage != D3D11_USAGE_STAGING)) {
    ++m_misuses;
    return;
  }
  const size_t bpp = to->m_bytesPerPixel;
  for (UINT y = 0; y < height; ++y)
    std::memcpy(to->m_pixels.Row(dstY + y) + static_cast<size_t>(dstX) * bpp,
                from->m_pixels.Row(b.top + y) + static_cast<size_t>(b.left) * bpp, static_cast<size_t>(width) * bpp);
  to->m_copies++;
}

void MemoryD3D11Context::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
  for (UINT i = 0; i < count && start + i < kSlots; ++i) m_resources[start + i] = views ? views[i] : nullptr;
}

void MemoryD3D11Context::PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) {
  for (UINT i = 0; i < count; ++i) views[i] = start + i < kSlots ? Ref(m_resources[start + i]) : nullptr;
}

void MemoryD3D11Context::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  for (UINT i = 0; i < count && start + i < kSlots; ++i) m_constants[start + i] = buffers ? buffers[i] : nullptr;
}

void MemoryD3D11Context::PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) {
  for (UINT i = 0; i < count; ++i) buffers[i] = start + i < kSlots ? Ref(m_constants[start + i]) : nullptr;
}

void MemoryD3D11Context::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                            ID3D11DepthStencilView* depth) {
  m_target = count > 0 && views ? views[0] : nullptr;
  m_depth = depth;
}

void MemoryD3D11Context::OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views,
                                            ID3D11DepthStencilView** depth) {
  for (UINT i = 0; i < count && views; ++i) views[i] = i == 0 ? Ref(m_target) : nullptr;
  if (depth) *depth = Ref(m_depth);
}

void MemoryD3D11Context::OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) {
  m_blend = state;
  for (int i = 0; i < 4; ++i) m_blendFactor[i] = factor ? factor[i] : 1.0f;
  m_sampleMask = sampleMask;
}

void MemoryD3D11Context::OMGetBlendState(ID3D11BlendState** state, FLOAT factor[4], UINT* sampleMask) {
  if (state) *state = Ref(m_blend);
  if (factor)
    for (int i = 0; i < 4; ++i) factor[i] = m_blendFactor[i];
  if (sampleMask) *sampleMask = m_sampleMask;
}

void MemoryD3D11Context::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
  m_viewports.assign(viewports, viewports + count);
}

void MemoryD3D11Context::RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) {
  if (!viewports) {
    *count = static_cast<UINT>(m_viewports.size());
    return;
  }
  const UINT n = std::min<UINT>(*count, static_cast<UINT>(m_viewports.size()));
  for (UINT i = 0; i < n; ++i) viewports[i] = m_viewports[i];
  *count = n;
}

void MemoryD3D11Context::Draw(UINT vertexCount, UINT startVertex) {
  auto* shader = dynamic_cast<MemoryD3D11Child<ID3D11PixelShader>*>(m_ps);
  auto* target = dynamic_cast<MemoryD3D11View<ID3D11RenderTargetView>*>(m_target);
  MemoryD3D11Texture* rt = target ? target->Texture() : nullptr;
  const bool fits = rt && !m_viewports.empty() && m_viewports[0].TopLeftX == 0 && m_viewports[0].TopLeftY == 0 &&
                    m_viewports[0].Width <= static_cast<FLOAT>(rt->Width()) &&
                    m_viewports[0].Height <= static_cast<FLOAT>(rt->Height());
  if (vertexCount != 3 || startVertex != 0 || m_topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST || !m_vs ||
      !shader || !shader->model || !fits || rt->Format() != kDxgiFormatB8G8R8A8Unorm || m_gs || m_hs || m_ds) {
    ++m_misuses;
    return;
  }
  ShaderModelCall call;
  if (auto* constants = dynamic_cast<MemoryD3D11Buffer*>(m_constants[0])) {
    call.constants = constants->Bytes().data();
    call.constantBytes = constants->Bytes().size();
  }
  for (int i = 0; i < 3; ++i) {
    auto* view = dynamic_cast<MemoryD3D11View<ID3D11ShaderResourceView>*>(m_resources[i]);
    if (!view) continue;
    MemoryD3D11Texture* plane = view->Texture();
    call.planes[i].rows = plane->Row(0);
    call.planes[i].pitch = plane->RowPitch();
    call.planes[i].width = static_cast<int>(plane->Width());
    call.planes[i].height = static_cast<int>(plane->Height());
    call.planes[i].bytesPerPixel = static_cast<int>(MemoryD3D11Texture::BytesPerPixel(plane->Format()));
  }
  call.target = rt->m_pixels.Row(0);
  call.targetPitch = rt->RowPitch();
  call.width = static_cast<int>(m_viewports[0].Width);
  call.height = static_cast<int>(m_viewports[0].Height);
  shader->model(call);
  ++m_draws;
}

MemoryD3D11Device::MemoryD3D11Device() : m_context(this) {}

HRESULT MemoryD3D11Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                        ID3D11Buffer** buffer) {
  if (buffer) *buffer = nullptr;
  if (!desc || !buffer || initial || m_failCreates || desc->Usage != D3D11_USAGE_DEFAULT ||
      desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER || desc->ByteWidth == 0 || desc->ByteWidth % 16 != 0)
    return E_FAIL;
  m_buffers.push_back(std::make_unique<MemoryD3D11Buffer>(desc->ByteWidth));
  *buffer = m_buffers.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreateShaderResourceView(ID3D11Resource* resource,
                                                    const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                                    ID3D11ShaderResourceView** view) {
  if (view) *view = nullptr;
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  if (!texture || desc || !view || m_failCreates || !(texture->BindFlags() & D3D11_BIND_SHADER_RESOURCE))
    return E_FAIL;
  m_resourceViews.push_back(std::make_unique<MemoryD3D11View<ID3D11ShaderResourceView>>(texture));
  *view = m_resourceViews.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                                  ID3D11RenderTargetView** view) {
  if (view) *view = nullptr;
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  if (!texture || desc || !view || m_failCreates || !(texture->BindFlags() & D3D11_BIND_RENDER_TARGET))
    return E_FAIL;
  m_targetViews.push_back(std::make_unique<MemoryD3D11View<ID3D11RenderTargetView>>(texture));
  *view = m_targetViews.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                              ID3D11VertexShader** shader) {
  if (shader) *shader = nullptr;
  if (!bytecode || length == 0 || !shader || m_failCreates) return E_FAIL;
  m_vertexShaders.push_back(std::make_unique<MemoryD3D11Child<ID3D11VertexShader>>(this));
  *shader = m_vertexShaders.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                             ID3D11PixelShader** shader) {
  if (shader) *shader = nullptr;
  const ShaderModel model = ShaderModelOf(bytecode, length);
  if (!model || !shader || m_failCreates) return E_FAIL;
  m_pixelShaders.push_back(std::make_unique<MemoryD3D11Child<ID3D11PixelShader>>(this));
  m_pixelShaders.back()->model = model;
  *shader = m_pixelShaders.back().get();
  return S_OK;
}

int MemoryD3D11Device::ObjectsAlive() const {
  int alive = 0;
  for (const auto& o : m_buffers) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_resourceViews) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_targetViews) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_vertexShaders) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_pixelShaders) alive += o->Refs() > 0 ? 1 : 0;
  return alive;
}

MemoryD3D11Device::~MemoryD3D11Device() = default;

HRESULT MemoryD3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                           ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  if (!desc || !texture || initial || m_failCreates) return E_FAIL;
  bool fits = false;
  switch (desc->Usage) {
    case D3D11_USAGE_DEFAULT:
      fits = desc->CPUAccessFlags == 0 &&
             (desc->BindFlags & ~static_cast<UINT>(D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET)) == 0;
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
  // Render targets hold B8G8R8A8 pixels.
  const bool renderTarget = (desc->BindFlags & D3D11_BIND_RENDER_TARGET) != 0;
  if (!fits || desc->Width == 0 || desc->Height == 0 || desc->MipLevels != 1 || desc->ArraySize != 1 ||
      MemoryD3D11Texture::BytesPerPixel(desc->Format) == 0 ||
      (renderTarget && desc->Format != kDxgiFormatB8G8R8A8Unorm) || desc->SampleDesc.Count != 1 ||
      desc->SampleDesc.Quality != 0)
    return E_FAIL;
  m_made.push_back(std::make_unique<MemoryD3D11Texture>(desc->Width, desc->Height, this, desc->Usage,
                                                        desc->CPUAccessFlags, 256, desc->Format, desc->BindFlags));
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
                                       UINT cpuAccess, size_t guard, UINT format, UINT bindFlags)
    : m_width(width), m_height(height), m_device(device), m_usage(usage), m_cpuAccess(cpuAccess), m_format(format),
      m_bindFlags(bindFlags), m_bytesPerPixel(BytesPerPixel(format) > 0 ? BytesPerPixel(format) : 4),
      m_pixels(height, RowPitchFor(width, m_bytesPerPixel), width * m_bytesPerPixel, guard) {}

size_t MemoryD3D11Texture::BytesPerPixel(UINT format) {
  switch (format) {
    case kDxgiFormatB8G8R8A8Unorm:
      return 4;
    case kDxgiFormatR8G8Unorm:
      return 2;
    case kDxgiFormatR8Unorm:
      return 1;
    default:
      return 0;
  }
}

size_t MemoryD3D11Texture::RowPitchFor(UINT width, size_t bytesPerPixel) {
  return (static_cast<size_t>(width) * bytesPerPixel + 1 + 255) / 256 * 256;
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
  desc->Format = m_format;
  desc->SampleDesc = DXGI_SAMPLE_DESC{1, 0};
  desc->Usage = m_usage;
  desc->BindFlags = m_bindFlags;
  desc->CPUAccessFlags = m_cpuAccess;
  desc->MiscFlags = 0;
}

// ---- DXGI ----

MemoryDxgiAdapter::MemoryDxgiAdapter() { Describe(0x10DE, 0x1C82, DXGI_ADAPTER_FLAG_NONE, "Stand-in GPU"); }

HRESULT MemoryDxgiAdapter::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_FAIL;
  *object = nullptr;
  if (!(iid == IidDxgiAdapter1())) return E_NOINTERFACE;
  AddRef();
  *object = static_cast<IDXGIAdapter1*>(this);
  return S_OK;
}

HRESULT MemoryDxgiAdapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
  if (!desc) return E_FAIL;
  *desc = m_desc;
  return S_OK;
}

void MemoryDxgiAdapter::Describe(UINT vendorId, UINT deviceId, UINT flags, const char* description) {
  m_desc = DXGI_ADAPTER_DESC1{};
  m_desc.VendorId = vendorId;
  m_desc.DeviceId = deviceId;
  m_desc.Flags = flags;
  for (size_t i = 0; description && description[i] && i + 1 < 128; ++i)
    m_desc.Description[i] = static_cast<WCHAR>(static_cast<unsigned char>(description[i]));
}

HRESULT MemoryDxgiDevice::GetAdapter(IDXGIAdapter** adapter) {
  if (!adapter) return E_FAIL;
  m_adapter->AddRef();
  *adapter = m_adapter;
  return S_OK;
}

HRESULT MemoryD3D11Device::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_FAIL;
  *object = nullptr;
  if (!(iid == IidDxgiDevice())) return E_NOINTERFACE;
  m_dxgi.AddRef();
  *object = static_cast<IDXGIDevice*>(&m_dxgi);
  return S_OK;
}

// ---- Direct3D 9 ----

namespace {

// Rows of a surface of this format: tight (width x bytes) rounded up to 4
// bytes, plus a step, so a writer assuming tight rows shows.
size_t D3d9PitchFor(UINT width, D3DFORMAT format) {
  const size_t row = static_cast<size_t>(width) * MemoryD3D9Surface::BytesPerPixel(format);
  return (row + 64 + 3) / 4 * 4;
}

bool Is32Bit(D3DFORMAT format) { return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8; }

MemoryD3D9Surface* SurfaceOf(IDirect3DSurface9* surface) { return dynamic_cast<MemoryD3D9Surface*>(surface); }

// A rectangle inside a w x h surface (null: all of it).
bool RectInside(const RECT* rect, UINT w, UINT h, RECT* out) {
  const RECT all{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  const RECT& r = rect ? *rect : all;
  if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom || r.right > all.right ||
      r.bottom > all.bottom)
    return false;
  *out = r;
  return true;
}

}  // namespace

MemoryD3D9Surface::MemoryD3D9Surface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage,
                                     MemoryD3D9Device* device, size_t pitch, size_t guard, bool textureLevel)
    : m_width(width), m_height(height), m_format(format), m_pool(pool), m_usage(usage), m_device(device),
      m_textureLevel(textureLevel),
      m_pixels(height, std::max(pitch, static_cast<size_t>(width) * BytesPerPixel(format)),
               static_cast<size_t>(width) * BytesPerPixel(format), guard) {}

size_t MemoryD3D9Surface::BytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      return 4;
    case D3DFMT_A8L8:
      return 2;
    case D3DFMT_L8:
      return 1;
    default:
      return 4;
  }
}

bool MemoryD3D9Surface::Lockable() const {
  if (m_usage & D3DUSAGE_RENDERTARGET) return false;
  if (m_textureLevel && m_pool == D3DPOOL_DEFAULT) return (m_usage & D3DUSAGE_DYNAMIC) != 0;
  return true;
}

HRESULT MemoryD3D9Surface::GetDevice(IDirect3DDevice9** device) {
  if (!device) return E_FAIL;
  *device = m_device;
  if (!m_device) return E_FAIL;
  m_device->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Surface::GetDesc(D3DSURFACE_DESC* desc) {
  if (!desc) return E_FAIL;
  *desc = D3DSURFACE_DESC{};
  desc->Format = m_format;
  desc->Type = D3DRTYPE_SURFACE;
  desc->Usage = m_usage;
  desc->Pool = m_pool;
  desc->MultiSampleType = D3DMULTISAMPLE_NONE;
  desc->Width = m_width;
  desc->Height = m_height;
  return S_OK;
}

HRESULT MemoryD3D9Surface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
  (void)flags;
  RECT r{};
  if (!locked || m_locked || !RectInside(rect, m_width, m_height, &r)) return E_FAIL;
  if (!Lockable()) {
    if (m_device) m_device->Misuse();
    return D3DERR_INVALIDCALL;
  }
  if (m_failLocks) return E_FAIL;
  m_locked = true;
  m_locks++;
  locked->Pitch = static_cast<INT>(m_pixels.Pitch());
  locked->pBits = m_pixels.Row(static_cast<size_t>(r.top)) + static_cast<size_t>(r.left) * BytesPerPixel(m_format);
  return S_OK;
}

HRESULT MemoryD3D9Surface::UnlockRect() {
  if (!m_locked) return E_FAIL;
  m_locked = false;
  return S_OK;
}

MemoryD3D9Texture::MemoryD3D9Texture(UINT width, UINT height, UINT pitch, size_t guard)
    : m_level(width, height, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, 0, nullptr, pitch, guard, true), m_device(nullptr) {}

MemoryD3D9Texture::MemoryD3D9Texture(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage,
                                     MemoryD3D9Device* device, size_t guard)
    : m_level(width, height, format, pool, usage, device, D3d9PitchFor(width, format), guard, true),
      m_device(device) {}

HRESULT MemoryD3D9Texture::GetDevice(IDirect3DDevice9** device) {
  if (!device) return E_FAIL;
  *device = m_device;
  if (!m_device) return E_FAIL;
  m_device->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Texture::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
  if (level != 0 || !desc) return E_FAIL;
  HRESULT hr = m_level.GetDesc(desc);
  desc->Type = D3DRTYPE_SURFACE;
  return hr;
}

HRESULT MemoryD3D9Texture::GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) {
  if (!surface) return E_FAIL;
  *surface = nullptr;
  if (level != 0) return D3DERR_INVALIDCALL;
  m_level.AddRef();
  *surface = &m_level;
  return S_OK;
}

HRESULT MemoryD3D9Texture::LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
  if (level != 0) return E_FAIL;
  return m_level.LockRect(locked, rect, flags);
}

HRESULT MemoryD3D9Texture::UnlockRect(UINT level) {
  if (level != 0) return E_FAIL;
  return m_level.UnlockRect();
}

HRESULT MemoryD3D9::GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* out) {
  (void)flags;
  if (adapter != 0 || !out) return D3DERR_INVALIDCALL;
  *out = identifier;
  return S_OK;
}

MemoryD3D9Device::MemoryD3D9Device() {
  m_caps.DeviceType = D3DDEVTYPE_HAL;
  m_caps.Caps2 = D3DCAPS2_DYNAMICTEXTURES;
  m_caps.MaxTextureWidth = m_caps.MaxTextureHeight = 16384;
  m_caps.NumSimultaneousRTs = kTargets;
  m_caps.VertexShaderVersion = 0xFFFE0300u;
  m_caps.PixelShaderVersion = 0xFFFF0300u;
  std::strcpy(m_d3d.identifier.Description, "Stand-in GPU");
  m_d3d.identifier.VendorId = 0x10DE;
  m_d3d.identifier.DeviceId = 0x1C82;
  for (auto& sampler : m_samplerStates) {
    sampler[D3DSAMP_ADDRESSU] = sampler[D3DSAMP_ADDRESSV] = 1;  // D3DTADDRESS_WRAP
    sampler[D3DSAMP_MAGFILTER] = sampler[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
    sampler[D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
  }
}

MemoryD3D9Device::~MemoryD3D9Device() = default;

HRESULT MemoryD3D9Device::GetDirect3D(IDirect3D9** d3d) {
  if (!d3d) return D3DERR_INVALIDCALL;
  m_d3d.AddRef();
  *d3d = &m_d3d;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetDeviceCaps(D3DCAPS9* caps) {
  if (!caps) return D3DERR_INVALIDCALL;
  *caps = m_caps;
  caps->DeviceType = m_deviceType;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) {
  if (!parameters) return D3DERR_INVALIDCALL;
  *parameters = D3DDEVICE_CREATION_PARAMETERS{};
  parameters->AdapterOrdinal = 0;
  parameters->DeviceType = m_deviceType;
  return S_OK;
}

HRESULT MemoryD3D9Device::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                                        D3DPOOL pool, IDirect3DTexture9** texture, HANDLE* sharedHandle) {
  if (texture) *texture = nullptr;
  if (!texture || sharedHandle || width == 0 || height == 0 || levels != 1) return Misuse();
  const bool known = Is32Bit(format) || format == D3DFMT_L8 || format == D3DFMT_A8L8;
  const bool target = (usage & D3DUSAGE_RENDERTARGET) != 0;
  const bool dynamic = (usage & D3DUSAGE_DYNAMIC) != 0;
  if (!known || (target && (pool != D3DPOOL_DEFAULT || !Is32Bit(format))) ||
      (dynamic && pool != D3DPOOL_DEFAULT && pool != D3DPOOL_SYSTEMMEM) || (target && dynamic))
    return Misuse();
  if (m_failCreates || (pool == D3DPOOL_MANAGED && m_refuseManaged) || width > m_caps.MaxTextureWidth ||
      height > m_caps.MaxTextureHeight)
    return D3DERR_INVALIDCALL;
  m_textures.push_back(std::make_unique<MemoryD3D9Texture>(width, height, format, pool, usage, this));
  *texture = m_textures.back().get();
  return S_OK;
}

HRESULT MemoryD3D9Device::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                      IDirect3DSurface9** surface, HANDLE* sharedHandle) {
  if (surface) *surface = nullptr;
  if (!surface || sharedHandle || width == 0 || height == 0 || pool == D3DPOOL_MANAGED) return Misuse();
  if (m_failCreates) return D3DERR_INVALIDCALL;
  m_surfaces.push_back(std::make_unique<MemoryD3D9Surface>(width, height, format, pool, 0, this,
                                                           D3d9PitchFor(width, format), 256, false));
  *surface = m_surfaces.back().get();
  return S_OK;
}

HRESULT MemoryD3D9Device::UpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect,
                                        IDirect3DSurface9* destination, const POINT* destinationPoint) {
  MemoryD3D9Surface* from = SurfaceOf(source);
  MemoryD3D9Surface* to = SurfaceOf(destination);
  RECT r{};
  if (!from || !to || from == to || from->Pool() != D3DPOOL_SYSTEMMEM || to->Pool() != D3DPOOL_DEFAULT ||
      from->Format() != to->Format() || from->Locked() || to->Locked() ||
      !RectInside(sourceRect, from->Width(), from->Height(), &r))
    return Misuse();
  const LONG x = destinationPoint ? destinationPoint->x : r.left, y = destinationPoint ? destinationPoint->y : r.top;
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  if (x < 0 || y < 0 || x + w > static_cast<LONG>(to->Width()) || y + h > static_cast<LONG>(to->Height()))
    return Misuse();
  const size_t bpp = MemoryD3D9Surface::BytesPerPixel(from->Format());
  for (LONG row = 0; row < h; ++row)
    std::memcpy(to->Row(static_cast<UINT>(y + row)) + static_cast<size_t>(x) * bpp,
                from->Row(static_cast<UINT>(r.top + row)) + static_cast<size_t>(r.left) * bpp,
                static_cast<size_t>(w) * bpp);
  to->m_deviceWrites++;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination) {
  MemoryD3D9Surface* from = SurfaceOf(renderTarget);
  MemoryD3D9Surface* to = SurfaceOf(destination);
  if (!from || !to || !(from->Usage() & D3DUSAGE_RENDERTARGET) || to->Pool() != D3DPOOL_SYSTEMMEM ||
      from->Width() != to->Width() || from->Height() != to->Height() || from->Format() != to->Format() ||
      to->Locked())
    return Misuse();
  const size_t bytes = static_cast<size_t>(from->Width()) * MemoryD3D9Surface::BytesPerPixel(from->Format());
  for (UINT y = 0; y < from->Height(); ++y) std::memcpy(to->Row(y), from->Row(y), bytes);
  to->m_deviceWrites++;
  return S_OK;
}

HRESULT MemoryD3D9Device::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                      IDirect3DSurface9* destination, const RECT* destinationRect,
                                      D3DTEXTUREFILTERTYPE filter) {
  (void)filter;
  MemoryD3D9Surface* from = SurfaceOf(source);
  MemoryD3D9Surface* to = SurfaceOf(destination);
  RECT a{}, b{};
  const bool targetKind = to && ((to->Usage() & D3DUSAGE_RENDERTARGET) || !to->m_textureLevel);
  if (!from || !to || from == to || from->Pool() != D3DPOOL_DEFAULT || to->Pool() != D3DPOOL_DEFAULT ||
      !targetKind || !Is32Bit(from->Format()) || !Is32Bit(to->Format()) ||
      !RectInside(sourceRect, from->Width(), from->Height(), &a) ||
      !RectInside(destinationRect, to->Width(), to->Height(), &b) || a.right - a.left != b.right - b.left ||
      a.bottom - a.top != b.bottom - b.top)
    return Misuse();
  for (LONG row = 0; row < a.bottom - a.top; ++row)
    std::memcpy(to->Row(static_cast<UINT>(b.top + row)) + static_cast<size_t>(b.left) * 4,
                from->Row(static_cast<UINT>(a.top + row)) + static_cast<size_t>(a.left) * 4,
                static_cast<size_t>(a.right - a.left) * 4);
  to->m_deviceWrites++;
  return S_OK;
}

HRESULT MemoryD3D9Device::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
  MemoryD3D9Surface* to = SurfaceOf(surface);
  RECT r{};
  if (!to || to->Pool() != D3DPOOL_DEFAULT || !((to->Usage() & D3DUSAGE_RENDERTARGET) || !to->m_textureLevel) ||
      !Is32Bit(to->Format()) || !RectInside(rect, to->Width(), to->Height(), &r))
    return Misuse();
  uint8_t pixel[4];
  std::memcpy(pixel, &color, 4);  // B, G, R, A in memory, as A8R8G8B8
  for (LONG y = r.top; y < r.bottom; ++y)
    for (LONG x = r.left; x < r.right; ++x) std::memcpy(to->Row(static_cast<UINT>(y)) + x * 4, pixel, 4);
  to->m_deviceWrites++;
  return S_OK;
}

HRESULT MemoryD3D9Device::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
  MemoryD3D9Surface* target = SurfaceOf(surface);
  if (index >= kTargets || (index == 0 && !surface) || (surface && (!target || !(target->Usage() & D3DUSAGE_RENDERTARGET))))
    return Misuse();
  m_targets[index] = surface;
  if (index == 0) m_viewport = D3DVIEWPORT9{0, 0, target->Width(), target->Height(), 0.0f, 1.0f};
  return S_OK;
}

HRESULT MemoryD3D9Device::GetRenderTarget(DWORD index, IDirect3DSurface9** surface) {
  if (!surface || index >= kTargets) return Misuse();
  *surface = m_targets[index];
  if (!*surface) return D3DERR_NOTFOUND;
  (*surface)->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetDepthStencilSurface(IDirect3DSurface9* surface) {
  m_depth = surface;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetDepthStencilSurface(IDirect3DSurface9** surface) {
  if (!surface) return Misuse();
  *surface = m_depth;
  if (!m_depth) return D3DERR_NOTFOUND;
  m_depth->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::BeginScene() {
  if (m_inScene) return D3DERR_INVALIDCALL;  // the host's scene: not a misuse to ask
  m_inScene = true;
  return S_OK;
}

HRESULT MemoryD3D9Device::EndScene() {
  if (!m_inScene) return Misuse();
  m_inScene = false;
  return S_OK;
}

HRESULT MemoryD3D9Device::SetViewport(const D3DVIEWPORT9* viewport) {
  if (!viewport) return Misuse();
  m_viewport = *viewport;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetViewport(D3DVIEWPORT9* viewport) {
  if (!viewport) return Misuse();
  *viewport = m_viewport;
  return S_OK;
}

HRESULT MemoryD3D9Device::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
  for (auto& entry : m_renderStates)
    if (entry.first == state) {
      entry.second = value;
      return S_OK;
    }
  m_renderStates.emplace_back(state, value);
  return S_OK;
}

HRESULT MemoryD3D9Device::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
  if (!value) return Misuse();
  *value = 0;
  for (const auto& entry : m_renderStates)
    if (entry.first == state) *value = entry.second;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetTexture(DWORD stage, IDirect3DBaseTexture9** texture) {
  if (!texture || stage >= kSamplers) return Misuse();
  *texture = m_textureStages[stage];
  if (*texture) (*texture)->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
  if (stage >= kSamplers) return Misuse();
  m_textureStages[stage] = texture;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) {
  if (!value || sampler >= kSamplers || type >= kSamplerStates) return Misuse();
  *value = m_samplerStates[sampler][type];
  return S_OK;
}

HRESULT MemoryD3D9Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
  if (sampler >= kSamplers || type >= kSamplerStates) return Misuse();
  m_samplerStates[sampler][type] = value;
  return S_OK;
}

HRESULT MemoryD3D9Device::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices,
                                          UINT vertexStride) {
  auto* shader = dynamic_cast<MemoryD3D9Object<IDirect3DPixelShader9>*>(m_ps);
  MemoryD3D9Surface* target = SurfaceOf(m_targets[0]);
  MemoryD3D9Surface* depth = SurfaceOf(m_depth);
  bool ok = m_inScene && type == D3DPT_TRIANGLELIST && primitiveCount >= 1 && vertices && vertexStride >= 16 &&
            m_declaration && m_vs && shader && shader->model && target && Is32Bit(target->Format()) &&
            (!depth || (depth->Width() >= target->Width() && depth->Height() >= target->Height())) &&
            m_viewport.X == 0 && m_viewport.Y == 0 && m_viewport.Width <= target->Width() &&
            m_viewport.Height <= target->Height();
  for (DWORD i = 1; ok && i < kTargets; ++i) ok = m_targets[i] == nullptr;  // the model writes oC0 only
  ShaderModelCall call;
  for (int i = 0; ok && i < 3; ++i) {
    auto* texture = dynamic_cast<MemoryD3D9Texture*>(m_textureStages[i]);
    if (!texture) continue;
    // The model reads whole texels: the sampler must not filter.
    ok = m_samplerStates[i][D3DSAMP_MINFILTER] == D3DTEXF_POINT && m_samplerStates[i][D3DSAMP_MAGFILTER] == D3DTEXF_POINT &&
         m_samplerStates[i][D3DSAMP_MIPFILTER] == D3DTEXF_NONE && m_samplerStates[i][D3DSAMP_SRGBTEXTURE] == 0;
    MemoryD3D9Surface& level = texture->Level();
    call.planes[i].rows = level.Row(0);
    call.planes[i].pitch = level.Pitch();
    call.planes[i].width = static_cast<int>(level.Width());
    call.planes[i].height = static_cast<int>(level.Height());
    call.planes[i].bytesPerPixel = static_cast<int>(MemoryD3D9Surface::BytesPerPixel(level.Format()));
  }
  // A draw from user memory leaves stream 0 unbound, success or not.
  m_stream = nullptr;
  m_streamOffset = m_streamStride = 0;
  if (!ok) return Misuse();
  call.constants = reinterpret_cast<const uint8_t*>(m_constants);
  call.constantBytes = sizeof m_constants;
  call.target = target->Row(0);
  call.targetPitch = target->Pitch();
  call.width = static_cast<int>(m_viewport.Width);
  call.height = static_cast<int>(m_viewport.Height);
  shader->model(call);
  target->m_deviceWrites++;
  ++m_draws;
  return S_OK;
}

HRESULT MemoryD3D9Device::CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                                  IDirect3DVertexDeclaration9** declaration) {
  if (declaration) *declaration = nullptr;
  if (!elements || !declaration) return Misuse();
  if (m_failCreates) return D3DERR_INVALIDCALL;
  m_declarations.push_back(std::make_unique<MemoryD3D9Object<IDirect3DVertexDeclaration9>>());
  *declaration = m_declarations.back().get();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) {
  m_declaration = declaration;
  if (declaration) m_fvf = 0;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetVertexDeclaration(IDirect3DVertexDeclaration9** declaration) {
  if (!declaration) return Misuse();
  *declaration = m_declaration;
  if (m_declaration) m_declaration->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetFVF(DWORD fvf) {
  m_fvf = fvf;
  if (fvf) m_declaration = nullptr;  // an FVF stands for a declaration of its own
  return S_OK;
}

HRESULT MemoryD3D9Device::GetFVF(DWORD* fvf) {
  if (!fvf) return Misuse();
  *fvf = m_fvf;
  return S_OK;
}

HRESULT MemoryD3D9Device::CreateVertexShader(const DWORD* tokens, IDirect3DVertexShader9** shader) {
  if (shader) *shader = nullptr;
  const size_t count = d3d9code::TokenCount(tokens, 65536);
  if (!shader || count == 0 || tokens[0] != d3d9code::kVertexShader30 || !d3d9code::CheckTokens(tokens, count).empty())
    return Misuse();
  if (m_failCreates) return D3DERR_INVALIDCALL;
  m_vertexShaders.push_back(std::make_unique<MemoryD3D9Object<IDirect3DVertexShader9>>());
  *shader = m_vertexShaders.back().get();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetVertexShader(IDirect3DVertexShader9* shader) {
  m_vs = shader;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetVertexShader(IDirect3DVertexShader9** shader) {
  if (!shader) return Misuse();
  *shader = m_vs;
  if (m_vs) m_vs->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
  if (stream != 0) return Misuse();
  m_stream = buffer;
  m_streamOffset = offset;
  m_streamStride = stride;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) {
  if (stream != 0 || !buffer || !offset || !stride) return Misuse();
  *buffer = m_stream;
  if (m_stream) m_stream->AddRef();
  *offset = m_streamOffset;
  *stride = m_streamStride;
  return S_OK;
}

HRESULT MemoryD3D9Device::SetStreamSourceFreq(UINT stream, UINT divider) {
  if (stream != 0) return Misuse();
  m_streamFrequency = divider;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetStreamSourceFreq(UINT stream, UINT* divider) {
  if (stream != 0 || !divider) return Misuse();
  *divider = m_streamFrequency;
  return S_OK;
}

HRESULT MemoryD3D9Device::CreatePixelShader(const DWORD* tokens, IDirect3DPixelShader9** shader) {
  if (shader) *shader = nullptr;
  const size_t count = d3d9code::TokenCount(tokens, 65536);
  if (!shader || count == 0 || tokens[0] != d3d9code::kPixelShader30 || !d3d9code::CheckTokens(tokens, count).empty())
    return Misuse();
  const ShaderModel model = ShaderModelNamed(d3d9code::ModelName(tokens));
  if (!model || m_failCreates) return D3DERR_INVALIDCALL;
  m_pixelShaders.push_back(std::make_unique<MemoryD3D9Object<IDirect3DPixelShader9>>());
  m_pixelShaders.back()->model = model;
  *shader = m_pixelShaders.back().get();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetPixelShader(IDirect3DPixelShader9* shader) {
  m_ps = shader;
  return S_OK;
}

HRESULT MemoryD3D9Device::GetPixelShader(IDirect3DPixelShader9** shader) {
  if (!shader) return Misuse();
  *shader = m_ps;
  if (m_ps) m_ps->AddRef();
  return S_OK;
}

HRESULT MemoryD3D9Device::SetPixelShaderConstantF(UINT start, const float* data, UINT count) {
  if (!data || start + count > kConstants) return Misuse();
  std::memcpy(m_constants + start * 4, data, static_cast<size_t>(count) * 4 * sizeof(float));
  return S_OK;
}

HRESULT MemoryD3D9Device::GetPixelShaderConstantF(UINT start, float* data, UINT count) {
  if (!data || start + count > kConstants) return Misuse();
  std::memcpy(data, m_constants + start * 4, static_cast<size_t>(count) * 4 * sizeof(float));
  return S_OK;
}

bool MemoryD3D9Device::ResetWouldSucceed() const {
  for (const auto& t : m_textures)
    if (t->Refs() > 0 && t->Level().Pool() == D3DPOOL_DEFAULT) return false;
  for (const auto& s : m_surfaces)
    if (s->Refs() > 0 && s->Pool() == D3DPOOL_DEFAULT) return false;
  return true;
}

int MemoryD3D9Device::ObjectsAlive() const {
  int alive = 0;
  for (const auto& o : m_textures) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_surfaces) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_vertexShaders) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_pixelShaders) alive += o->Refs() > 0 ? 1 : 0;
  for (const auto& o : m_declarations) alive += o->Refs() > 0 ? 1 : 0;
  return alive;
}

}  // namespace qor_platform
