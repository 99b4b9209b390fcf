// A small program that drives the logger the way a host does. The tests copy
// it into a folder of their own and run it there, since the log folder is
// always beside the running program.
//
//   logger_probe <step> [<step> ...]
//     init NAME|- MAXBYTES MAXFILES    tamrel_logger_init (- passes null)
//     level N                          tamrel_logger_set_level
//     log LEVEL TEXT                   one line
//     repeat LEVEL COUNT TEXT          COUNT lines "TEXT <i>"
//     long LEVEL CHARS                 one message of CHARS characters 'a'..'z'
//     threads T N                      T threads, N lines each: "t<i> n<k>"
//     race NAME                        8 threads log while the host initialises NAME
//     tid                              prints the main thread's id to stdout
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tamrel_logger.h"

namespace {

// The arguments as UTF-8, as a host hands texts to the logger (the C
// runtime's argv on Windows is in the ANSI code page, which loses names
// outside it).
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, &text[0], bytes, nullptr, nullptr);
    text.resize(std::strlen(text.c_str()));
    out.push_back(text);
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  const std::vector<std::string> args = Arguments(rawArgc, rawArgv);
  const int argc = static_cast<int>(args.size());
  for (int i = 1; i < argc; ++i) {
    std::string step = args[i];
    auto arg = [&](int k) -> const char* { return i + k < argc ? args[i + k].c_str() : ""; };
    if (step == "init") {
      const char* name = std::strcmp(arg(1), "-") ? arg(1) : nullptr;
      tamrel_logger_init(name, std::atoi(arg(2)), std::atoi(arg(3)));
      i += 3;
    } else if (step == "level") {
      tamrel_logger_set_level(std::atoi(arg(1)));
      i += 1;
    } else if (step == "log") {
      tamrel_logger_log(std::atoi(arg(1)), "%s", arg(2));
      i += 2;
    } else if (step == "repeat") {
      int count = std::atoi(arg(2));
      for (int k = 0; k < count; ++k) tamrel_logger_log(std::atoi(arg(1)), "%s %d", arg(3), k);
      i += 3;
    } else if (step == "long") {
      std::string text;
      int chars = std::atoi(arg(2));
      for (int k = 0; k < chars; ++k) text.push_back(static_cast<char>('a' + k % 26));
      tamrel_logger_log(std::atoi(arg(1)), "%s", text.c_str());
      i += 2;
    } else if (step == "threads") {
      int threads = std::atoi(arg(1));
      int lines = std::atoi(arg(2));
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, lines] {
          for (int k = 0; k < lines; ++k) tamrel_logger_log(TAMREL_LOG_INFO, "t%d n%d", t, k);
        });
      }
      for (auto& th : pool) th.join();
      i += 2;
    } else if (step == "race") {
      std::string name = arg(1);
      std::vector<std::thread> pool;
      for (int t = 0; t < 8; ++t) pool.emplace_back([] { tamrel_logger_log(TAMREL_LOG_INFO, "early"); });
      tamrel_logger_init(name.c_str(), 1 << 20, 5);
      for (auto& th : pool) th.join();
      tamrel_logger_log(TAMREL_LOG_INFO, "after the race");
      i += 1;
    } else if (step == "tid") {
#ifdef _WIN32
      std::printf("%ld\n", static_cast<long>(::GetCurrentThreadId()));
#else
      std::printf("%ld\n", static_cast<long>(::syscall(SYS_gettid)));
#endif
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
