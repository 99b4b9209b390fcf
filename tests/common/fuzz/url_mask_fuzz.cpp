// Masking must take any text (host URLs, FFmpeg messages) without reading
// out of bounds, and masking a masked text changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = qor_common::MaskUrls(text);
  std::string twice = qor_common::MaskUrls(once);
  if (once != twice) std::abort();
  return 0;
}
