// Our layer for the graphics device whose video memory can hold Media SDK
// decode surfaces (Direct3D 11 or Direct3D 9 on Windows), and for the frame
// allocators that hand out such surfaces. Linux has neither device:
// CreateVideoDevice answers null there and the callers refuse video memory.
// On Windows the devices are the system's (windows/video_device.cpp).
// Tests put a device of their own in its place (SetVideoDeviceFactory).
#pragma once
#include <mfx/mfxvideo.h>

#include <memory>

namespace qor_platform {

// A frame allocator as a Media SDK session calls it (through Table(), given
// to SetFrameAllocator) and as its owner calls it to reach a surface's
// pixels. One owner; not thread-safe beyond what the session needs (the
// session calls it from the thread that is in a session call).
class FrameAllocator {
 public:
  FrameAllocator();
  virtual ~FrameAllocator() = default;
  FrameAllocator(const FrameAllocator&) = delete;
  FrameAllocator& operator=(const FrameAllocator&) = delete;

  // deviceHandle: the handle the device gave for the session (video
  // memory), null for system memory.
  virtual mfxStatus Init(mfxHDL deviceHandle) = 0;
  virtual mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
  // Fills the plane pointers and the pitch of `data`.
  virtual mfxStatus Lock(mfxMemId mid, mfxFrameData* data) = 0;
  // Clears what Lock filled.
  virtual mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) = 0;
  virtual mfxStatus GetHDL(mfxMemId mid, mfxHDL* handle) = 0;
  // Frees what Alloc made for `response`.
  virtual mfxStatus Free(mfxFrameAllocResponse* response) = 0;

  // The callback table for the session; each call comes back to this object.
  mfxFrameAllocator* Table() { return &m_table; }

 private:
  mfxFrameAllocator m_table;
};

enum class VideoMemoryKind { kDirect3D11, kDirect3D9 };

// A graphics device that holds decode surfaces in its video memory.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // window: the window the device belongs to (may be null); views: number of
  // views; adapter: the display adapter index.
  virtual mfxStatus Init(void* window, int views, int adapter) = 0;
  // MFX_HANDLE_D3D11_DEVICE or MFX_HANDLE_D3D9_DEVICE_MANAGER: the handle a
  // session takes with SetHandle.
  virtual mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) = 0;
  // A frame allocator in this device's memory, to be initialised by its
  // owner with the handle from GetHandle. Lives no longer than the device.
  virtual std::unique_ptr<FrameAllocator> CreateAllocator() = 0;
};

// The platform's device of `kind`; null when the platform has none (always
// on Linux).
std::unique_ptr<VideoDevice> CreateVideoDevice(VideoMemoryKind kind);

// The platform's own device, without the test factory: Direct3D 11 or 9 on
// Windows, null on Linux.
std::unique_ptr<VideoDevice> PlatformVideoDevice(VideoMemoryKind kind);

// The window under the screen's top-left corner (WindowFromPoint); null
// where there is none.
void* WindowAtScreenOrigin();

// Replaces what CreateVideoDevice makes, for tests; null restores the
// platform's answer. Takes effect for devices made afterwards.
using VideoDeviceFactory = std::unique_ptr<VideoDevice> (*)(VideoMemoryKind kind);
void SetVideoDeviceFactory(VideoDeviceFactory factory);

}  // namespace qor_platform
