/*
 * Derives libswscale-matching integer coefficients from a colour matrix and range, picks the route
 * the CPU conversion takes, and converts one pixel by a route. YuvCoefficients fills both routes'
 * sets at once; YuvToRgb reads only the set of the route it is handed, so it matches the CPU road
 * only with the route YuvRouteFor gives for that format and byte order.
 */
#include "render/yuv_coefficients.h"

#include <algorithm>

#include "core/qor_records.h"

namespace {

// libswscale's inverse matrices (R from V, B from U, G from U and V) of
// BT.601 and BT.709 in 16.16, limited range.
constexpr int64_t kInverse601[4] = {104597, 132201, 25675, 53279};
constexpr int64_t kInverse709[4] = {117489, 138438, 13975, 34925};

// Rounded to 16 bits as libswscale keeps its SIMD coefficients.
int32_t Round16(int64_t value) {
  // Adding half before the shift rounds to nearest, then the result is held to the signed 16-bit
  // range; e.g. 625123328 gives 9539.
  const int64_t r = (value + (1 << 15)) >> 16;
  return static_cast<int32_t>(std::clamp<int64_t>(r, -0x7FFF, 0x7FFF));
}

int Clip8(int value) { return std::clamp(value, 0, 255); }

}  // namespace

QorYuvCoefficients YuvCoefficients(int colorMatrix, bool fullRange) {
  const int64_t* inverse = colorMatrix == QOR_COLOR_BT709 ? kInverse709 : kInverse601;
  int64_t crv = inverse[0], cbu = inverse[1], cgu = -inverse[2], cgv = -inverse[3];
  int64_t cy = 1 << 16, oy = 0;
  if (!fullRange) {
    // Limited range stretches luma by 255/219 (65536 becomes 76309) and takes off the black level
    // of 16, kept as 16 << 16.
    cy = cy * 255 / 219;
    oy = 16 << 16;
  } else {
    // Full range instead scales every chroma term down by 224/255 and leaves luma at 1.0.
    crv = crv * 224 / 255;
    cbu = cbu * 224 / 255;
    cgu = cgu * 224 / 255;
    cgv = cgv * 224 / 255;
  }
  QorYuvCoefficients c{};
  // Multiplying by 2^13 and keeping the high 16 bits turns 16.16 values into 13-bit coefficients:
  // limited-range luma 76309 becomes 9539, and the offset below becomes 128, which is 16 in 1/8
  // steps.
  c.block[0] = Round16(cy * (1 << 13));
  c.block[1] = Round16(crv * (1 << 13));
  c.block[2] = Round16(cbu * (1 << 13));
  c.block[3] = Round16(cgu * (1 << 13));
  c.block[4] = Round16(cgv * (1 << 13));
  c.block[5] = Round16(oy * (1 << 3));
  // The table route adds the chroma terms in luma steps.
  const int64_t divisor = std::max<int64_t>(cy, 1);
  c.table[0] = static_cast<int32_t>((crv * (1 << 16) + 0x8000) / divisor);
  c.table[1] = static_cast<int32_t>((cbu * (1 << 16) + 0x8000) / divisor);
  c.table[2] = static_cast<int32_t>((cgu * (1 << 16) + 0x8000) / divisor);
  c.table[3] = static_cast<int32_t>((cgv * (1 << 16) + 0x8000) / divisor);
  c.table[4] = static_cast<int32_t>(cy);
  c.table[5] = static_cast<int32_t>(-(384LL << 16) - oy + 0x8000);
  c.table[6] = fullRange ? 384 : 326;
  return c;
}

QorYuvRoute YuvRouteFor(int frameFormat, bool bgra) {
  return frameFormat == QOR_FRAME_NV12 && !bgra ? QorYuvRoute::kTable : QorYuvRoute::kBlock;
}

void YuvToRgb(const QorYuvCoefficients& c, QorYuvRoute route, int y, int u, int v, uint8_t rgb[3]) {
  int r, g, b;
  if (route == QorYuvRoute::kBlock) {
    // Samples move to 1/8 steps with chroma centred on 128; with 9539 and offset 128, y = 235
    // gives (1880 - 128) x 9539 >> 16 = 255.
    const int uu = (u << 3) - 1024, vv = (v << 3) - 1024;
    const int yy = (((y << 3) - c.block[5]) * c.block[0]) >> 16;
    r = yy + ((vv * c.block[1]) >> 16);
    g = yy + ((uu * c.block[3]) >> 16) + ((vv * c.block[4]) >> 16);
    b = yy + ((uu * c.block[2]) >> 16);
  } else {
    auto luma = [&](int step) { return (c.table[5] + step * c.table[4]) >> 16; };
    const int base = y + c.table[6];
    r = luma(base - (c.table[0] >> 9) + ((v * c.table[0]) >> 16));
    g = luma(base - (c.table[2] >> 9) + ((u * c.table[2]) >> 16) - (c.table[3] >> 9) + ((v * c.table[3]) >> 16));
    b = luma(base - (c.table[1] >> 9) + ((u * c.table[1]) >> 16));
  }
  rgb[0] = static_cast<uint8_t>(Clip8(r));
  rgb[1] = static_cast<uint8_t>(Clip8(g));
  rgb[2] = static_cast<uint8_t>(Clip8(b));
}
