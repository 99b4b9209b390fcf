/*
 * Hands out NV12 frames in system memory to a decode session through the FrameAllocator interface.
 * Alloc creates one heap SysMemFrame for each memory id, and each frame owns a single malloc'd
 * buffer. Lock turns a memory id into plane pointers and a pitch, and Unlock clears them. Free,
 * through FreeFrames, releases every frame and the id array. Lock and Unlock keep no state, so a
 * frame may be locked any number of times between Alloc and Free.
 */
#include "sysmem_allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qordecode {

namespace {

// What a memory id points to.
struct SysMemFrame {
  uint8_t* bytes = nullptr;
  size_t pitch = 0;
  size_t height = 0;
};

// Tolerates a null array and null entries, so it also cleans up after Alloc fails partway, because
// the entries not yet filled are still null.
void FreeFrames(mfxMemId* mids, mfxU16 count) {
  if (!mids) return;
  for (mfxU16 i = 0; i < count; ++i) {
    auto* frame = static_cast<SysMemFrame*>(mids[i]);
    if (!frame) continue;
    std::free(frame->bytes);
    delete frame;
  }
  delete[] mids;
}

}  // namespace

SysMemFrameAllocator::~SysMemFrameAllocator() = default;

mfxStatus SysMemFrameAllocator::Init(mfxHDL) { return MFX_ERR_NONE; }

mfxStatus SysMemFrameAllocator::Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response) return MFX_ERR_NULL_PTR;
  if (request->Info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_UNSUPPORTED;
  if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
  const mfxU16 count = request->NumFrameSuggested;
  const size_t width = request->Info.Width;
  // Height is rounded up to even so the half-height chroma plane holds whole rows: 1081 becomes
  // 1082.
  const size_t height = (static_cast<size_t>(request->Info.Height) + 1) & ~static_cast<size_t>(1);
  if (count == 0 || width == 0 || height == 0) return MFX_ERR_INVALID_VIDEO_PARAM;
  // Rounds the width up to a multiple of 32: a width of 1000 gives a pitch of 1024.
  const size_t pitch = (width + 31) & ~static_cast<size_t>(31);
  // The trailing () zeroes every id, which FreeFrames relies on when a later frame fails.
  auto* mids = new (std::nothrow) mfxMemId[count]();
  if (!mids) return MFX_ERR_MEMORY_ALLOC;
  for (mfxU16 i = 0; i < count; ++i) {
    auto* frame = new (std::nothrow) SysMemFrame;
    // Luma takes pitch x height bytes and chroma half that again: 1024 x 1082 gives 1,661,952
    // bytes.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(pitch * height * 3 / 2));
    if (!frame || !bytes) {
      delete frame;
      std::free(bytes);
      FreeFrames(mids, count);
      return MFX_ERR_MEMORY_ALLOC;
    }
    frame->bytes = bytes;
    frame->pitch = pitch;
    frame->height = height;
    mids[i] = frame;
  }
  std::memset(response, 0, sizeof(*response));
  response->mids = mids;
  response->NumFrameActual = count;
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Lock(mfxMemId mid, mfxFrameData* data) {
  if (!mid || !data) return MFX_ERR_NULL_PTR;
  auto* frame = static_cast<SysMemFrame*>(mid);
  data->Y = frame->bytes;
  // Chroma starts right after the last luma row. U and V are interleaved, so V is one byte after
  // U.
  data->UV = frame->bytes + frame->pitch * frame->height;
  data->V = data->UV + 1;
  data->PitchHigh = static_cast<mfxU16>(frame->pitch >> 16);
  data->PitchLow = static_cast<mfxU16>(frame->pitch & 0xffff);
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Unlock(mfxMemId mid, mfxFrameData* data) {
  if (!mid) return MFX_ERR_NULL_PTR;
  if (data) {
    data->Y = nullptr;
    data->UV = nullptr;
    data->V = nullptr;
    data->PitchHigh = 0;
    data->PitchLow = 0;
  }
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::GetHDL(mfxMemId, mfxHDL*) { return MFX_ERR_UNSUPPORTED; }

mfxStatus SysMemFrameAllocator::Free(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  FreeFrames(response->mids, response->NumFrameActual);
  response->mids = nullptr;
  response->NumFrameActual = 0;
  return MFX_ERR_NONE;
}

}  // namespace qordecode
