// Sample host part for the logger: initialise, set the level and log, as the
// host's start-up code does.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "platform/file.h"
#include "platform/module_path.h"

namespace {

using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;

using InitFn = int (*)(const char*, int, int);
using SetLevelFn = int (*)(int);
using LogFn = int (*)(int, const char*, ...);

// The three logger exports; Load must return true before any of them is called.
struct Logger {
  InitFn init = nullptr;
  SetLevelFn setLevel = nullptr;
  LogFn log = nullptr;
  // True only when all three exports were found.
  bool Load() {
    void* lib = samplehost::OpenLibrary("tamrel_logger");
    init = samplehost::ExportAs<InitFn>(lib, "tamrel_logger_init");
    setLevel = samplehost::ExportAs<SetLevelFn>(lib, "tamrel_logger_set_level");
    log = samplehost::ExportAs<LogFn>(lib, "tamrel_logger_log");
    return init && setLevel && log;
  }
};

// Keeps the last line read and returns an empty string for an empty or unreadable file, which then
// fails the content checks.
std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// Initialises the logger with the file name and rotation limits, sets the threshold, logs one
// tagged line and reads the file back to check that the line arrived.
int RunLogger(const std::vector<std::string>& args) {
  samplehost::Arguments parsed;
  if (!samplehost::ParseArguments("logger", args,
                                  {{"--name", "FILE"},
                                   {"--level", "N"},
                                   {"--at", "N"},
                                   {"--max-bytes", "B"},
                                   {"--max-files", "N"}},
                                  &parsed)) {
    return kExitUsage;
  }
  // An empty name or one with a slash is a usage error, since the file always goes into
  // tamrel_log/.
  std::string name = parsed.Has("--name") ? parsed.options["--name"] : "samplehost.log";
  if (name.empty() || name.find('/') != std::string::npos) {
    return samplehost::UsageError("logger", "--name takes a file name without folders");
  }
  // Defaults: both levels 32 (INFO), 41943040 bytes (40 × 1024 × 1024) per file and 50 files.
  long long level = 32, messageLevel = 32, maxBytes = 41943040, maxFiles = 50;
  struct Number {
    const char* option;
    long long* value;
  };
  for (const Number& n : {Number{"--level", &level}, Number{"--at", &messageLevel}, Number{"--max-bytes", &maxBytes},
                          Number{"--max-files", &maxFiles}}) {
    // Values are bounded to the int range because each one is cast to int for the exports.
    if (parsed.Has(n.option) && !samplehost::ParseInteger(parsed.options[n.option], -2147483647 - 1, 2147483647,
                                                          n.value)) {
      return samplehost::UsageError("logger", std::string(n.option) + " takes a whole number, not \"" +
                                                  parsed.options[n.option] + "\"");
    }
  }
  std::string message;
  // Joins the positional words with single spaces: "disk" "full" gives "disk full".
  for (const std::string& word : parsed.positional) message += (message.empty() ? "" : " ") + word;

  Logger logger;
  if (!logger.Load()) return kExitNoLibrary;
  logger.init(name.c_str(), static_cast<int>(maxBytes), static_cast<int>(maxFiles));
  logger.setLevel(static_cast<int>(level));
  logger.log(static_cast<int>(messageLevel), "[%s,%d]%s", "samplehost::RunLogger", __LINE__, message.c_str());
  const std::string path = qor_platform::ExecutableDir() + "/tamrel_log/" + name;
  const std::string last = LastLine(path);
  std::printf("log file: %s\nlast line: %s\n", path.c_str(), last.c_str());
  // A filtered message is not looked for: --at 16 with the default level 32 prints the note and
  // exits with kExitOk.
  if (messageLevel < level) {
    std::printf("level %lld is below the threshold %lld: the line is filtered\n", messageLevel, level);
    return kExitOk;
  }
  // The logger never reports a lost line itself: the host looks (in the
  // newest rotated file when this line made the file reach its limit).
  const std::string rotated =
      qor_platform::ExecutableDir() + "/tamrel_log/" + name.substr(0, name.rfind('.')) + "_0.log";
  // If path no longer exists, the line is looked for in the rotated file, whose name is the text
  // before the last dot plus _0.log: samplehost.log gives samplehost_0.log.
  const std::string written =
      qor_platform::PathExists(path, qor_platform::PathText::kCodePage) ? last : LastLine(rotated);
  // Both the tag from the log call and the first 1000 characters of the message must appear; an
  // empty message matches any tagged line.
  if (written.find("[samplehost::RunLogger,") == std::string::npos ||
      written.find(message.substr(0, 1000)) == std::string::npos) {
    samplehost::Report("logger", "the line did not reach " + path + " (is the folder writable?)");
    return kExitFailed;
  }
  return kExitOk;
}

// Calls no init: it sets the threshold to 32, logs a level-16 line that is filtered and a level-32
// line, and expects the level-32 line as the last line of LibraryLogFile's file.
int DemoLogger(const samplehost::DemoContext& context) {
  Logger logger;
  if (!logger.Load()) return kExitNoLibrary;
  const std::string& path = samplehost::LibraryLogFile();
  logger.setLevel(32);
  logger.log(16, "[%s,%d]debug lines are filtered at the default level", "samplehost::DemoLogger", __LINE__);
  logger.log(32, "[%s,%d]demo started on %s", "samplehost::DemoLogger", __LINE__, context.clipPath.c_str());
  const std::string last = LastLine(path);
  std::printf("log file: %s\nlast line: %s\n", path.c_str(), last.c_str());
  if (last.find("demo started") == std::string::npos) {
    samplehost::Report("logger", "the line did not reach " + path);
    return kExitFailed;
  }
  return kExitOk;
}

// Registers the command at static initialisation with its run and demo functions.
const bool kRegistered = samplehost::RegisterCommand(
    {"logger", "[--name FILE] [--level N] [--at N] [--max-bytes B] [--max-files N] [--] message...",
     "initialise the logger (FILE in tamrel_log/ beside this program, default samplehost.log), set the\n"
     "threshold (default 32 INFO) and log one line at level N (default 32); prints the file and its last line.\n"
     "Levels: 0 TRACE, 16 DEBUG, 32 INFO, 48 WARNING, 64 ERROR, 80 FATAL.",
     10, RunLogger, DemoLogger});

}  // namespace
