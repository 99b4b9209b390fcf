// qor_samplehost: drives the libraries through their exports.
//   qor_samplehost demo [--workdir DIR]   generate a clip and run every library on it
//   qor_samplehost <command> [args...]    one library's command (see "help")
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "platform/module_path.h"

namespace {

void PrintHelp() {
  std::printf("usage: qor_samplehost demo [--workdir DIR]\n");
  auto commands = samplehost::Commands();
  std::sort(commands.begin(), commands.end(),
            [](const samplehost::Command& a, const samplehost::Command& b) { return a.order < b.order; });
  for (const auto& c : commands) std::printf("       qor_samplehost %s %s\n", c.name, c.usage);
}

int RunDemo(const std::vector<std::string>& args) {
  samplehost::DemoContext context;
  context.workDir = qor_platform::ExecutableDir() + "/../demo";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--workdir") context.workDir = args[i + 1];
  }
  ::mkdir(context.workDir.c_str(), 0755);
  context.clipPath = context.workDir + "/sample.mp4";
  std::printf("== generating a 5 s 1280x640 H.264 + AAC clip: %s\n", context.clipPath.c_str());
  int rc = samplehost::RunProgram({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "testsrc2=size=1280x640:rate=30:duration=5", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", context.clipPath});
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
    return 1;
  }
  auto commands = samplehost::Commands();
  std::sort(commands.begin(), commands.end(),
            [](const samplehost::Command& a, const samplehost::Command& b) { return a.order < b.order; });
  int failures = 0;
  for (const auto& c : commands) {
    if (!c.demo) continue;
    std::printf("== %s\n", c.name);
    std::fflush(stdout);
    int r = c.demo(context);
    std::fflush(stdout);
    if (r != 0) {
      std::printf("== %s failed (%d)\n", c.name, r);
      ++failures;
    }
  }
  std::printf("== demo finished: %d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help")) {
    PrintHelp();
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (!std::strcmp(argv[1], "demo")) return RunDemo(args);
  for (const auto& c : samplehost::Commands()) {
    if (!std::strcmp(argv[1], c.name)) return c.run(args);
  }
  std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  PrintHelp();
  return 2;
}
