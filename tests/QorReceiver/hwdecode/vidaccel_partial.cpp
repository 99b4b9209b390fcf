// A `vidaccel` that lacks QorNVDecoder_Destroy: the player must count it as
// not available.
#include <cstdint>

#define VIDACCEL_API extern "C" __attribute__((visibility("default")))

VIDACCEL_API int QorNVDecoder_Create(void**, int, int, int, int, int) { return -1; }
VIDACCEL_API int QorNVDecoder_Decode(void*, const uint8_t*, int, int64_t, uint8_t*, int64_t*, int*) { return -1; }
