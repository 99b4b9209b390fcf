/*
 * Implements Direct3D 11 devices, contexts, textures and buffers and a Direct3D 9 texture over
 * plain memory, checking each call against fixed rules and counting rejected calls in m_misuses
 * rather than acting on them. Pixels live in GuardedPixels, whose rows are padded to a pitch and
 * fenced by guard bytes, so GuardsIntact and PaddingIntact can later reveal writes outside the
 * visible pixels. The device creates each object, keeps ownership in vectors of unique_ptr, and
 * counts those that still hold references. The context records the state that callers set, and
 * Draw hands the bound constant buffer, up to three shader-resource planes and the render target
 * to the pixel shader's model function.
 */
#include "platform/d3d_memory.h"

#include <algorithm>
#include <cstring>

namespace qor_platform {

// The store is laid out as guard bytes, then rows * pitch bytes, then guard bytes, all set to
// kD3dGuardByte at first; 2 rows with a pitch of 256 and a guard of 256 take 1024 bytes.
GuardedPixels::GuardedPixels(size_t rows, size_t pitch, size_t rowBytes, size_t guard)
    : m_store(2 * guard + rows * pitch, kD3dGuardByte), m_rows(rows), m_pitch(pitch), m_rowBytes(rowBytes),
      m_guard(guard) {
  // The rows start black; only the padding past rowBytes keeps the guard value.
  for (size_t y = 0; y < rows; ++y) std::memset(Row(y), 0, rowBytes);
}

// The tail guard begins right after the rows * pitch bytes that follow the head guard; both runs
// must still hold the guard byte.
bool GuardedPixels::GuardsIntact() const {
  const uint8_t* head = m_store.data();
  const uint8_t* tail = m_store.data() + m_guard + m_rows * m_pitch;
  for (size_t i = 0; i < m_guard; ++i)
    if (head[i] != kD3dGuardByte || tail[i] != kD3dGuardByte) return false;
  return true;
}

// Checks the bytes from rowBytes up to the pitch in every row, which catch writes that run past a
// row's visible width.
bool GuardedPixels::PaddingIntact() const {
  for (size_t y = 0; y < m_rows; ++y) {
    const uint8_t* row = Row(y);
    for (size_t x = m_rowBytes; x < m_pitch; ++x)
      if (row[x] != kD3dGuardByte) return false;
  }
  return true;
}

// The device gets a reference added before it is handed out, so the caller holds its own reference
// to release; a null out pointer is ignored.
void MemoryD3D11Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  m_device->AddRef();
  *device = m_device;
}

void MemoryD3D11Context::UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box,
                                           const void* src, UINT srcRowPitch, UINT srcDepthPitch) {
  // A buffer takes no box and no subresource other than 0, and the copy always spans the whole
  // buffer, so src must hold at least Bytes().size() bytes.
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
  // With no box the whole texture is used; without a texture this box is empty, and boxInside
  // fails.
  const D3D11_BOX all{0, 0, 0, texture ? texture->m_width : 0, texture ? texture->m_height : 0, 1};
  const D3D11_BOX& b = box ? *box : all;
  // The box must be non-empty, must lie inside the texture, and must cover exactly slice 0 (front
  // 0, back 1).
  const bool boxInside = texture && b.left < b.right && b.top < b.bottom && b.right <= texture->m_width &&
                         b.bottom <= texture->m_height && b.front == 0 && b.back == 1;
  const size_t bpp = texture ? texture->m_bytesPerPixel : 4;
  // For a box from left 2 to right 10 with 4 bytes per pixel, rowBytes is 32, and srcRowPitch must
  // be at least that.
  const UINT rowBytes = static_cast<UINT>((b.right - b.left) * bpp);
  // Only an unmapped texture of default usage takes updates; any other case counts as a misuse and
  // copies nothing.
  if (!texture || dstSubresource != 0 || !boxInside || texture->m_usage != D3D11_USAGE_DEFAULT ||
      texture->m_mapped || !src || srcRowPitch < rowBytes) {
    ++m_misuses;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  // Source rows lie srcRowPitch apart, starting from the box's first row, and each lands at column
  // left of its own destination row.
  for (UINT y = b.top; y < b.bottom; ++y)
    std::memcpy(texture->m_pixels.Row(y) + static_cast<size_t>(b.left) * bpp,
                bytes + static_cast<size_t>(y - b.top) * srcRowPitch, rowBytes);
  // The update count and the last source pitch are kept so that callers can inspect them
  // afterwards.
  texture->m_updates++;
  texture->m_lastRowPitch = srcRowPitch;
}

namespace {

// Dynamic usage allows only WRITE_DISCARD and needs write access; staging allows a map type only
// when the matching CPU access flags are set; every other usage is refused. For example, staging
// with read access alone allows READ but not READ_WRITE.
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
  // A texture maps only once at a time: a second Map before Unmap fails and counts as a misuse.
  if (!texture || subresource != 0 || !mapped || texture->m_mapped ||
      !MapAllowed(texture->m_usage, texture->m_cpuAccess, mapType)) {
    ++m_misuses;
    return E_FAIL;
  }
  // A forced failure comes only after the checks above pass, and it does not count as a misuse.
  if (texture->m_failMaps) return E_FAIL;
  // Only the visible width of each row is overwritten with the discard byte, so the padding keeps
  // its guard value and stale content does not survive the discard.
  if (mapType == D3D11_MAP_WRITE_DISCARD && texture->m_fillDiscarded) {
    for (UINT y = 0; y < texture->m_height; ++y)
      std::memset(texture->m_pixels.Row(y), kD3dDiscardedByte, static_cast<size_t>(texture->m_width) * texture->m_bytesPerPixel);
  }
  texture->m_mapped = true;
  texture->m_maps++;
  // pData points at row 0, and the row pitch is the store's padded pitch rather than width * bytes
  // per pixel, so callers must step by RowPitch.
  mapped->pData = texture->m_pixels.Row(0);
  mapped->RowPitch = static_cast<UINT>(texture->m_pixels.Pitch());
  // DepthPitch is RowPitch * height, the size of the single slice.
  mapped->DepthPitch = mapped->RowPitch * texture->m_height;
  return S_OK;
}

void MemoryD3D11Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  // An Unmap without a matching Map counts as a misuse.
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
  // With no source box the whole source texture is copied.
  const D3D11_BOX all{0, 0, 0, from ? from->m_width : 0, from ? from->m_height : 0, 1};
  const D3D11_BOX& b = srcBox ? *srcBox : all;
  const bool boxInSource = from && b.left < b.right && b.top < b.bottom && b.right <= from->m_width &&
                           b.bottom <= from->m_height && b.front == 0 && b.back == 1;
  const UINT width = b.right - b.left, height = b.bottom - b.top;
  // The check width <= to->m_width - dstX comes after dstX <= to->m_width, so the unsigned
  // subtraction cannot wrap; with a destination 100 wide, dstX 90 and width 20 it becomes 20 <=
  // 10, which fails.
  const bool boxInDestination = to && boxInSource && dstZ == 0 && dstX <= to->m_width &&
                                width <= to->m_width - dstX && dstY <= to->m_height && height <= to->m_height - dstY;
  // Source and destination must be distinct, both unmapped and of the same format, and the
  // destination must have default or staging usage.
  if (!to || !from || to == from || dstSubresource != 0 || srcSubresource != 0 || !boxInDestination ||
      to->m_mapped || from->m_mapped || to->m_format != from->m_format ||
      (to->m_usage != D3D11_USAGE_DEFAULT && to->m_usage != D3D11_USAGE_STAGING)) {
    ++m_misuses;
    return;
  }
  const size_t bpp = to->m_bytesPerPixel;
  // Copies height rows of width * bpp bytes each, from the box's top-left corner to (dstX, dstY).
  for (UINT y = 0; y < height; ++y)
    std::memcpy(to->m_pixels.Row(dstY + y) + static_cast<size_t>(dstX) * bpp,
                from->m_pixels.Row(b.top + y) + static_cast<size_t>(b.left) * bpp, static_cast<size_t>(width) * bpp);
  to->m_copies++;
}

void MemoryD3D11Context::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
  // Slots at kSlots or beyond are dropped, and a null views array clears the slots it covers.
  for (UINT i = 0; i < count && start + i < kSlots; ++i) m_resources[start + i] = views ? views[i] : nullptr;
}

void MemoryD3D11Context::PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) {
  // views must hold count entries; slots past kSlots come back as nullptr, and each slot in range
  // goes through Ref.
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
  // Only the first render target is kept, and a count of 0 or a null array clears it.
  m_target = count > 0 && views ? views[0] : nullptr;
  m_depth = depth;
}

void MemoryD3D11Context::OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views,
                                            ID3D11DepthStencilView** depth) {
  // Only entry 0 receives the target; the rest are set to nullptr.
  for (UINT i = 0; i < count && views; ++i) views[i] = i == 0 ? Ref(m_target) : nullptr;
  if (depth) *depth = Ref(m_depth);
}

void MemoryD3D11Context::OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) {
  m_blend = state;
  // A null factor is stored as 1.0 in all four channels.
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
  // Replaces all stored viewports with a copy of count entries.
  m_viewports.assign(viewports, viewports + count);
}

void MemoryD3D11Context::RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) {
  // A null array asks only for the stored count, which is written to *count.
  if (!viewports) {
    *count = static_cast<UINT>(m_viewports.size());
    return;
  }
  // Copies at most the caller's *count entries and sets *count to the number actually written.
  const UINT n = std::min<UINT>(*count, static_cast<UINT>(m_viewports.size()));
  for (UINT i = 0; i < n; ++i) viewports[i] = m_viewports[i];
  *count = n;
}

void MemoryD3D11Context::Draw(UINT vertexCount, UINT startVertex) {
  auto* shader = dynamic_cast<MemoryD3D11Child<ID3D11PixelShader>*>(m_ps);
  auto* target = dynamic_cast<MemoryD3D11View<ID3D11RenderTargetView>*>(m_target);
  MemoryD3D11Texture* rt = target ? target->Texture() : nullptr;
  // Viewport 0 must sit at the origin and fit inside the render target.
  const bool fits = rt && !m_viewports.empty() && m_viewports[0].TopLeftX == 0 && m_viewports[0].TopLeftY == 0 &&
                    m_viewports[0].Width <= static_cast<FLOAT>(rt->Width()) &&
                    m_viewports[0].Height <= static_cast<FLOAT>(rt->Height());
  // Only a three-vertex triangle list starting at vertex 0 is drawn, and only with a vertex
  // shader, a pixel shader that has a model, a B8G8R8A8 target and no geometry, hull or domain
  // shader; anything else counts as a misuse and draws nothing.
  if (vertexCount != 3 || startVertex != 0 || m_topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST || !m_vs ||
      !shader || !shader->model || !fits || rt->Format() != kDxgiFormatB8G8R8A8Unorm || m_gs || m_hs || m_ds) {
    ++m_misuses;
    return;
  }
  ShaderModelCall call;
  // Only constant-buffer slot 0 feeds the call; if that slot holds no buffer, the call's constant
  // fields keep their defaults.
  if (auto* constants = dynamic_cast<MemoryD3D11Buffer*>(m_constants[0])) {
    call.constants = constants->Bytes().data();
    call.constantBytes = constants->Bytes().size();
  }
  // Shader-resource slots 0 to 2 become planes 0 to 2; an empty slot leaves its plane at its
  // default.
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
  // The viewport size is truncated to int, so a width of 640.5 draws 640 columns.
  call.width = static_cast<int>(m_viewports[0].Width);
  call.height = static_cast<int>(m_viewports[0].Height);
  shader->model(call);
  ++m_draws;
}

MemoryD3D11Device::MemoryD3D11Device() : m_context(this) {}

HRESULT MemoryD3D11Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                        ID3D11Buffer** buffer) {
  // The out pointer is cleared first, so every failure leaves it null.
  if (buffer) *buffer = nullptr;
  // Only default-usage constant buffers are made, with no initial data and a size that is a
  // nonzero multiple of 16; 48 bytes pass and 40 fail.
  if (!desc || !buffer || initial || m_failCreates || desc->Usage != D3D11_USAGE_DEFAULT ||
      desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER || desc->ByteWidth == 0 || desc->ByteWidth % 16 != 0)
    return E_FAIL;
  // The device keeps ownership, and the caller receives a raw pointer.
  m_buffers.push_back(std::make_unique<MemoryD3D11Buffer>(desc->ByteWidth));
  *buffer = m_buffers.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreateShaderResourceView(ID3D11Resource* resource,
                                                    const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                                    ID3D11ShaderResourceView** view) {
  if (view) *view = nullptr;
  auto* texture = dynamic_cast<MemoryD3D11Texture*>(resource);
  // A view description must not be given, and the texture must carry the shader-resource bind
  // flag.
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
  // The texture must carry the render-target bind flag.
  if (!texture || desc || !view || m_failCreates || !(texture->BindFlags() & D3D11_BIND_RENDER_TARGET))
    return E_FAIL;
  m_targetViews.push_back(std::make_unique<MemoryD3D11View<ID3D11RenderTargetView>>(texture));
  *view = m_targetViews.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                              ID3D11VertexShader** shader) {
  if (shader) *shader = nullptr;
  // The vertex bytecode is checked only for being present and non-empty.
  if (!bytecode || length == 0 || !shader || m_failCreates) return E_FAIL;
  m_vertexShaders.push_back(std::make_unique<MemoryD3D11Child<ID3D11VertexShader>>(this));
  *shader = m_vertexShaders.back().get();
  return S_OK;
}

HRESULT MemoryD3D11Device::CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                             ID3D11PixelShader** shader) {
  if (shader) *shader = nullptr;
  // The pixel shader is accepted only when ShaderModelOf yields a usable model for the bytecode.
  const ShaderModel model = ShaderModelOf(bytecode, length);
  if (!model || !shader || m_failCreates) return E_FAIL;
  m_pixelShaders.push_back(std::make_unique<MemoryD3D11Child<ID3D11PixelShader>>(this));
  m_pixelShaders.back()->model = model;
  *shader = m_pixelShaders.back().get();
  return S_OK;
}

// Counts each object, not each reference, that still has a reference count above zero; textures
// are counted separately in MadeAlive.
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
  // Default usage allows no CPU access and only shader-resource or render-target binding; dynamic
  // usage needs exactly write access and some binding; staging needs some CPU access and no
  // binding; any other usage is refused.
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
  // The texture must have one mip level, one array slice and one sample, in a format of known
  // size, and a render target must be B8G8R8A8.
  if (!fits || desc->Width == 0 || desc->Height == 0 || desc->MipLevels != 1 || desc->ArraySize != 1 ||
      MemoryD3D11Texture::BytesPerPixel(desc->Format) == 0 ||
      (renderTarget && desc->Format != kDxgiFormatB8G8R8A8Unorm) || desc->SampleDesc.Count != 1 ||
      desc->SampleDesc.Quality != 0)
    return E_FAIL;
  // Each texture gets 256 guard bytes on either side of its pixels.
  m_made.push_back(std::make_unique<MemoryD3D11Texture>(desc->Width, desc->Height, this, desc->Usage,
                                                        desc->CPUAccessFlags, 256, desc->Format, desc->BindFlags));
  // Each new texture takes the device's current discard-fill setting.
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

// An unknown format falls back to 4 bytes per pixel.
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
  // Adding 1 before rounding up to a multiple of 256 leaves at least one padding byte in every
  // row: width 10 at 4 bytes per pixel gives 256, while width 64 (256 bytes) gives 512.
  return (static_cast<size_t>(width) * bytesPerPixel + 1 + 255) / 256 * 256;
}

void MemoryD3D11Texture::GetDevice(ID3D11Device** device) {
  // The out pointer is cleared before the null-device check, so the caller gets nullptr when no
  // device is set.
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

// A pitch smaller than width * 4 is raised to width * 4, which leaves the rows without padding.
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
  // Only level 0 locks, and only once at a time.
  if (level != 0 || !locked || m_locked || m_failLocks) return E_FAIL;
  RECT all{0, 0, static_cast<LONG>(m_width), static_cast<LONG>(m_height)};
  const RECT& r = rect ? *rect : all;
  // The rectangle must lie inside the texture; an empty rectangle, where left equals right, is
  // accepted.
  if (r.left < 0 || r.top < 0 || r.left > r.right || r.top > r.bottom || r.right > all.right ||
      r.bottom > all.bottom)
    return E_FAIL;
  m_locked = true;
  m_locks++;
  locked->Pitch = static_cast<INT>(m_pixels.Pitch());
  // pBits points at the rectangle's top-left pixel at 4 bytes per pixel, while Pitch stays the
  // full row pitch.
  locked->pBits = m_pixels.Row(static_cast<size_t>(r.top)) + static_cast<size_t>(r.left) * 4;
  return S_OK;
}

HRESULT MemoryD3D9Texture::UnlockRect(UINT level) {
  // An unlock with no lock held fails.
  if (level != 0 || !m_locked) return E_FAIL;
  m_locked = false;
  return S_OK;
}

}  // namespace qor_platform
