// What SDL's disk driver wrote, read back for comparison with what was
// played into it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "qortest/env.h"
#include "qortest/process.h"

namespace qorworkers {

// Sends SDL's sound of this process to the disk driver, into `path`.
inline std::string SoundToDisk(const std::string& path) {
  qor_platform::SetEnvironment("SDL_AUDIODRIVER", "disk");
  qor_platform::SetEnvironment("SDL_DISKAUDIOFILE", path);
  return path;
}

// The capture from `from` on without the silence the device wrote where it
// ran dry: runs of zero bytes of at least `minRun` (a callback period). A
// device runs dry when a loaded machine keeps the thread that feeds it from
// running for longer than its ring lasts; every sample is still played, in
// order, around the silence. The sound compared must hold no such run. Only
// whole 4-byte steps of the capture (a 16-bit stereo frame, two mono ones)
// are taken out: the zero bytes of a quiet sample on either side of the
// silence stay, so the samples after it keep their place in their frames.
inline std::string WithoutUnderruns(const std::string& capture, size_t from, size_t minRun = 2048) {
  constexpr size_t kStep = 4;
  std::string out;
  size_t i = from;
  while (i < capture.size()) {
    size_t run = 0;
    while (i + run < capture.size() && capture[i + run] == 0) ++run;
    if (run >= minRun) {
      const size_t end = i + run;
      const size_t cutFrom = (i + kStep - 1) / kStep * kStep;
      const size_t cutTo = end / kStep * kStep;
      out.append(cutFrom - i, '\0');
      out.append(end - cutTo, '\0');
      i = end;
      continue;
    }
    out.append(capture, i, run == 0 ? 1 : run);
    i += run == 0 ? 1 : run;
  }
  return out;
}

// Whether the capture file holds the clip's sound: 4096 bytes from the start
// of ffmpeg's decode of its first `seconds` (48 kHz stereo, 16-bit), after
// the clip's leading silence, found in the capture without its underruns.
inline ::testing::AssertionResult HoldsTheClipsSound(const std::string& captureFile, const std::string& clip,
                                                     const std::string& seconds) {
  auto ref = qortest::Run({"ffmpeg", "-v", "error", "-i", clip, "-map", "0:a", "-t", seconds, "-f", "s16le", "-ac", "2",
                           "-ar", "48000", "-"});
  if (ref.exitCode != 0) return ::testing::AssertionFailure() << "ffmpeg could not decode the clip: " << ref.err;
  size_t refStart = 0;
  while (refStart < ref.out.size() && ref.out[refStart] == 0) ++refStart;
  refStart &= ~static_cast<size_t>(3);
  if (ref.out.size() < refStart + 4096) return ::testing::AssertionFailure() << "the clip's sound is too short";
  const std::string played = WithoutUnderruns(qortest::ReadFile(captureFile), 0);
  if (played.find(ref.out.substr(refStart, 4096)) == std::string::npos)
    return ::testing::AssertionFailure() << "the sound did not reach the device";
  return ::testing::AssertionSuccess();
}

}  // namespace qorworkers
