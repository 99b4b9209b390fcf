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

#ifndef E_NOINTERFACE
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#endif

// An interface's identity, as QueryInterface takes it.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// The reference counting every Direct3D object carries. A getter that hands
// out an object (GetDevice, GetImmediateContext, QueryInterface) adds a
// reference that the caller gives back with Release. An object of the
// stand-in that is asked for an interface it does not have answers
// E_NOINTERFACE.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) {
    (void)iid;
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
#endif
