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
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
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
    out->options[a] = args[++i];
  }
  return true;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) return false;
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

int RunProgram(const std::vector<std::string>& argv) { return qor_platform::RunProgramAndWait(argv); }

}  // namespace samplehost
