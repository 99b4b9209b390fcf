// A picture of the conformance suite as a decoder that hands its pictures
// by reference lays it out: each plane apart, in rows wider than the
// picture, with the stream's colour matrix and range. For the tests that
// draw through the renderers directly (they link the player core).
#pragma once
#include <cstdint>
#include <vector>

#include "core/qor_records.h"
#include "pictures.h"

namespace texture_test {

struct StridedPicture {
  std::vector<uint8_t> luma, u, v;  // the planes the picture points into
  QorPicture picture;
};
// The stream colours the renderers follow, each with the name of its
// reference conversion (texture_test::Reference).
struct StreamColour {
  const char* name;
  int matrix;
  bool fullRange;
};
constexpr StreamColour kStreamColours[] = {{"bt601_tv", QOR_COLOR_BT601, false},
                                           {"bt709_tv", QOR_COLOR_BT709, false},
                                           {"bt601_pc", QOR_COLOR_BT601, true},
                                           {"bt709_pc", QOR_COLOR_BT709, true}};

// The planar picture `packed` (FramePlanes of `c`) copied into rows
// `extra` bytes wider than each plane's.
StridedPicture AtOwnStrides(const PictureCase& c, const std::vector<uint8_t>& packed, int extra, int colorMatrix,
                            bool fullRange);

}  // namespace texture_test
