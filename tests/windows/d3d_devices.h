// Direct3D devices of Wine's (over Mesa) for the Windows tests, and the
// reading back of a texture's level 0 as rows of BGRA bytes.
#pragma once
#include <windows.h>
#include <d3d11.h>
#include <d3d9.h>

#include <cstdint>
#include <vector>

namespace wintest {

// A Direct3D 9 device (hardware, software vertex processing) on a window of
// its own, with a depth buffer as a host's has.
class D3d9Device {
 public:
  D3d9Device();
  ~D3d9Device();
  D3d9Device(const D3d9Device&) = delete;
  D3d9Device& operator=(const D3d9Device&) = delete;
  IDirect3DDevice9* operator->() const { return m_device; }
  IDirect3DDevice9* get() const { return m_device; }
  IDirect3D9* Direct3D() const { return m_d3d; }
  // An A8R8G8B8 texture of one level (null when the device refuses it).
  IDirect3DTexture9* MakeTexture(int width, int height, D3DPOOL pool, DWORD usage);
  // Waits until the device has done what was queued (an event query).
  void Finish();
  // Level 0 of `texture` (A8R8G8B8), width x height from its top left, rows
  // packed: locked where the texture allows it, else copied by the GPU into
  // a render target and read back from there. Empty when it cannot be read.
  std::vector<uint8_t> ReadBack(IDirect3DTexture9* texture, int width, int height);

 private:
  IDirect3D9* m_d3d = nullptr;
  HWND m_window = nullptr;
  IDirect3DDevice9* m_device = nullptr;
};

// A Direct3D 11 device with its immediate context.
class D3d11Device {
 public:
  D3d11Device();
  ~D3d11Device();
  D3d11Device(const D3d11Device&) = delete;
  D3d11Device& operator=(const D3d11Device&) = delete;
  ID3D11Device* operator->() const { return m_device; }
  ID3D11Device* get() const { return m_device; }
  ID3D11DeviceContext* Context() const { return m_context; }
  // A B8G8R8A8 texture of one level (null when the device refuses it).
  ID3D11Texture2D* MakeTexture(int width, int height, D3D11_USAGE usage, UINT cpuAccess, UINT bindFlags);
  void Finish();
  // As above, through a STAGING copy.
  std::vector<uint8_t> ReadBack(ID3D11Texture2D* texture, int width, int height);

 private:
  ID3D11Device* m_device = nullptr;
  ID3D11DeviceContext* m_context = nullptr;
};

}  // namespace wintest
