// Video clips of the decoder tests: testsrc2 through x264 or x265 into
// MPEG-TS, whose packets are Annex B with the parameter sets in band.
#pragma once
#include <string>
#include <vector>

#include "qortest/fixtures.h"

namespace twtest {

inline std::string VideoClip(const std::string& name, const std::string& size, int frames, bool hevc = false,
                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                   "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"};
  if (hevc) {
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=0"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return qortest::MediaFixture(name, args);
}

}  // namespace twtest
