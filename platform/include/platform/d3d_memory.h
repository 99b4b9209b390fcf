// An in-memory stand-in for the Direct3D 9 and 11 objects that the player
// core's texture renderers use, for tests and benchmarks on machines without
// Direct3D. Each texture keeps its pixels in host memory, readable back:
// rows at a pitch that may be wider than the picture, surrounded by guard
// bytes, so that a write outside the texture (or into the row padding) shows.
// Direct3D 11 textures keep their rows at a pitch wider than width x 4, as
// drivers do, and hand that pitch out from Map, so that a writer assuming
// tight rows shows too.
//
// The objects live as long as their owner (the test) keeps them; Release only
// counts, so a test can check that every reference handed out came back.
// Textures a device makes (CreateTexture2D) live as long as the device.
// CopySubresourceRegion copies at once, with memcpy, where a GPU would queue
// the copy. Textures hold 32-bit B8G8R8A8 pixels, or the one- and two-byte
// samples (R8, R8G8) of the planes a conversion pass uploads. The pipeline
// keeps what is bound to it; Draw runs the model of the bound pixel shader
// (platform/shader_compiler.h) over the viewport, from the bound constant
// buffer and shader resources into the bound render target.
// Not thread-safe beyond the reference counts: one thread draws at a time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/d3d11.h"
#include "platform/d3d9.h"
#include "platform/shader_compiler.h"

namespace qor_platform {

// Value of the guard bytes and of the row padding when a texture is made.
constexpr uint8_t kD3dGuardByte = 0xA5;
// What a Direct3D 11 texture's pixels hold after Map with
// D3D11_MAP_WRITE_DISCARD: the old contents are gone, and whatever the
// writer leaves out shows as this.
constexpr uint8_t kD3dDiscardedByte = 0xDD;

// A block of `rows` rows of `pitch` bytes between two guards of `guard` bytes.
class GuardedPixels {
 public:
  GuardedPixels(size_t rows, size_t pitch, size_t rowBytes, size_t guard);
  uint8_t* Row(size_t y) { return m_store.data() + m_guard + y * m_pitch; }
  const uint8_t* Row(size_t y) const { return m_store.data() + m_guard + y * m_pitch; }
  size_t Pitch() const { return m_pitch; }
  // The guards before and after the rows hold kD3dGuardByte.
  bool GuardsIntact() const;
  // The bytes of each row past rowBytes (up to the pitch) hold kD3dGuardByte.
  bool PaddingIntact() const;

 private:
  std::vector<uint8_t> m_store;
  size_t m_rows, m_pitch, m_rowBytes, m_guard;
};

class MemoryD3D11Device;
class MemoryD3D11Texture;

// An object of the device's that the pipeline only passes around (shaders,
// states, layouts), or one a test makes to stand for the host's.
template <typename Interface>
class MemoryD3D11Child final : public Interface {
 public:
  explicit MemoryD3D11Child(ID3D11Device* device = nullptr) : m_device(device) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override {
    if (device) *device = m_device;
    if (m_device) m_device->AddRef();
  }
  ULONG Refs() const { return m_refs; }
  // The model a pixel shader runs (null for other objects).
  ShaderModel model = nullptr;

 private:
  ID3D11Device* m_device;
  std::atomic<ULONG> m_refs{1};
};

class MemoryD3D11Buffer final : public ID3D11Buffer {
 public:
  explicit MemoryD3D11Buffer(size_t bytes) : m_bytes(bytes, 0) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override {
    if (device) *device = nullptr;
  }
  std::vector<uint8_t>& Bytes() { return m_bytes; }
  ULONG Refs() const { return m_refs; }

 private:
  std::vector<uint8_t> m_bytes;
  std::atomic<ULONG> m_refs{1};
};

// A view of a whole texture (shader resource or render target).
template <typename Interface>
class MemoryD3D11View final : public Interface {
 public:
  explicit MemoryD3D11View(MemoryD3D11Texture* texture) : m_texture(texture) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override {
    if (device) *device = nullptr;
  }
  MemoryD3D11Texture* Texture() const { return m_texture; }
  ULONG Refs() const { return m_refs; }

 private:
  MemoryD3D11Texture* m_texture;
  std::atomic<ULONG> m_refs{1};
};

class MemoryD3D11Context final : public ID3D11DeviceContext {
 public:
  explicit MemoryD3D11Context(MemoryD3D11Device* device) : m_device(device) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override;
  // Copies the box (null: the whole texture) from rows srcRowPitch bytes
  // apart. Anything but subresource 0 of one of our DEFAULT textures, not
  // mapped, with a box inside it and a pitch that holds its rows, is counted
  // as a misuse and copies nothing.
  void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* src,
                         UINT srcRowPitch, UINT srcDepthPitch) override;
  // Subresource 0 of one of our textures, when its usage and CPU access allow
  // mapType (DYNAMIC: WRITE_DISCARD with CPU write; STAGING: READ, WRITE or
  // READ_WRITE as its CPU access allows) and it is not mapped already;
  // anything else is a misuse (E_FAIL). WRITE_DISCARD fills the pixels with
  // kD3dDiscardedByte.
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  // Unmapping what is not mapped is a misuse.
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  // Copies the box (null: the whole source) from subresource 0 of one of our
  // textures into subresource 0 of another, DEFAULT or STAGING, at (dstX,
  // dstY). A box outside either texture, a texture that is mapped, the same
  // texture on both sides or another subresource is counted as a misuse and
  // copies nothing.
  void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                             ID3D11Resource* src, UINT srcSubresource, const D3D11_BOX* srcBox) override;
  // The pipeline: each setter keeps what it is given (no references taken,
  // as the test owns every object); each getter hands it back with a
  // reference added.
  void IASetInputLayout(ID3D11InputLayout* layout) override { m_layout = layout; }
  void IAGetInputLayout(ID3D11InputLayout** layout) override { *layout = Ref(m_layout); }
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override { m_topology = topology; }
  void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) override { *topology = m_topology; }
  void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) override { m_vs = shader; }
  void VSGetShader(ID3D11VertexShader** shader, ID3D11ClassInstance**, UINT* count) override {
    *shader = Ref(m_vs);
    if (count) *count = 0;
  }
  void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) override { m_ps = shader; }
  void PSGetShader(ID3D11PixelShader** shader, ID3D11ClassInstance**, UINT* count) override {
    *shader = Ref(m_ps);
    if (count) *count = 0;
  }
  void GSSetShader(ID3D11GeometryShader* shader, ID3D11ClassInstance* const*, UINT) override { m_gs = shader; }
  void GSGetShader(ID3D11GeometryShader** shader, ID3D11ClassInstance**, UINT* count) override {
    *shader = Ref(m_gs);
    if (count) *count = 0;
  }
  void HSSetShader(ID3D11HullShader* shader, ID3D11ClassInstance* const*, UINT) override { m_hs = shader; }
  void HSGetShader(ID3D11HullShader** shader, ID3D11ClassInstance**, UINT* count) override {
    *shader = Ref(m_hs);
    if (count) *count = 0;
  }
  void DSSetShader(ID3D11DomainShader* shader, ID3D11ClassInstance* const*, UINT) override { m_ds = shader; }
  void DSGetShader(ID3D11DomainShader** shader, ID3D11ClassInstance**, UINT* count) override {
    *shader = Ref(m_ds);
    if (count) *count = 0;
  }
  void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override;
  void PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) override;
  void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;
  void PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) override;
  void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView* depth) override;
  void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, ID3D11DepthStencilView** depth) override;
  void OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) override;
  void OMGetBlendState(ID3D11BlendState** state, FLOAT factor[4], UINT* sampleMask) override;
  void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) override {
    m_depthState = state;
    m_stencilRef = stencilRef;
  }
  void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) override {
    *state = Ref(m_depthState);
    if (stencilRef) *stencilRef = m_stencilRef;
  }
  void RSSetState(ID3D11RasterizerState* state) override { m_rasterizer = state; }
  void RSGetState(ID3D11RasterizerState** state) override { *state = Ref(m_rasterizer); }
  void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override;
  void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) override;
  // Runs the bound pixel shader's model over viewport 0 into render target
  // 0: three vertices of a triangle list, a model, a render target of
  // B8G8R8A8 and a viewport inside it, else a misuse (nothing drawn).
  void Draw(UINT vertexCount, UINT startVertex) override;
  ULONG Refs() const { return m_refs; }
  int Misuses() const { return m_misuses; }
  int Draws() const { return m_draws; }

 private:
  static constexpr UINT kSlots = 8;
  template <typename T>
  static T* Ref(T* object) {
    if (object) object->AddRef();
    return object;
  }
  MemoryD3D11Device* m_device;
  std::atomic<ULONG> m_refs{1};
  int m_misuses = 0;
  int m_draws = 0;
  ID3D11InputLayout* m_layout = nullptr;
  D3D11_PRIMITIVE_TOPOLOGY m_topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  ID3D11VertexShader* m_vs = nullptr;
  ID3D11PixelShader* m_ps = nullptr;
  ID3D11GeometryShader* m_gs = nullptr;
  ID3D11HullShader* m_hs = nullptr;
  ID3D11DomainShader* m_ds = nullptr;
  ID3D11ShaderResourceView* m_resources[kSlots] = {};
  ID3D11Buffer* m_constants[kSlots] = {};
  ID3D11RenderTargetView* m_target = nullptr;
  ID3D11DepthStencilView* m_depth = nullptr;
  ID3D11BlendState* m_blend = nullptr;
  FLOAT m_blendFactor[4] = {1, 1, 1, 1};
  UINT m_sampleMask = 0xffffffffu;
  ID3D11DepthStencilState* m_depthState = nullptr;
  UINT m_stencilRef = 0;
  ID3D11RasterizerState* m_rasterizer = nullptr;
  std::vector<D3D11_VIEWPORT> m_viewports;
};

class MemoryD3D11Texture;

class MemoryD3D11Device final : public ID3D11Device {
 public:
  MemoryD3D11Device();
  ~MemoryD3D11Device();
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetImmediateContext(ID3D11DeviceContext** context) override;
  // A B8G8R8A8 texture of one level and one slice, not multisampled, of a
  // usage its CPU access and bind flags fit (DEFAULT: no CPU access;
  // DYNAMIC: CPU write and a bind flag; STAGING: CPU access and no bind
  // flags), without initial contents; anything else, or while FailCreates
  // is set, fails with E_FAIL and makes nothing.
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override;
  // A DEFAULT constant buffer (its bytes written with UpdateSubresource).
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                       ID3D11Buffer** buffer) override;
  // Views of one of our textures made with the bind flag the view needs.
  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override;
  HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 ID3D11RenderTargetView** view) override;
  // Shaders from CompileShader's bytecode; a pixel shader needs a model.
  HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                             ID3D11VertexShader** shader) override;
  HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                            ID3D11PixelShader** shader) override;
  // Objects the device made (views, buffers, shaders) that someone still
  // holds a reference to.
  int ObjectsAlive() const;
  // References held by others than the owner: 0 once every one came back.
  ULONG ExtraRefs() const { return m_refs - 1; }
  ULONG ExtraContextRefs() const { return m_context.Refs() - 1; }
  int Misuses() const { return m_context.Misuses(); }
  MemoryD3D11Context& Context() { return m_context; }
  void FailCreates(bool fail) { m_failCreates = fail; }
  // Whether the textures made from now on fill their pixels on
  // WRITE_DISCARD (MemoryD3D11Texture::FillDiscarded).
  void FillDiscardedOfMade(bool fill) { m_fillDiscarded = fill; }
  // The textures made so far, in order, and how many of them someone still
  // holds a reference to.
  const std::vector<std::unique_ptr<MemoryD3D11Texture>>& Made() const { return m_made; }
  int MadeAlive() const;

 private:
  std::atomic<ULONG> m_refs{1};
  MemoryD3D11Context m_context;
  std::vector<std::unique_ptr<MemoryD3D11Texture>> m_made;
  std::vector<std::unique_ptr<MemoryD3D11Buffer>> m_buffers;
  std::vector<std::unique_ptr<MemoryD3D11View<ID3D11ShaderResourceView>>> m_resourceViews;
  std::vector<std::unique_ptr<MemoryD3D11View<ID3D11RenderTargetView>>> m_targetViews;
  std::vector<std::unique_ptr<MemoryD3D11Child<ID3D11VertexShader>>> m_vertexShaders;
  std::vector<std::unique_ptr<MemoryD3D11Child<ID3D11PixelShader>>> m_pixelShaders;
  bool m_failCreates = false;
  bool m_fillDiscarded = true;
};

// A texture of the given usage and CPU access (D3D11_CPU_ACCESS_* bits),
// format (B8G8R8A8, R8 or R8G8) and bind flags. `device` null: GetDevice
// answers null.
class MemoryD3D11Texture final : public ID3D11Texture2D {
 public:
  MemoryD3D11Texture(UINT width, UINT height, MemoryD3D11Device* device, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                     UINT cpuAccess = 0, size_t guard = 256, UINT format = kDxgiFormatB8G8R8A8Unorm,
                     UINT bindFlags = 0);
  // Bytes of a pixel of a format the stand-in makes, 0 for any other.
  static size_t BytesPerPixel(UINT format);
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;

  // Row pitch of the storage: past a row's bytes, on a 256-byte step.
  static size_t RowPitchFor(UINT width, size_t bytesPerPixel = 4);
  UINT Format() const { return m_format; }
  UINT BindFlags() const { return m_bindFlags; }

  UINT Width() const { return m_width; }
  UINT Height() const { return m_height; }
  // Row y of Width x 4 bytes.
  const uint8_t* Row(UINT y) const { return m_pixels.Row(y); }
  size_t RowPitch() const { return m_pixels.Pitch(); }
  bool GuardsIntact() const { return m_pixels.GuardsIntact(); }
  int Updates() const { return m_updates; }
  // CopySubresourceRegion calls that wrote into this texture.
  int Copies() const { return m_copies; }
  ULONG Refs() const { return m_refs; }
  int Maps() const { return m_maps; }
  bool Mapped() const { return m_mapped; }
  UINT LastRowPitch() const { return m_lastRowPitch; }
  // While set, Map fails as on a lost device (not a misuse).
  void FailMaps(bool fail) { m_failMaps = fail; }
  // Whether WRITE_DISCARD fills the pixels with kD3dDiscardedByte (the
  // default, for tests); a benchmark turns it off, since a driver hands out
  // the memory without touching it.
  void FillDiscarded(bool fill) { m_fillDiscarded = fill; }

 private:
  friend class MemoryD3D11Context;
  UINT m_width, m_height;
  MemoryD3D11Device* m_device;
  D3D11_USAGE m_usage;
  UINT m_cpuAccess;
  UINT m_format;
  UINT m_bindFlags;
  size_t m_bytesPerPixel;
  GuardedPixels m_pixels;
  std::atomic<ULONG> m_refs{1};
  int m_updates = 0;
  int m_copies = 0;
  int m_maps = 0;
  bool m_mapped = false;
  bool m_failMaps = false;
  bool m_fillDiscarded = true;
  UINT m_lastRowPitch = 0;
};

// An A8R8G8B8 texture whose level 0 rows are `pitch` bytes apart (at least
// width x 4).
class MemoryD3D9Texture final : public IDirect3DTexture9 {
 public:
  MemoryD3D9Texture(UINT width, UINT height, UINT pitch, size_t guard = 256);
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override;
  // Fails for a level other than 0, a rectangle outside the level, a level
  // already locked, or while FailLocks is set.
  HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
  HRESULT UnlockRect(UINT level) override;

  void FailLocks(bool fail) { m_failLocks = fail; }
  bool Locked() const { return m_locked; }
  int Locks() const { return m_locks; }
  UINT Width() const { return m_width; }
  UINT Height() const { return m_height; }
  const uint8_t* Row(UINT y) const { return m_pixels.Row(y); }
  bool GuardsIntact() const { return m_pixels.GuardsIntact(); }
  bool PaddingIntact() const { return m_pixels.PaddingIntact(); }

 private:
  UINT m_width, m_height;
  GuardedPixels m_pixels;
  std::atomic<ULONG> m_refs{1};
  bool m_failLocks = false;
  bool m_locked = false;
  int m_locks = 0;
};

}  // namespace qor_platform
