// Stand-in for the engine's player library, so that the launcher links and is
// tested on machines without the engine. Never shipped.
//
// UnityMain records what it receives into the file named by
// QOR_STANDIN_RECORD (when set), one "key=value" line each:
//   instance=<1 when non-null; on Windows, when it is the program's module>  previous=<1 when null>  show=<show command>
//   command=<code points of the command line, hex, comma-separated>
//   nv=<NvOptimusEnablement as seen in the process, or "missing">
//   amd=<AmdPowerXpressRequestHighPerformance, same>
// and returns QOR_STANDIN_RESULT (decimal, default 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#define QOR_STANDIN_API extern "C" __declspec(dllexport)
using QorModuleInstance = HINSTANCE;
#else
#include <dlfcn.h>

#include "platform/engine_entry.h"
#define QOR_STANDIN_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The launcher's export as the process sees it: from the program's own
// export table on Windows, from the global scope on Linux.
const void* FindProgramExport(const char* symbol) {
#ifdef _WIN32
  return reinterpret_cast<const void*>(::GetProcAddress(::GetModuleHandleW(nullptr), symbol));
#else
  return dlsym(RTLD_DEFAULT, symbol);
#endif
}

// The module instance must be the program's own image (Windows), or at
// least be there (Linux, where it is the load address).
bool IsProgramInstance(QorModuleInstance instance) {
#ifdef _WIN32
  return instance == ::GetModuleHandleW(nullptr);
#else
  return instance != nullptr;
#endif
}

void WriteExport(FILE* f, const char* key, const char* symbol) {
  const void* p = FindProgramExport(symbol);
  if (p) {
    std::fprintf(f, "%s=%d\n", key, static_cast<int>(*static_cast<const int32_t*>(p)));
  } else {
    std::fprintf(f, "%s=missing\n", key);
  }
}

}  // namespace

QOR_STANDIN_API int UnityMain(QorModuleInstance instance, QorModuleInstance previousInstance, wchar_t* commandLine,
                              int showCommand) {
  if (const char* recordPath = std::getenv("QOR_STANDIN_RECORD")) {
    if (FILE* f = std::fopen(recordPath, "wb")) {
      std::fprintf(f, "instance=%d\n", IsProgramInstance(instance));
      std::fprintf(f, "previous=%d\n", previousInstance == nullptr);
      std::fprintf(f, "show=%d\n", showCommand);
      std::fprintf(f, "command=");
      for (const wchar_t* p = commandLine; p && *p; ++p) {
        std::fprintf(f, "%s%X", p == commandLine ? "" : ",", static_cast<unsigned>(*p));
      }
      std::fprintf(f, "\n");
      WriteExport(f, "nv", "NvOptimusEnablement");
      WriteExport(f, "amd", "AmdPowerXpressRequestHighPerformance");
      std::fclose(f);
    }
  }
  const char* result = std::getenv("QOR_STANDIN_RESULT");
  return result ? std::atoi(result) : 0;
}
