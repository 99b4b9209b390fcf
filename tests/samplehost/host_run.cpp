/*
 * Runs qor_samplehost from qortest::BinDir() with the caller's arguments, SDL_AUDIODRIVER=dummy
 * appended to the environment and a fixed timeout. On Windows, every '\r' is removed from both
 * captured streams.
 */
#include "host_run.h"

#include <algorithm>

#include "qortest/env.h"

namespace samplehosttest {

std::string HostProgram() {
#ifdef _WIN32
  return qortest::BinDir() + "\\qor_samplehost.exe";
#else
  return qortest::BinDir() + "/qor_samplehost";
#endif
}

qortest::RunResult Host(const std::vector<std::string>& args, qortest::RunOptions options) {
  std::vector<std::string> argv{HostProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  // This replaces any timeout the caller set in options.
  options.timeoutMs = 240000;
  qortest::RunResult r = qortest::Run(argv, options);
#ifdef _WIN32
  // A Windows program's standard streams are in text mode: "\r\n" line ends.
  for (std::string* text : {&r.out, &r.err}) text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
#endif
  return r;
}

}  // namespace samplehosttest
