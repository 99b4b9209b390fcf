// Direct3D 11 as the player core's texture renderer uses it: the device a
// texture belongs to, the texture's description, the device's immediate
// context, and UpdateSubresource with a row pitch. On Windows the system's
// <d3d11.h> provides these; here only these calls are declared, for the
// in-memory stand-in of platform/d3d_memory.h.
#pragma once
#include "platform/d3d_types.h"

#ifdef _WIN32
#include <d3d11.h>
#else

// DXGI_FORMAT_B8G8R8A8_UNORM: 32-bit pixels in B, G, R, A byte order, the
// layout the renderer writes.
constexpr UINT kDxgiFormatB8G8R8A8Unorm = 87;

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  UINT Format;  // a DXGI_FORMAT value
};

// A destination box; the renderer always passes null (the whole subresource).
struct D3D11_BOX {
  UINT left, top, front, right, bottom, back;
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

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  // Copies rows of srcRowPitch bytes from src into subresource dstSubresource
  // of dst (box null: the whole subresource, its Height rows of Width pixels).
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* src,
                                 UINT srcRowPitch, UINT srcDepthPitch) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

class ID3D11Device : public IUnknown {
 public:
  // The immediate context, with a reference added.
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;

 protected:
  ~ID3D11Device() = default;
};
#endif
