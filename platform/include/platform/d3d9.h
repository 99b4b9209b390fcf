// Direct3D 9 as the player core's texture renderer uses it: a texture's
// level description and the lock of level 0 with its row pitch. On Windows
// the system's <d3d9.h> provides these; here only these calls are declared,
// for the in-memory stand-in of platform/d3d_memory.h.
#pragma once
#include "platform/d3d_types.h"

#ifdef _WIN32
#include <d3d9.h>
#else

// D3DFMT_A8R8G8B8: 32-bit pixels, B, G, R, A in memory order.
constexpr UINT kD3dFmtA8R8G8B8 = 21;

struct D3DSURFACE_DESC {
  UINT Format;  // a D3DFORMAT value
  UINT Width;
  UINT Height;
};

// Where a lock put the level's pixels: rows of Pitch bytes from pBits.
struct D3DLOCKED_RECT {
  INT Pitch;
  void* pBits;
};

class IDirect3DTexture9 : public IUnknown {
 public:
  virtual HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
  // rect: the part to lock (null: all of it); flags 0: read and write.
  virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect(UINT level) = 0;

 protected:
  ~IDirect3DTexture9() = default;
};
#endif
