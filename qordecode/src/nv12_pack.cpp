/*
 * Clamps a decoder's crop rectangle to the surface and copies that region into a contiguous NV12
 * frame. ClampNv12Region must succeed before PackedNv12Size sizes the buffer that PackNv12 fills.
 */
#include "nv12_pack.h"

#include <algorithm>
#include <cstring>

namespace qordecode {

bool ClampNv12Region(int surfaceWidth, int surfaceHeight, size_t pitch, int cropX, int cropY, int cropW, int cropH,
                     Nv12Region* region) {
  if (surfaceWidth <= 0 || surfaceHeight <= 0 || cropX < 0 || cropY < 0 || cropW <= 0 || cropH <= 0) return false;
  // A row is at most pitch bytes, so the crop is clamped to the smaller of width and pitch: width
  // 1920 with pitch 2048 allows 1920.
  long long rowBytes = std::min<long long>(surfaceWidth, static_cast<long long>(pitch));
  if (cropX >= rowBytes || cropY >= surfaceHeight) return false;
  region->x = cropX;
  region->y = cropY;
  region->width = static_cast<int>(std::min<long long>(cropW, rowBytes - cropX));
  region->height = std::min(cropH, surfaceHeight - cropY);
  return region->width > 0 && region->height > 0;
}

size_t PackedNv12Size(const Nv12Region& region) {
  size_t luma = static_cast<size_t>(region.width) * static_cast<size_t>(region.height);
  return luma + luma / 2;
}

void PackNv12(const uint8_t* y, const uint8_t* uv, size_t pitch, const Nv12Region& region, uint8_t* out) {
  const size_t w = static_cast<size_t>(region.width);
  const size_t h = static_cast<size_t>(region.height);
  const uint8_t* src = y + static_cast<size_t>(region.y) * pitch + static_cast<size_t>(region.x);
  for (size_t row = 0; row < h; ++row, src += pitch, out += w) std::memcpy(out, src, w);
  // Chroma rows start at region.y/2, so an odd y is rounded down to the chroma row that covers it.
  src = uv + static_cast<size_t>(region.y / 2) * pitch + static_cast<size_t>(region.x);
  for (size_t row = 0; row < h / 2; ++row, src += pitch, out += w) std::memcpy(out, src, w);
  // For odd h, e.g. w=4 and h=3, (12)/2=6 but only 4*1=4 chroma bytes were copied, so 2 bytes are
  // zeroed to fill the size PackedNv12Size gave.
  size_t tail = (w * h) / 2 - w * (h / 2);
  if (tail) std::memset(out, 0, tail);
}

}  // namespace qordecode
