// The md5 of a buffer as 32 lower-case hex digits, as ffmpeg's framemd5 and
// md5 muxers print it; and ffmpeg's framemd5 of a file's pictures.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/process.h"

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

// The md5 of every frame ffmpeg decodes from `path`, in output order, as
// its framemd5 muxer lists them (of the frame's planes packed, in
// `pixelFormat`; empty for the stream's own). Fails the calling test when
// ffmpeg fails.
inline std::vector<std::string> FfmpegFrameMd5s(const std::string& path, const std::string& pixelFormat = "") {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v"};
  if (!pixelFormat.empty()) argv.insert(argv.end(), {"-pix_fmt", pixelFormat});
  argv.insert(argv.end(), {"-fps_mode", "passthrough", "-f", "framemd5", "-"});
  qortest::RunOptions options;
  options.timeoutMs = 600000;  // large pictures decode slowly on a loaded machine
  qortest::RunResult run = qortest::Run(argv, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> md5s;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string md5 = line.substr(line.rfind(',') + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

}  // namespace qortest_md5
