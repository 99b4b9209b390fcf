/*
 * Shared by every sample-host command. Each command's file fills a registry from a static
 * initializer, and the rest of the program reads it back through Commands as a sorted copy.
 * Alongside it sit a small argument parser and integer reader, the check that sorts player inputs
 * into URLs, camera addresses and local files, and the loading of libraries and exports from
 * beside the program. One-line texts cover exit, player and reader codes. Parse failures print
 * through Report and UsageError before the caller returns an exit code.
 */
#include "host.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dynamic_library.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/module_path.h"
#include "platform/process.h"

namespace samplehost {
namespace {

// A function-local static, so registrations made from other files' static initializers find it
// built, whatever order those files are initialized in.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

const Command* Find(const char* name) {
  for (const Command& c : Table()) {
    if (!std::strcmp(c.name, name)) return &c;
  }
  return nullptr;
}

// "scheme://..." is a URL, and "a.b.c.d" or "a.b.c.d:port" the address of
// the camera's raw TCP stream (the player takes any text without a scheme
// as such an address); anything else is a path on this machine.
bool IsUrl(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i > 0 && std::isalpha(static_cast<unsigned char>(text[0])) && text.compare(i, 3, "://") == 0;
}

bool IsTcpCameraAddress(const std::string& text) {
  int dots = 0, digits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != ':'; ++i) {
    if (text[i] == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  if (dots != 3 || digits == 0) return false;
  if (i == text.size()) return true;
  const std::string port = text.substr(i + 1);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5;
}

}  // namespace

const char* ExitCodeHelp() {
  return "exit codes: 0 done; 1 the library reported a failure (the reason is printed); 2 usage error;\n"
         "            3 the answer is no (no camera-motion track, no metadata); 4 the file cannot be opened;\n"
         "            5 a library or one of its exports cannot be loaded\n";
}

bool RegisterCommand(const Command& command) {
  Table().push_back(command);
  return true;
}

std::vector<Command> Commands() {
  std::vector<Command> commands = Table();
  // Sorts a copy, so the registry itself keeps registration order.
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.order < b.order; });
  return commands;
}

void Report(const char* command, const std::string& reason) {
  std::fprintf(stderr, "qor_samplehost %s: %s\n", command, reason.c_str());
}

int UsageError(const char* command, const std::string& reason) {
  Report(command, reason);
  const Command* c = Find(command);
  if (c) std::fprintf(stderr, "usage: qor_samplehost %s %s\n", c->name, c->usage);
  std::fprintf(stderr, "       qor_samplehost %s --help\n", command);
  return kExitUsage;
}

bool ParseArguments(const char* command, const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                    Arguments* out) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and anything after "--" are positional. An argument such as "-5" is treated as an
    // option and fails unless a spec names it.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    // Scans every spec, so a name listed twice resolves to its last entry.
    for (const OptionSpec& s : specs) {
      if (a == s.name) spec = &s;
    }
    if (!spec) {
      UsageError(command, "unknown option " + a);
      return false;
    }
    if (!spec->valueName) {
      out->options[a] = "";
      continue;
    }
    if (i + 1 >= args.size()) {
      UsageError(command, a + " needs a value (" + spec->valueName + ")");
      return false;
    }
    // Takes the next argument as the value even when it starts with "-": "--stitch --print" stores
    // "--print" as the text.
    out->options[a] = args[++i];
  }
  return true;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) return false;
  // errno is cleared first because strtoll only sets it, to ERANGE on overflow. end must reach the
  // terminator, so "12x" fails, while leading spaces and a sign are accepted by strtoll.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool CheckReadable(const char* command, const std::string& path) {
  qor_platform::File file;
  if (!file.Open(path, qor_platform::File::Access::kRead, qor_platform::PathText::kCodePage)) {
    Report(command, "cannot open " + path + ": " + qor_platform::SystemErrorText(file.LastError()));
    return false;
  }
  return true;
}

std::string LibraryPath(const std::string& name) {
#ifdef _WIN32
  // The DLLs as they ship: the plug-in folder of the package beside bin/.
  return qor_platform::ExecutableDir() + "\\..\\package\\QorPlayer_Data\\Plugins\\x86_64\\" +
         qor_platform::DynamicLibraryFileName(name);
#else
  // With the program in /opt/app/bin, this gives /opt/app/bin/../lib/ followed by the platform's
  // file name for the library.
  return qor_platform::ExecutableDir() + "/../lib/" + qor_platform::DynamicLibraryFileName(name);
#endif
}

void* OpenLibrary(const std::string& name) {
  const std::string path = LibraryPath(name);
  std::string error;
  void* lib = qor_platform::LoadDynamicLibrary(path, &error);
  if (!lib) std::fprintf(stderr, "qor_samplehost: cannot load %s: %s\n", path.c_str(), error.c_str());
  return lib;
}

void* Export(void* library, const char* name) {
  if (!library) return nullptr;
  void* sym = qor_platform::FindSymbol(library, name);
  if (!sym) std::fprintf(stderr, "qor_samplehost: missing export %s\n", name);
  return sym;
}

const std::string& LibraryLogFile() {
  // Built once, on the first call, which is also when the logger is set up. When the logger cannot
  // be loaded, the empty result is kept and loading is not tried again.
  static const std::string path = [] {
    using InitFn = int (*)(const char*, int, int);
    auto init = ExportAs<InitFn>(OpenLibrary("tamrel_logger"), "tamrel_logger_init");
    if (!init) return std::string();
    const char* kName = "samplehost.log";
    init(kName, 41943040, 50);
    return qor_platform::ExecutableDir() + qor_platform::kPathSeparator + "tamrel_log" +
           qor_platform::kPathSeparator + kName;
  }();
  return path;
}

int ParsePlayArguments(const char* command, const std::vector<std::string>& args, int defaultSeconds,
                       std::string* url, int* seconds) {
  Arguments parsed;
  // No option specs are given, so any dash argument of two or more characters is a usage error, a
  // negative seconds value included.
  if (!ParseArguments(command, args, {}, &parsed)) return kExitUsage;
  if (parsed.positional.empty() || parsed.positional.size() > 2) {
    return UsageError(command, parsed.positional.empty() ? "a URL or a file is needed"
                                                         : "unexpected argument " + parsed.positional[2]);
  }
  long long value = defaultSeconds;
  if (parsed.positional.size() == 2 && !ParseInteger(parsed.positional[1], 1, 86400, &value)) {
    return UsageError(command, "seconds must be a whole number from 1 to 86400, not \"" + parsed.positional[1] + "\"");
  }
  *seconds = static_cast<int>(value);
  *url = parsed.positional[0];
  if (IsUrl(*url) || IsTcpCameraAddress(*url)) return kExitOk;
  if (!CheckReadable(command, *url)) return kExitCannotOpen;
  const std::string resolved = qor_platform::ResolvedPath(*url, qor_platform::PathText::kCodePage);
  if (resolved.empty()) {
    Report(command, "cannot resolve " + *url);
    return kExitCannotOpen;
  }
  *url = "file://" + resolved;
  return kExitOk;
}

const char* PlayerCodeMeaning(int code) {
  switch (code) {
    case 0: return "success";
    case 100: return "the first frame was drawn into the host texture";
    case 101: return "play finished: the end of the input was shown";
    case -1: return "no video stream, a player that is not ready, or a failure of the reader or a decoder";
    case -2: return "the input could not be opened (a missing file, an unreachable server, an unknown format)";
    case -6: return "the audio decoder could not be made";
    case -7: return "no video decoder could be made";
    case -8: return "the audio output could not be opened";
    case -9: return "the input ended, its timestamps broke, or a live stream could not reconnect";
    case -10: return "invalid parameters (a URL missing or too long, H.264 parameter sets without an SPS first)";
    case -11: return "reading the input failed (the player goes on reading)";
    case -16: return "the live network is not good enough (the player keeps reconnecting)";
    case -18: return "the picture size of the input changed";
    case -19: return "the video codec of the input changed";
    case -20: return "the AAC encoder could not be made";
    case -21: return "the variable-speed message could not be read";
    // Unlisted codes fall back by sign: negatives are read as reader or decoder failures, and
    // positives as player reports.
    default: return code < 0 ? "a failure code of the reader or the decoder (FFmpeg)" : "a report of the player";
  }
}

// Only the two codes whose texts say the player carries on.
bool PlayerCodeIsWarning(int code) { return code == -11 || code == -16; }

const char* TidewireErrorMeaning(int error) {
  switch (error) {
    case -28: return "the stream ended";
    case -14: return "the input could not be opened or the connection was lost (the receiver tries again)";
    case -35: return "a read timed out (the camera reader connects again)";
    default: return "a code of the reader (FFmpeg or librtmp)";
  }
}

int RunProgram(const std::vector<std::string>& argv) { return qor_platform::RunProgramAndWait(argv); }

}  // namespace samplehost
