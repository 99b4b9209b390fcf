// Any bytes through the HEVC SPS search and parser: no read outside the
// input, and a parsed size is what the size getter reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/hevc_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int length = 0;
  const uint8_t* sps = FindHEVC_Sps(data, static_cast<int>(size), &length);
  if (sps && length > 0 && (sps < data || sps + length > data + size)) std::abort();
  HEVC_SpsInfo info;
  // The input as an SPS unit, and the unit the search found.
  bool ok = ParseHEVC_Sps(data, static_cast<int>(size), &info);
  int w = -1, h = -1;
  if (ok != GetHEVC_SpsSize(data, static_cast<int>(size), &w, &h)) std::abort();
  if (ok && (w != static_cast<int>(info.width) || h != static_cast<int>(info.height))) std::abort();
  if (sps && length > 0) ParseHEVC_Sps(sps, length, &info);
  return 0;
}
