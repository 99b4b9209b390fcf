// Direct3D 9 as the player core's texture renderer uses it: a texture's
// level description, surfaces and the lock of level 0 with its row pitch
// (the CPU road); and, for the conversion pass, the texture's device, the
// device's caps and adapter, textures and surfaces of the renderer's own,
// vertex and pixel shaders made from token streams, a vertex declaration,
// the device state the pass sets (and puts back), one draw from user
// memory, and the copies between surfaces (StretchRect, GetRenderTargetData,
// UpdateSurface, ColorFill). On Windows the system's <d3d9.h> provides these;
// here only these calls are declared, with the system's names and values,
// for the in-memory stand-in of platform/d3d_memory.h.
#pragma once
#include "platform/d3d_types.h"

#ifdef _WIN32
#include <d3d9.h>
#else
#include <cstdint>

typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef DWORD D3DCOLOR;
typedef void* HANDLE;

struct POINT {
  LONG x;
  LONG y;
};

// Result codes of the device (MAKE_D3DHRESULT of the system).
#define D3DERR_NOTFOUND static_cast<HRESULT>(0x88760866u)
#define D3DERR_DEVICELOST static_cast<HRESULT>(0x88760868u)
#define D3DERR_DEVICENOTRESET static_cast<HRESULT>(0x88760869u)
#define D3DERR_INVALIDCALL static_cast<HRESULT>(0x8876086Cu)

enum D3DFORMAT : UINT {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,  // 32-bit pixels, B, G, R, A in memory order
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_L8 = 50,    // one byte a texel, sampled as (L, L, L, 1)
  D3DFMT_A8L8 = 51,  // two bytes a texel, L then A in memory, sampled as (L, L, L, A)
};

// Where a resource lives: DEFAULT in video memory (lockable only when
// DYNAMIC), MANAGED a system copy the runtime uploads, SYSTEMMEM and
// SCRATCH system memory.
enum D3DPOOL : UINT { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2, D3DPOOL_SCRATCH = 3 };

#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DYNAMIC 0x00000200u
#define D3DLOCK_READONLY 0x00000010u
#define D3DLOCK_DISCARD 0x00002000u

enum D3DRESOURCETYPE : UINT { D3DRTYPE_SURFACE = 1, D3DRTYPE_TEXTURE = 3 };
enum D3DMULTISAMPLE_TYPE : UINT { D3DMULTISAMPLE_NONE = 0 };
enum D3DDEVTYPE : UINT { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3, D3DDEVTYPE_NULLREF = 4 };

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

// Where a lock put the level's pixels: rows of Pitch bytes from pBits.
struct D3DLOCKED_RECT {
  INT Pitch;
  void* pBits;
};

struct D3DVIEWPORT9 {
  DWORD X, Y, Width, Height;
  float MinZ, MaxZ;
};

// The caps the pass reads.
#define D3DCAPS2_DYNAMICTEXTURES 0x20000000u
struct D3DCAPS9 {
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
  DWORD Caps2;
  DWORD MaxTextureWidth, MaxTextureHeight;
  DWORD NumSimultaneousRTs;
  DWORD VertexShaderVersion;  // 0xFFFE0000 | major << 8 | minor
  DWORD PixelShaderVersion;   // 0xFFFF0000 | major << 8 | minor
};

struct D3DDEVICE_CREATION_PARAMETERS {
  UINT AdapterOrdinal;
  D3DDEVTYPE DeviceType;
  void* hFocusWindow;
  DWORD BehaviorFlags;
};

// The adapter's identity, as far as the renderers read it.
struct D3DADAPTER_IDENTIFIER9 {
  char Driver[512];
  char Description[512];
  char DeviceName[32];
  DWORD VendorId;
  DWORD DeviceId;
  DWORD SubSysId;
  DWORD Revision;
};

struct D3DVERTEXELEMENT9 {
  WORD Stream;
  WORD Offset;
  BYTE Type;
  BYTE Method;
  BYTE Usage;
  BYTE UsageIndex;
};
enum D3DDECLTYPE : BYTE { D3DDECLTYPE_FLOAT4 = 3, D3DDECLTYPE_UNUSED = 17 };
enum D3DDECLMETHOD : BYTE { D3DDECLMETHOD_DEFAULT = 0 };
enum D3DDECLUSAGE : BYTE { D3DDECLUSAGE_POSITION = 0 };
#define D3DDECL_END() {0xFF, 0, D3DDECLTYPE_UNUSED, 0, 0, 0}

enum D3DPRIMITIVETYPE : UINT { D3DPT_TRIANGLELIST = 4 };

enum D3DRENDERSTATETYPE : UINT {
  D3DRS_ZENABLE = 7,
  D3DRS_FILLMODE = 8,
  D3DRS_ZWRITEENABLE = 14,
  D3DRS_ALPHATESTENABLE = 15,
  D3DRS_CULLMODE = 22,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_FOGENABLE = 28,
  D3DRS_STENCILENABLE = 52,
  D3DRS_CLIPPING = 136,
  D3DRS_CLIPPLANEENABLE = 152,
  D3DRS_MULTISAMPLEANTIALIAS = 161,
  D3DRS_COLORWRITEENABLE = 168,
  D3DRS_SCISSORTESTENABLE = 174,
  D3DRS_TWOSIDEDSTENCILMODE = 185,
  D3DRS_SRGBWRITEENABLE = 194,
  D3DRS_SEPARATEALPHABLENDENABLE = 206,
};
#define D3DZB_FALSE 0u
#define D3DFILL_SOLID 3u
#define D3DCULL_NONE 1u

enum D3DSAMPLERSTATETYPE : UINT {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
  D3DSAMP_MIPFILTER = 7,
  D3DSAMP_MAXMIPLEVEL = 9,
  D3DSAMP_SRGBTEXTURE = 11,
};
enum D3DTEXTUREFILTERTYPE : UINT { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };
#define D3DTADDRESS_CLAMP 3u

class IDirect3DDevice9;

class IDirect3DResource9 : public IUnknown {
 public:
  // The device that made the resource, with a reference added.
  virtual HRESULT GetDevice(IDirect3DDevice9** device) = 0;

 protected:
  ~IDirect3DResource9() = default;
};

class IDirect3DSurface9 : public IDirect3DResource9 {
 public:
  virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;
  virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect() = 0;

 protected:
  ~IDirect3DSurface9() = default;
};

class IDirect3DBaseTexture9 : public IDirect3DResource9 {
 protected:
  ~IDirect3DBaseTexture9() = default;
};

class IDirect3DTexture9 : public IDirect3DBaseTexture9 {
 public:
  virtual HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
  // Level `level` as a surface, with a reference added.
  virtual HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) = 0;
  // rect: the part to lock (null: all of it); flags 0: read and write.
  virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect(UINT level) = 0;

 protected:
  ~IDirect3DTexture9() = default;
};

// Objects the pass makes and binds; only passed around.
class IDirect3DVertexShader9 : public IUnknown {
 protected:
  ~IDirect3DVertexShader9() = default;
};
class IDirect3DPixelShader9 : public IUnknown {
 protected:
  ~IDirect3DPixelShader9() = default;
};
class IDirect3DVertexDeclaration9 : public IUnknown {
 protected:
  ~IDirect3DVertexDeclaration9() = default;
};
class IDirect3DVertexBuffer9 : public IDirect3DResource9 {
 protected:
  ~IDirect3DVertexBuffer9() = default;
};

class IDirect3D9 : public IUnknown {
 public:
  virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier) = 0;

 protected:
  ~IDirect3D9() = default;
};

class IDirect3DDevice9 : public IUnknown {
 public:
  // D3D_OK, or D3DERR_DEVICELOST / D3DERR_DEVICENOTRESET while the device
  // is lost (DEFAULT resources then keep the host's Reset from succeeding).
  virtual HRESULT TestCooperativeLevel() = 0;
  virtual HRESULT GetDirect3D(IDirect3D9** d3d) = 0;
  virtual HRESULT GetDeviceCaps(D3DCAPS9* caps) = 0;
  virtual HRESULT GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) = 0;
  virtual HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                IDirect3DTexture9** texture, HANDLE* sharedHandle) = 0;
  virtual HRESULT UpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* destination,
                                const POINT* destinationPoint) = 0;
  virtual HRESULT GetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination) = 0;
  virtual HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* destination,
                              const RECT* destinationRect, D3DTEXTUREFILTERTYPE filter) = 0;
  virtual HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) = 0;
  virtual HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DSurface9** surface, HANDLE* sharedHandle) = 0;
  virtual HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) = 0;
  virtual HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** surface) = 0;
  virtual HRESULT SetDepthStencilSurface(IDirect3DSurface9* surface) = 0;
  // D3DERR_NOTFOUND when none is set.
  virtual HRESULT GetDepthStencilSurface(IDirect3DSurface9** surface) = 0;
  virtual HRESULT BeginScene() = 0;
  virtual HRESULT EndScene() = 0;
  virtual HRESULT SetViewport(const D3DVIEWPORT9* viewport) = 0;
  virtual HRESULT GetViewport(D3DVIEWPORT9* viewport) = 0;
  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
  virtual HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) = 0;
  virtual HRESULT GetTexture(DWORD stage, IDirect3DBaseTexture9** texture) = 0;
  virtual HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) = 0;
  virtual HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) = 0;
  virtual HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) = 0;
  // Draws from user memory; stream 0 is unbound afterwards.
  virtual HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices,
                                  UINT vertexStride) = 0;
  virtual HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9* elements,
                                          IDirect3DVertexDeclaration9** declaration) = 0;
  virtual HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) = 0;
  virtual HRESULT GetVertexDeclaration(IDirect3DVertexDeclaration9** declaration) = 0;
  virtual HRESULT SetFVF(DWORD fvf) = 0;
  virtual HRESULT GetFVF(DWORD* fvf) = 0;
  virtual HRESULT CreateVertexShader(const DWORD* tokens, IDirect3DVertexShader9** shader) = 0;
  virtual HRESULT SetVertexShader(IDirect3DVertexShader9* shader) = 0;
  virtual HRESULT GetVertexShader(IDirect3DVertexShader9** shader) = 0;
  virtual HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) = 0;
  virtual HRESULT GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) = 0;
  virtual HRESULT SetStreamSourceFreq(UINT stream, UINT divider) = 0;
  virtual HRESULT GetStreamSourceFreq(UINT stream, UINT* divider) = 0;
  virtual HRESULT CreatePixelShader(const DWORD* tokens, IDirect3DPixelShader9** shader) = 0;
  virtual HRESULT SetPixelShader(IDirect3DPixelShader9* shader) = 0;
  virtual HRESULT GetPixelShader(IDirect3DPixelShader9** shader) = 0;
  virtual HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) = 0;
  virtual HRESULT GetPixelShaderConstantF(UINT start, float* data, UINT count) = 0;

 protected:
  ~IDirect3DDevice9() = default;
};
#endif
