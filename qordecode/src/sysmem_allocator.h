// NV12 frames in system memory for decode surfaces: each frame one buffer,
// the luma plane followed by the interleaved chroma plane, rows 32-byte
// aligned in pitch. Not attached to the session: the handle locks every
// frame once at init and gives the runtime the plane pointers.
#pragma once
#include "platform/video_device.h"

namespace qordecode {

class SysMemFrameAllocator : public qor_platform::FrameAllocator {
 public:
  ~SysMemFrameAllocator() override;
  mfxStatus Init(mfxHDL deviceHandle) override;
  // NV12 requests only (MFX_ERR_UNSUPPORTED otherwise); NumFrameSuggested
  // frames of Info.Width x Info.Height.
  mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
  mfxStatus Lock(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus GetHDL(mfxMemId mid, mfxHDL* handle) override;
  mfxStatus Free(mfxFrameAllocResponse* response) override;
};

}  // namespace qordecode
