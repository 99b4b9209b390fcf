// Sample host part for the logger: initialise, set the level and log, as the
// host's start-up code does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "platform/module_path.h"

namespace {

using InitFn = int (*)(const char*, int, int);
using SetLevelFn = int (*)(int);
using LogFn = int (*)(int, const char*, ...);

struct Logger {
  InitFn init = nullptr;
  SetLevelFn setLevel = nullptr;
  LogFn log = nullptr;
  bool Load() {
    void* lib = samplehost::OpenLibrary("tamrel_logger");
    init = samplehost::ExportAs<InitFn>(lib, "tamrel_logger_init");
    setLevel = samplehost::ExportAs<SetLevelFn>(lib, "tamrel_logger_set_level");
    log = samplehost::ExportAs<LogFn>(lib, "tamrel_logger_log");
    return init && setLevel && log;
  }
};

std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

int RunLogger(const std::vector<std::string>& args) {
  Logger logger;
  if (!logger.Load()) return 1;
  std::string name = "samplehost.log";
  int level = 32, maxBytes = 41943040, maxFiles = 50, messageLevel = 32;
  std::string message;
  for (size_t i = 0; i < args.size(); ++i) {
    bool more = i + 1 < args.size();
    if (args[i] == "--name" && more) name = args[++i];
    else if (args[i] == "--level" && more) level = std::atoi(args[++i].c_str());
    else if (args[i] == "--at" && more) messageLevel = std::atoi(args[++i].c_str());
    else if (args[i] == "--max-bytes" && more) maxBytes = std::atoi(args[++i].c_str());
    else if (args[i] == "--max-files" && more) maxFiles = std::atoi(args[++i].c_str());
    else message += (message.empty() ? "" : " ") + args[i];
  }
  logger.init(name.c_str(), maxBytes, maxFiles);
  logger.setLevel(level);
  logger.log(messageLevel, "[%s,%d]%s", "samplehost::RunLogger", __LINE__, message.c_str());
  std::string path = qor_platform::ExecutableDir() + "/tamrel_log/" + name;
  std::printf("log file: %s\nlast line: %s\n", path.c_str(), LastLine(path).c_str());
  return 0;
}

int DemoLogger(const samplehost::DemoContext& context) {
  Logger logger;
  if (!logger.Load()) return 1;
  logger.init("samplehost.log", 41943040, 50);
  logger.setLevel(32);
  logger.log(16, "[%s,%d]debug lines are filtered at the default level", "samplehost::DemoLogger", __LINE__);
  logger.log(32, "[%s,%d]demo started on %s", "samplehost::DemoLogger", __LINE__, context.clipPath.c_str());
  std::string path = qor_platform::ExecutableDir() + "/tamrel_log/samplehost.log";
  std::printf("log file: %s\nlast line: %s\n", path.c_str(), LastLine(path).c_str());
  return LastLine(path).find("demo started") == std::string::npos ? 1 : 0;
}

const bool kRegistered = samplehost::RegisterCommand(
    {"logger", "[--name F] [--level N] [--at N] [--max-bytes B] [--max-files N] message...", 10, RunLogger,
     DemoLogger});

}  // namespace
