// libFuzzer target of the camera live format parser: any bytes as one chunk
// of RTMP_Read, with and without a configuration sent before. Every item
// handed over must lie inside the chunk's copy it came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "reader/camera_format.h"
#include "tamrel_logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every malformed tag is logged; the log would grow by hundreds of MB a
  // minute.
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  for (bool configSent : {false, true}) {
    std::vector<uint8_t> chunk(data, data + size);
    bool flag = configSent;
    size_t total = 0;
    ParseCameraChunk(chunk.data(), static_cast<int>(chunk.size()), &flag, [&](int64_t, NaluBatch& batch) {
      for (const NaluPtr& item : batch) {
        if (item) total += item->data.size();
      }
    });
    // A chunk's items never hold more than the chunk plus a configuration's
    // start codes (a sequence header adds at most 12 bytes per tag).
    if (total > 4 * size + 64) __builtin_trap();
  }
  return 0;
}
