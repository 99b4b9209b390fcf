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
// the copy.
// Not thread-safe beyond the reference counts: one thread draws at a time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/d3d11.h"
#include "platform/d3d9.h"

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
  ULONG Refs() const { return m_refs; }
  int Misuses() const { return m_misuses; }

 private:
  MemoryD3D11Device* m_device;
  std::atomic<ULONG> m_refs{1};
  int m_misuses = 0;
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
  // References held by others than the owner: 0 once every one came back.
  ULONG ExtraRefs() const { return m_refs - 1; }
  ULONG ExtraContextRefs() const { return m_context.Refs() - 1; }
  int Misuses() const { return m_context.Misuses(); }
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
  bool m_failCreates = false;
  bool m_fillDiscarded = true;
};

// A B8G8R8A8 texture of the given usage and CPU access (D3D11_CPU_ACCESS_*
// bits). `device` null: GetDevice answers null.
class MemoryD3D11Texture final : public ID3D11Texture2D {
 public:
  MemoryD3D11Texture(UINT width, UINT height, MemoryD3D11Device* device, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                     UINT cpuAccess = 0, size_t guard = 256);
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;

  // Row pitch of the storage: past width x 4, on a 256-byte step.
  static size_t RowPitchFor(UINT width);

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
