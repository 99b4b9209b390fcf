// What the H.264 and HEVC SPS reader tests both need: the first SPS of a
// file as FFmpeg's trace_headers filter prints it, to compare the parsers
// against, and a bit writer for hand-built SPS units.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/process.h"

namespace qortest_sps {

// Field name -> value of the first SPS; a name met twice (the VUI repeats a
// few) keeps its first value.
inline std::map<std::string, long long> TraceSps(const std::string& path) {
  qortest::RunResult run = qortest::Run(
      {"ffmpeg", "-hide_banner", "-i", path, "-frames:v", "1", "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  std::map<std::string, long long> values;
  std::istringstream lines(run.err);
  std::string line;
  bool inSps = false;
  while (std::getline(lines, line)) {
    if (line.find("Sequence Parameter Set") != std::string::npos) inSps = true;
    if (line.find("Picture Parameter Set") != std::string::npos) break;
    if (!inSps) continue;
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string bitPos, name;
    fields >> bitPos >> name;
    if (!values.count(name)) values[name] = std::atoll(line.c_str() + eq + 3);
  }
  return values;
}

// MSB-first writer for hand-built SPS units, with the Exp-Golomb codes.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bit = 0;
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit == 0) bytes.push_back(0);
      if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
  void UE(uint32_t value) {
    uint64_t v = static_cast<uint64_t>(value) + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    Put(0, length);
    Put(static_cast<uint32_t>(v), length + 1);
  }
  void SE(int32_t value) { UE(value > 0 ? 2 * value - 1 : -2 * value); }
};

// The NAL unit of an RBSP: a 03 after every 00 00 that precedes a byte of 0 to 3.
inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace qortest_sps
