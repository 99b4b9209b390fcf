// Any bytes through the player core's H.264 SPS parser: no read outside the
// input, the input left as it was, and a parsed size that is a whole number
// of macroblocks, with a cropped size inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reader/h264_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<uint8_t> before(data, data + size);
  uint32_t width = 0, height = 0, fps = 0;
  int r = ParseH264Sps(data, static_cast<uint32_t>(size), &width, &height, &fps);
  if (r != 0 && r != 1) std::abort();
  if (r == 1 && (width % 16 != 0 || height % 16 != 0 || width == 0 || height == 0)) std::abort();
  uint32_t croppedWidth = 0, croppedHeight = 0;
  int cropped = GetH264SpsCroppedSize(data, static_cast<uint32_t>(size), &croppedWidth, &croppedHeight);
  if (cropped != r) std::abort();
  if (r == 1 && (croppedWidth == 0 || croppedHeight == 0 || croppedWidth > width || croppedHeight > height)) std::abort();
  if (size > 0 && std::memcmp(before.data(), data, size) != 0) std::abort();
  uint32_t pos = 0;
  for (int i = 0; i < 8; ++i) ReadSignedExpGolomb(data, static_cast<uint32_t>(size), &pos);
  return 0;
}
