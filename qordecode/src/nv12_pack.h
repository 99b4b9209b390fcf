// The copy of a decoded NV12 surface into a packed NV12 frame.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qordecode {

// The part of a surface that is copied: the decoder's crop rectangle,
// clamped to the planes that exist (a runtime may report a crop reaching
// past the surface).
struct Nv12Region {
  int x = 0, y = 0;  // top-left corner in the luma plane
  int width = 0, height = 0;
};

// Clamps the crop (cropX, cropY, cropW, cropH) to a surface of
// surfaceWidth x surfaceHeight luma samples whose rows are `pitch` bytes
// apart. False when nothing is left to copy.
bool ClampNv12Region(int surfaceWidth, int surfaceHeight, size_t pitch, int cropX, int cropY, int cropW, int cropH,
                     Nv12Region* region);

// Bytes of the packed frame of a region: W*H + (W*H)/2.
size_t PackedNv12Size(const Nv12Region& region);

// Copies the region row by row into `out` (PackedNv12Size bytes): H luma rows
// of W bytes from y, then H/2 rows of W bytes from the interleaved chroma
// plane uv, starting y/2 rows and x bytes in. When W*H is odd-sized so that
// (W*H)/2 exceeds W*(H/2), the remaining bytes are zero.
void PackNv12(const uint8_t* y, const uint8_t* uv, size_t pitch, const Nv12Region& region, uint8_t* out);

}  // namespace qordecode
