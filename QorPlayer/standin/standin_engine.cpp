// Stand-in for the engine's player library, so that the launcher links and is
// tested on machines without the engine. Never shipped.
//
// UnityMain records what it receives into the file named by
// QOR_STANDIN_RECORD (when set), one "key=value" line each:
//   instance=<1 when non-null>  previous=<1 when null>  show=<show command>
//   command=<code points of the command line, hex, comma-separated>
//   nv=<NvOptimusEnablement as seen in the process, or "missing">
//   amd=<AmdPowerXpressRequestHighPerformance, same>
// and returns QOR_STANDIN_RESULT (decimal, default 0).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/engine_entry.h"

namespace {

void WriteExport(FILE* f, const char* key, const char* symbol) {
  const void* p = dlsym(RTLD_DEFAULT, symbol);
  if (p) {
    std::fprintf(f, "%s=%d\n", key, static_cast<int>(*static_cast<const int32_t*>(p)));
  } else {
    std::fprintf(f, "%s=missing\n", key);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int UnityMain(QorModuleInstance instance,
                                                                QorModuleInstance previousInstance,
                                                                wchar_t* commandLine, int showCommand) {
  if (const char* recordPath = std::getenv("QOR_STANDIN_RECORD")) {
    if (FILE* f = std::fopen(recordPath, "w")) {
      std::fprintf(f, "instance=%d\n", instance != nullptr);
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
