/*
 * Copies a packed planar picture into three owned planes whose rows are padded by extra zero
 * bytes, and returns a picture pointing into them with the chosen colour matrix and range.
 */
#include "strided_picture.h"

#include <cstring>

namespace texture_test {

StridedPicture AtOwnStrides(const PictureCase& c, const std::vector<uint8_t>& packed, int extra, int colorMatrix,
                            bool fullRange) {
  StridedPicture s;
  // Chroma planes are half the width and height; a width of 322 with extra 64 gives strides of 386
  // and 225.
  const int lumaStride = c.width + extra, chromaStride = c.width / 2 + extra;
  s.luma.assign(static_cast<size_t>(lumaStride) * c.height, 0);
  s.u.assign(static_cast<size_t>(chromaStride) * (c.height / 2), 0);
  s.v.assign(s.u.size(), 0);
  const QorPicture from = PackedPicture(packed.data(), c.frameFormat, c.width, c.height);
  for (int y = 0; y < c.height; ++y) std::memcpy(&s.luma[y * lumaStride], from.planes[0] + y * c.width, c.width);
  for (int y = 0; y < c.height / 2; ++y) {
    std::memcpy(&s.u[y * chromaStride], from.planes[1] + y * (c.width / 2), c.width / 2);
    std::memcpy(&s.v[y * chromaStride], from.planes[2] + y * (c.width / 2), c.width / 2);
  }
  // Format and size come from the packed picture, but the plane pointers then point into s's
  // vectors, so the picture is valid only while those vectors live.
  s.picture = from;
  s.picture.planes[0] = s.luma.data();
  s.picture.planes[1] = s.u.data();
  s.picture.planes[2] = s.v.data();
  s.picture.strides[0] = lumaStride;
  s.picture.strides[1] = s.picture.strides[2] = chromaStride;
  s.picture.colorMatrix = colorMatrix;
  s.picture.fullRange = fullRange;
  return s;
}

}  // namespace texture_test
