// Any bytes through the plug-in's H.264 SPS parser: no read outside the
// input, the input left as it was, the record untouched on refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parse/h264_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<uint8_t> before(data, data + size);
  tidewire::H264SpsInfo info;
  info.width = 7;
  int r = tidewire::ParseH264Sps(data, static_cast<int>(size), &info);
  if (r != 0 && r != 1) std::abort();
  if (r == 0 && info.width != 7) std::abort();
  if (r == 1 && (size == 0 || (data[0] & 0x1F) != 7)) std::abort();
  if (size > 0 && std::memcmp(before.data(), data, size) != 0) std::abort();
  return 0;
}
