// QorPlayer: hands the process to the engine's entry point and exits with its
// result. Everything else (scenes, scripts, the system's libraries) belongs to
// the engine.
//
// The two exported variables carry no sanitizer padding, so that the export
// table shows them as the 4-byte integers the drivers read.
#include <cstdint>

#include "platform/engine_entry.h"

// Read by hybrid-graphics drivers from the program's export table: 1 asks
// for the discrete (NVIDIA) or high-performance (AMD) GPU. Never changed.
#ifdef _WIN32
extern "C" {
__declspec(dllexport) int32_t NvOptimusEnablement = 1;
__declspec(dllexport) int32_t AmdPowerXpressRequestHighPerformance = 1;
}

// The runtime's start-up code hands over the command line without the
// program's name and the blanks after it, and the show command of the
// start-up information (show default when its flag is not set).
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, PWSTR commandLine, int showCommand) {
  return UnityMain(instance, previousInstance, commandLine, showCommand);
}

#else
#include <dlfcn.h>

#include <string>
#include <vector>

#include "command_line.h"

extern "C" {
__attribute__((visibility("default"), used, no_sanitize("address"))) int32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"), used, no_sanitize("address"))) int32_t AmdPowerXpressRequestHighPerformance = 1;
}

namespace {

// The program's own module instance: the load address of its image.
QorModuleInstance OwnModule() {
  static const char anchor = 0;
  Dl_info info{};
  if (dladdr(&anchor, &info) && info.dli_fbase) return info.dli_fbase;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring line = qorplayer::BuildCommandLine(argc, argv);
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  const int result = UnityMain(OwnModule(), nullptr, buffer.data(), kQorShowDefault);
  // The exit status keeps only the low 8 bits; a failure that would read as
  // 0 there is reported as 1 instead of as success.
  if (result != 0 && (result & 0xFF) == 0) return 1;
  return result;
}
#endif
