// Shared helpers of the Atomscope tests: running the analyzer on a file with
// its standard output captured, and reading the oracles' answers.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace astest {

struct Analysis {
  int rc = 99;
  std::string printed;  // what the library wrote to standard output
  uint32_t width = 0, height = 0, duration = 0, creationTime = 0, modificationTime = 0, frameCount = 0;
  uint64_t fileSize = 0;
  double fps = 0;
  std::string videoCode;
  std::optional<std::string> maker, model, firmware;
};

// Runs QorAtomscope_Create on path and, on success, every getter; releases.
Analysis Analyze(const std::string& path);

// exiftool -n -G1 -a for the named tags: group -> tag -> first value.
using TagGroups = std::map<std::string, std::map<std::string, std::string>>;
TagGroups ExifTool(const std::string& path);
// ffprobe's answer for the first video stream: entry -> value.
std::map<std::string, std::string> FfprobeVideo(const std::string& path);
// "YYYY:MM:DD HH:MM:SS" (UTC) as seconds since 1904-01-01; 0 for the zero date.
uint64_t SecondsSince1904(const std::string& exifDate);

}  // namespace astest
