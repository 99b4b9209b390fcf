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

// Declared ahead because kDemo, below, points to it before its definition.
int RunDemo(const std::vector<std::string>& args);

// The demo's clip is a panorama: six cube faces, each its own colour with a
// grid and its name (the front one with the time of play), turned into an
// equirectangular picture by FFmpeg's v360 filter; the filter graph ends in
// the label "pano".
std::string PanoramaGraph(int seconds) {
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  // v360's 3x2 cube map takes the faces right, left, up, down, front, back.
  const struct {
    const char* name;
    const char* colour;
  } faces[] = {{"RIGHT", "0xb03a2e"}, {"LEFT", "0x2e8b57"}, {"UP", "0x2e5cb0"},
               {"DOWN", "0x9a8a2e"}, {"FRONT", "0x7d3fa0"}, {"BACK", "0x2e9a9a"}};
  std::string graph;
  // Each face is a 640x640 colour source at 30 frames a second for the given seconds, with a grid
  // and its name centred, labelled [f0] to [f5]; face 4, FRONT, also gets the play time. The colon
  // in the pts expansion is escaped so the filter parser does not split the option there.
  for (int i = 0; i < 6; ++i) {
    graph += "color=c=" + std::string(faces[i].colour) + ":size=640x640:rate=30:duration=" + std::to_string(seconds) +
             ",drawgrid=w=80:h=80:t=2:c=white@0.5,drawtext=fontfile=" + font + ":text=" + faces[i].name +
             ":fontsize=120:fontcolor=white:x=(w-tw)/2:y=(h-th)/2";
    if (i == 4) {
      graph += std::string(",drawtext=fontfile=") + font +
               ":text='%{pts\\:hms}':fontsize=48:fontcolor=white:x=(w-tw)/2:y=h*2/3";
    }
    graph += "[f" + std::to_string(i) + "];";
  }
  // [f0] to [f2] form the top row and [f3] to [f5] the bottom, giving a 1920x1280 3x2 cube map,
  // which v360 turns into a 1280x640 equirectangular picture.
  return graph + "[f0][f1][f2]hstack=3[top];[f3][f4][f5]hstack=3[bottom];[top][bottom]vstack,"
                 "v360=input=c3x2:output=e:w=1280:h=640[pano]";
}

// Its demo entry is null, so RunDemo's loop over the commands skips the demo itself.
const samplehost::Command kDemo = {
    "demo", "[--workdir DIR]",
    "generate a 5 s clip (DIR/sample.mp4; DIR is demo/ of the build folder by default) and run every library\n"
    "on it through its exports; "
    "fails when any step fails",
    0, RunDemo, nullptr};
const bool kDemoRegistered = samplehost::RegisterCommand(kDemo);

// Prints the summary one line at a time, each indented. The loop runs while start <= size, so
// "a\nb" prints "a" and "b", while "a\n" prints "a" and then an empty line.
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
  // By default the folder is demo beside the executable's own folder.
  context.workDir = parsed.Has("--workdir") ? parsed.options["--workdir"] : qor_platform::ExecutableDir() + "/../demo";
  // A failed MakeFolder is accepted when the folder already exists.
  if (!qor_platform::MakeFolder(context.workDir, qor_platform::PathText::kCodePage) &&
      !qor_platform::PathExists(context.workDir, qor_platform::PathText::kCodePage)) {
    samplehost::Report("demo", "cannot make " + context.workDir);
    return kExitFailed;
  }
  // The paths the demo prints name the folder without "..".
  const std::string resolved = qor_platform::ResolvedPath(context.workDir, qor_platform::PathText::kCodePage);
  // When the path cannot be resolved, the unresolved one is kept.
  if (!resolved.empty()) context.workDir = resolved;
  context.clipPath = context.workDir + "/sample.mp4";
  std::printf("== generating a 5 s 1280x640 equirectangular H.264 + AAC clip: %s\n", context.clipPath.c_str());
  // The lavfi sine source is input 0 and gives the audio; the video comes entirely from the filter
  // graph. -shortest ends the file at the shorter stream, and -nostdin keeps ffmpeg off the
  // terminal.
  int rc = samplehost::RunProgram({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-filter_complex",
                                   PanoramaGraph(5), "-map", "[pano]", "-map", "0:a", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest", context.clipPath});
  if (rc != 0) {
    samplehost::Report("demo", "ffmpeg could not make the clip (exit " + std::to_string(rc) + ")");
    return kExitFailed;
  }
  int failures = 0;
  // Runs each registered command's demo in registry order; a failure is counted and the remaining
  // steps still run. Flushing around each step keeps the "==" headers in order with the step's own
  // output.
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

// A "--" ends the search, so "view -- --help" hands "--help" to the command instead of printing
// help.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

}  // namespace

// With no command, help goes to stderr with the usage code. "help NAME" prints one command's help;
// an unknown name is a usage error.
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
    // Per-command help also lists the exit codes, which "help NAME" does not.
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
