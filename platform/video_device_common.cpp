// The video-memory device layer's parts that every platform shares: the
// allocator callback table and the test factory.
#include "platform/video_device.h"

#include <atomic>

namespace qor_platform {

namespace {

// Atomic, so setting and reading the factory from different threads does not race; null means the
// platform's device.
std::atomic<VideoDeviceFactory> g_factory{nullptr};

mfxStatus MFX_CDECL AllocCb(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  // Each callback turns the session's opaque pointer back into the allocator and calls its virtual
  // method; a null pointer gives MFX_ERR_INVALID_HANDLE.
  return pthis ? static_cast<FrameAllocator*>(pthis)->Alloc(request, response) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL LockCb(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  return pthis ? static_cast<FrameAllocator*>(pthis)->Lock(mid, data) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL UnlockCb(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  return pthis ? static_cast<FrameAllocator*>(pthis)->Unlock(mid, data) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL GetHDLCb(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
  return pthis ? static_cast<FrameAllocator*>(pthis)->GetHDL(mid, handle) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL FreeCb(mfxHDL pthis, mfxFrameAllocResponse* response) {
  return pthis ? static_cast<FrameAllocator*>(pthis)->Free(response) : MFX_ERR_INVALID_HANDLE;
}

}  // namespace

// m_table{} zeroes the fields not set below; pthis points at this object, so the table is good
// only while the object lives, and copying is deleted so no copy carries a pointer to the
// original.
FrameAllocator::FrameAllocator() : m_table{} {
  m_table.pthis = this;
  m_table.Alloc = AllocCb;
  m_table.Lock = LockCb;
  m_table.Unlock = UnlockCb;
  m_table.GetHDL = GetHDLCb;
  m_table.Free = FreeCb;
}

std::unique_ptr<VideoDevice> CreateVideoDevice(VideoMemoryKind kind) {
  // The factory is loaded once per call and takes precedence over the platform's device when set.
  if (VideoDeviceFactory factory = g_factory.load()) return factory(kind);
  return PlatformVideoDevice(kind);
}

void SetVideoDeviceFactory(VideoDeviceFactory factory) { g_factory.store(factory); }

}  // namespace qor_platform
