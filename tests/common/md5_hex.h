// The md5 of a buffer as 32 lower-case hex digits, as ffmpeg's framemd5 and
// md5 muxers print it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/md5.h>
}

namespace qortest_md5 {

inline std::string Md5Hex(const uint8_t* data, size_t size) {
  uint8_t digest[16];
  av_md5_sum(digest, data, size);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

}  // namespace qortest_md5
