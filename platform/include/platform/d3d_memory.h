// An in-memory stand-in for the Direct3D 9 and 11 objects that the player
// core's texture renderers use, for tests and benchmarks on machines without
// Direct3D. Each texture keeps its pixels in host memory, readable back:
// rows at a pitch that may be wider than the picture, surrounded by guard
// bytes, so that a write outside the texture (or into the row padding) shows.
//
// The objects live as long as their owner (the test) keeps them; Release only
// counts, so a test can check that every reference handed out came back.
// Not thread-safe beyond the reference counts: one thread draws at a time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/d3d11.h"
#include "platform/d3d9.h"

namespace qor_platform {

// Value of the guard bytes and of the row padding when a texture is made.
constexpr uint8_t kD3dGuardByte = 0xA5;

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

class MemoryD3D11Context final : public ID3D11DeviceContext {
 public:
  explicit MemoryD3D11Context(MemoryD3D11Device* device) : m_device(device) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override;
  // Copies the destination's Height rows of Width x 4 bytes, rows srcRowPitch
  // apart. Anything but subresource 0 of one of our textures without a box is
  // counted as a misuse and copies nothing.
  void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* src,
                         UINT srcRowPitch, UINT srcDepthPitch) override;
  ULONG Refs() const { return m_refs; }
  int Misuses() const { return m_misuses; }

 private:
  MemoryD3D11Device* m_device;
  std::atomic<ULONG> m_refs{1};
  int m_misuses = 0;
};

class MemoryD3D11Device final : public ID3D11Device {
 public:
  MemoryD3D11Device() : m_context(this) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetImmediateContext(ID3D11DeviceContext** context) override;
  // References held by others than the owner: 0 once every one came back.
  ULONG ExtraRefs() const { return m_refs - 1; }
  ULONG ExtraContextRefs() const { return m_context.Refs() - 1; }
  int Misuses() const { return m_context.Misuses(); }

 private:
  std::atomic<ULONG> m_refs{1};
  MemoryD3D11Context m_context;
};

// A B8G8R8A8 texture. `device` null: GetDevice answers null.
class MemoryD3D11Texture final : public ID3D11Texture2D {
 public:
  MemoryD3D11Texture(UINT width, UINT height, MemoryD3D11Device* device, size_t guard = 256);
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;

  UINT Width() const { return m_width; }
  UINT Height() const { return m_height; }
  // Row y of Width x 4 bytes.
  const uint8_t* Row(UINT y) const { return m_pixels.Row(y); }
  bool GuardsIntact() const { return m_pixels.GuardsIntact(); }
  int Updates() const { return m_updates; }
  UINT LastRowPitch() const { return m_lastRowPitch; }

 private:
  friend class MemoryD3D11Context;
  UINT m_width, m_height;
  MemoryD3D11Device* m_device;
  GuardedPixels m_pixels;
  std::atomic<ULONG> m_refs{1};
  int m_updates = 0;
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
