// The integer arithmetic of the CPU conversion (libswscale), so that the
// shader passes give the same bytes as the CPU road: the coefficients of a
// picture's matrix and range, and the conversion of one pixel written out
// (for the passes' own checks and for the Direct3D stand-in's model of the
// pass; the shaders carry the same steps).
//
// libswscale converts by one of two routes:
// - the block route (planar 4:2:0 to 32-bit pixels, its SIMD fast path):
//   samples shifted to 1/8 steps and multiplied by 13-bit coefficients,
//   keeping the high 16 bits of each product;
// - the table route (NV12 through its scaler, writing RGBA): luma steps
//   looked up in a table of 1.16 fixed point, the chroma terms added in luma
//   steps first. Its BGRA writer takes the block route's arithmetic.
// Chroma: planar takes the sample of its 2x2 block; NV12 takes, on an odd
// row, its chroma row as it is and, on an even row, the rounded mean of the
// chroma rows above and below the row's edge (rows clamped to the plane).
#pragma once
#include <cstdint>

struct QorYuvCoefficients {
  // Block route: luma, V to red, U to blue, U to green, V to green, luma offset.
  int32_t block[6];
  // Table route: V to red, U to blue, U to green, V to green (in luma steps,
  // 16.16), the luma step (16.16), the table's base and its offset.
  int32_t table[7];
};
QorYuvCoefficients YuvCoefficients(int colorMatrix, bool fullRange);

enum class QorYuvRoute { kBlock, kTable };
// The route the CPU conversion takes for a frame format and byte order:
// planar always the block route; NV12 the table route into RGBA.
QorYuvRoute YuvRouteFor(int frameFormat, bool bgra);

// One pixel by a route: r, g, b in 0..255.
void YuvToRgb(const QorYuvCoefficients& c, QorYuvRoute route, int y, int u, int v, uint8_t rgb[3]);
