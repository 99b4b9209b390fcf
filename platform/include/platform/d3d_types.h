// The few Direct3D value types and result helpers that the player core's
// texture renderers use. On Windows the system's own Direct3D headers provide
// them; here they are declared by us, with the same names, so the renderers
// build and run against the in-memory stand-in (platform/d3d_memory.h).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

typedef unsigned int UINT;
typedef int INT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t HRESULT;

#ifndef S_OK
#define S_OK static_cast<HRESULT>(0)
#endif
#ifndef E_FAIL
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#endif
#ifndef FAILED
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#endif

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// The reference counting every Direct3D object carries. A getter that hands
// out an object (GetDevice, GetImmediateContext) adds a reference that the
// caller gives back with Release.
class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
#endif
