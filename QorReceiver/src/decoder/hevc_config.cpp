#include "decoder/hevc_config.h"

#include <cstring>

#include "common/ffmpeg_diagnostics.h"
#include "tamrel_logger.h"

bool FixHEVC_VpsSpsPPs(const uint8_t* hvcc, int size, uint8_t* out, int capacity, int* outLength) {
  if (!hvcc || !out || size < 1 || hvcc[0] != 1) return false;
  // The first three arrays after the 23-byte head, taken by position as VPS,
  // SPS and PPS: type byte, 16-bit unit count, units of 16-bit length + bytes.
  const uint8_t* units[3] = {nullptr, nullptr, nullptr};
  int lengths[3] = {0, 0, 0};
  int pos = 23;
  for (int k = 0; k < 3; ++k) {
    if (pos + 3 > size) return false;
    int count = (hvcc[pos + 1] << 8) | hvcc[pos + 2];
    pos += 3;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > size) return false;
      int length = (hvcc[pos] << 8) | hvcc[pos + 1];
      pos += 2;
      if (length > size - pos) return false;
      units[k] = hvcc + pos;
      lengths[k] = length;
      pos += length;
    }
  }
  int total = 12 + lengths[0] + lengths[1] + lengths[2];
  if (total > capacity) return false;
  int w = 0;
  for (int k = 0; k < 3; ++k) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(out + w, kStart, 4);
    w += 4;
    if (lengths[k] > 0) std::memcpy(out + w, units[k], static_cast<size_t>(lengths[k]));
    w += lengths[k];
  }
  if (outLength) *outLength = w;
  TAMREL_LOG(TAMREL_LOG_INFO, "FixHEVC_VpsSpsPPs", "vpsspspps :");
  printData(out, w, kPrintDataNoLimit);
  return true;
}
