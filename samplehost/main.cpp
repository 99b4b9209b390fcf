// qor_samplehost: drives the libraries through their exports.
//   qor_samplehost demo [--workdir DIR]   generate a clip and run every library on it
//   qor_samplehost <command> [args...]    one library's command (see "help")
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "platform/file.h"
#include "platform/module_path.h"

namespace {

using samplehost::kExitFailed;
using samplehost::kExitOk;
using samplehost::kExitUsage;

int RunDemo(const std::vector<std::string>& args);

const samplehost::Command kDemo = {
    "demo", "[--workdir DIR]",
    "generate a 5 s clip (DIR/sample.mp4; DIR is demo/ of the build folder by default) and run every library\n"
    "on it through its exports; "
    "fails when any step fails",
    0, RunDemo, nullptr};
const bool kDemoRegistered = samplehost::RegisterCommand(kDemo);

void PrintCommandHelp(FILE* out, const samplehost::Command& c) {
  std::fprintf(out, "usage: qor_samplehost %s %s\n", c.name, c.usage);
  std::string summary = c.summary;
  size_t start = 0;
  while (start <= summary.size()) {
    size_t end = summary.find('\n', start);
    if (end == std::string::npos) end = summary.size();
    std::fprintf(out, "  %s\n", summary.substr(start, end - start).c_str());
    start = end + 1;
  }
}

void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: qor_samplehost COMMAND [ARGUMENTS]    (qor_samplehost COMMAND --help for one command)\n");
  for (const auto& c : samplehost::Commands()) std::fprintf(out, "       qor_samplehost %s %s\n", c.name, c.usage);
  std::fprintf(out, "%s", samplehost::ExitCodeHelp());
}

int RunDemo(const std::vector<std::string>& args) {
  samplehost::Arguments parsed;
  if (!samplehost::ParseArguments("demo", args, {{"--workdir", "DIR"}}, &parsed)) return kExitUsage;
  if (!parsed.positional.empty()) return samplehost::UsageError("demo", "unexpected argument " + parsed.positional[0]);
  samplehost::DemoContext context;
  context.workDir = parsed.Has("--workdir") ? parsed.options["--workdir"] : qor_platform::ExecutableDir() + "/../demo";
  if (!qor_platform::MakeFolder(context.workDir, qor_platform::PathText::kCodePage) &&
      !qor_platform::PathExists(context.workDir, qor_platform::PathText::kCodePage)) {
    samplehost::Report("demo", "cannot make " + context.workDir);
    return kExitFailed;
  }
  context.clipPath = context.workDir + "/sample.mp4";
  std::printf("== generating a 5 s 1280x640 H.264 + AAC clip: %s\n", context.clipPath.c_str());
  int rc = samplehost::RunProgram({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "testsrc2=size=1280x640:rate=30:duration=5", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", context.clipPath});
  if (rc != 0) {
    samplehost::Report("demo", "ffmpeg could not make the clip (exit " + std::to_string(rc) + ")");
    return kExitFailed;
  }
  int failures = 0;
  for (const auto& c : samplehost::Commands()) {
    if (!c.demo) continue;
    std::printf("== %s\n", c.name);
    std::fflush(stdout);
    int r = c.demo(context);
    std::fflush(stdout);
    if (r != 0) {
      std::printf("== %s FAILED (%d)\n", c.name, r);
      ++failures;
    }
  }
  std::printf("== demo finished: %d step(s) failed\n", failures);
  return failures == 0 ? kExitOk : kExitFailed;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (name == "help" || name == "-h" || name == "--help") {
    if (args.empty()) {
      PrintHelp(stdout);
      return kExitOk;
    }
    for (const auto& c : samplehost::Commands()) {
      if (args[0] == c.name) {
        PrintCommandHelp(stdout, c);
        return kExitOk;
      }
    }
    samplehost::Report("help", "unknown command " + args[0]);
    return kExitUsage;
  }
  for (const auto& c : samplehost::Commands()) {
    if (name != c.name) continue;
    if (AsksForHelp(args)) {
      PrintCommandHelp(stdout, c);
      std::printf("%s", samplehost::ExitCodeHelp());
      return kExitOk;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "qor_samplehost: unknown command %s\n", name.c_str());
  PrintHelp(stderr);
  return kExitUsage;
}
