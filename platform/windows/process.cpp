// Windows form of the process layer.
#include "platform/process.h"

#include <windows.h>

#include <cstdlib>

namespace qor_platform {
namespace {

// The first pass measures and the second fills. If the measuring pass fails, n is 0 and the result
// is empty.
std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

// One argument quoted by the rules CommandLineToArgvW and the C runtime
// split a command line with.
void AppendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // Only a non-empty argument free of blanks and quotes goes in bare. An empty one becomes "" so
  // it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

}  // namespace

std::wstring CommandLineOf(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) AppendArgument(line, Wide(a));
  return line;
}

namespace {

// FILETIME counts 100-nanosecond units, so 25,000,000 becomes 2.5 seconds.
double Seconds(const FILETIME& t) {
  return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

}  // namespace

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  // Gives 0 when the times cannot be read.
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return Seconds(kernel) + Seconds(user);
}

// The Win32 block, which children see, and the C runtime's copy, which getenv reads, are kept
// apart, so both are set.
void SetEnvironment(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.c_str());
  ::_putenv_s(name, value.c_str());
}

// Gives -1 for an empty argv or a failed start, otherwise the child's exit code. CreateProcessW
// needs a writable command line, hence &line[0].
int RunProgramAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::wstring line = CommandLineOf(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  // Exit codes of 2^31 and above come back negative.
  return static_cast<int>(code);
}

}  // namespace qor_platform
