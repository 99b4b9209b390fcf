// Generated media and oracle helpers of the input tests: clips made by the
// ffmpeg command line (cached in the build tree), ffprobe's view of them,
// and the reader's and decoder's output gathered for comparison.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/qor_records.h"

namespace qorinput {

// A clip of `seconds` seconds: testsrc2 video through `videoArgs` (codec
// options) and, when audioArgs is not empty, a sine through `audioArgs`.
std::string Clip(const std::string& name, const std::string& size, int rate, double seconds,
                 const std::vector<std::string>& videoArgs, const std::vector<std::string>& audioArgs,
                 const std::vector<std::string>& extra = {});

// ffprobe -of json with `args` on `path`; null on failure.
Json::Value Probe(const std::string& path, const std::vector<std::string>& args);

struct ReadPacket {
  int streamIndex;
  bool key;
  int64_t pts;
  std::vector<uint8_t> bytes;
};

// Every packet the FFmpeg reader delivers until the end of the input; `code`
// gets the last Read result.
std::vector<ReadPacket> ReadAll(const std::string& url, std::vector<QorStreamInfo>* streams, int* openCode,
                                int* lastCode = nullptr);

std::string Md5Hex(const uint8_t* data, size_t size);

}  // namespace qorinput
