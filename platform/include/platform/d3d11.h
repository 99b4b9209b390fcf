// Direct3D 11 as the player core's texture renderer uses it: the device a
// texture belongs to, the texture's description (its usage and CPU access
// among it), a texture of the renderer's own made on that device, the
// device's immediate context, UpdateSubresource with a row pitch, Map/Unmap
// of a texture the CPU may write, and CopySubresourceRegion from one texture
// into another; for the conversion pass, shader resource and render target
// views, a constant buffer, vertex and pixel shaders, the pipeline state the
// pass sets (and puts back) and one draw. On Windows the system's <d3d11.h>
// provides these; here only these calls are declared, for the in-memory
// stand-in of platform/d3d_memory.h, with the system's values.
#pragma once
#include <cstddef>

#include "platform/d3d_types.h"

#ifdef _WIN32
#include <d3d11.h>
#else

// DXGI_FORMAT_B8G8R8A8_UNORM: 32-bit pixels in B, G, R, A byte order, the
// layout the renderer writes.
constexpr UINT kDxgiFormatB8G8R8A8Unorm = 87;

// Who may read and write a resource: DEFAULT the GPU (the CPU through
// UpdateSubresource), DYNAMIC the CPU writes through Map with
// D3D11_MAP_WRITE_DISCARD, STAGING the CPU maps it as its CPU access allows.
enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3
};

// One-byte and two-byte samples (the decoded planes).
constexpr UINT kDxgiFormatR8Unorm = 61;
constexpr UINT kDxgiFormatR8G8Unorm = 49;

enum D3D11_CPU_ACCESS_FLAG : UINT { D3D11_CPU_ACCESS_WRITE = 0x10000, D3D11_CPU_ACCESS_READ = 0x20000 };

// What a resource may be bound to; a DYNAMIC texture needs one of these.
enum D3D11_BIND_FLAG : UINT {
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20
};

enum D3D11_PRIMITIVE_TOPOLOGY : UINT {
  D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4
};

typedef float FLOAT;
typedef size_t SIZE_T;

struct D3D11_VIEWPORT {
  FLOAT TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};

struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};

// Views are made with their resource's own format and extent (no
// description is passed).
struct D3D11_SHADER_RESOURCE_VIEW_DESC;
struct D3D11_RENDER_TARGET_VIEW_DESC;

// Samples per pixel: Count 1, Quality 0 for a texture that is not multisampled.
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,  // the old contents are gone: every byte must be written
  D3D11_MAP_WRITE_NO_OVERWRITE = 5
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  UINT Format;  // a DXGI_FORMAT value
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;  // D3D11_CPU_ACCESS_FLAG bits
  UINT MiscFlags;
};

// A destination box: columns [left, right), rows [top, bottom), slices
// [front, back).
struct D3D11_BOX {
  UINT left, top, front, right, bottom, back;
};

// Where a Map put the subresource: rows RowPitch bytes apart from pData
// (RowPitch may be larger than a row's pixels).
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

// Initial contents of a resource being made (the renderer passes none).
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
 public:
  // The device that made this object, with a reference added (null when none).
  virtual void GetDevice(ID3D11Device** device) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

class ID3D11Resource : public ID3D11DeviceChild {
 protected:
  ~ID3D11Resource() = default;
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

class ID3D11Buffer : public ID3D11Resource {
 protected:
  ~ID3D11Buffer() = default;
};

// The pipeline's objects the pass binds or puts back: only passed around.
class ID3D11View : public ID3D11DeviceChild {
 protected:
  ~ID3D11View() = default;
};
class ID3D11ShaderResourceView : public ID3D11View {
 protected:
  ~ID3D11ShaderResourceView() = default;
};
class ID3D11RenderTargetView : public ID3D11View {
 protected:
  ~ID3D11RenderTargetView() = default;
};
class ID3D11DepthStencilView : public ID3D11View {
 protected:
  ~ID3D11DepthStencilView() = default;
};
#define QOR_D3D11_CHILD(Name)        \
  class Name : public ID3D11DeviceChild { \
   protected:                        \
    ~Name() = default;               \
  };
QOR_D3D11_CHILD(ID3D11VertexShader)
QOR_D3D11_CHILD(ID3D11PixelShader)
QOR_D3D11_CHILD(ID3D11GeometryShader)
QOR_D3D11_CHILD(ID3D11HullShader)
QOR_D3D11_CHILD(ID3D11DomainShader)
QOR_D3D11_CHILD(ID3D11ClassInstance)
QOR_D3D11_CHILD(ID3D11ClassLinkage)
QOR_D3D11_CHILD(ID3D11InputLayout)
QOR_D3D11_CHILD(ID3D11BlendState)
QOR_D3D11_CHILD(ID3D11DepthStencilState)
QOR_D3D11_CHILD(ID3D11RasterizerState)
#undef QOR_D3D11_CHILD

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  // Copies rows of srcRowPitch bytes from src into subresource dstSubresource
  // of dst (box null: the whole subresource, its Height rows of Width pixels).
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* src,
                                 UINT srcRowPitch, UINT srcDepthPitch) = 0;
  // Gives the CPU the subresource's memory until Unmap; fails (negative) when
  // the resource's usage and CPU access do not allow mapType.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  // Copies srcBox (null: the whole subresource) of src's subresource
  // srcSubresource to (dstX, dstY, dstZ) of dst's dstSubresource: a copy the
  // GPU makes, queued like a draw. The two must have the same format, differ,
  // and neither be mapped; the box must lie inside both.
  virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                     ID3D11Resource* src, UINT srcSubresource, const D3D11_BOX* srcBox) = 0;
  // The pipeline, as the system declares it. A getter adds a reference to
  // each object it hands out.
  virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
  virtual void IAGetInputLayout(ID3D11InputLayout** layout) = 0;
  virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
  virtual void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) = 0;
  virtual void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void VSGetShader(ID3D11VertexShader** shader, ID3D11ClassInstance** instances, UINT* count) = 0;
  virtual void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void PSGetShader(ID3D11PixelShader** shader, ID3D11ClassInstance** instances, UINT* count) = 0;
  virtual void GSSetShader(ID3D11GeometryShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void GSGetShader(ID3D11GeometryShader** shader, ID3D11ClassInstance** instances, UINT* count) = 0;
  virtual void HSSetShader(ID3D11HullShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void HSGetShader(ID3D11HullShader** shader, ID3D11ClassInstance** instances, UINT* count) = 0;
  virtual void DSSetShader(ID3D11DomainShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void DSGetShader(ID3D11DomainShader** shader, ID3D11ClassInstance** instances, UINT* count) = 0;
  virtual void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) = 0;
  virtual void PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) = 0;
  virtual void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) = 0;
  virtual void PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) = 0;
  virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView* depth) = 0;
  virtual void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, ID3D11DepthStencilView** depth) = 0;
  virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) = 0;
  virtual void OMGetBlendState(ID3D11BlendState** state, FLOAT factor[4], UINT* sampleMask) = 0;
  virtual void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) = 0;
  virtual void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) = 0;
  virtual void RSSetState(ID3D11RasterizerState* state) = 0;
  virtual void RSGetState(ID3D11RasterizerState** state) = 0;
  virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
  virtual void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) = 0;
  virtual void Draw(UINT vertexCount, UINT startVertex) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

class ID3D11Device : public IUnknown {
 public:
  // The immediate context, with a reference added.
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  // Makes a texture of this description (initial null: contents undefined);
  // the caller holds its one reference. Negative when the description is not
  // one the device makes.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                               ID3D11Buffer** buffer) = 0;
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** view) = 0;
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         ID3D11RenderTargetView** view) = 0;
  virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                     ID3D11VertexShader** shader) = 0;
  virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                    ID3D11PixelShader** shader) = 0;

 protected:
  ~ID3D11Device() = default;
};
#endif
