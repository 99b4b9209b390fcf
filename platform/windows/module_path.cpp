#include "platform/module_path.h"

#include <windows.h>

#include <vector>

namespace qor_platform {

namespace {

// The full path of a loaded module; empty when it cannot be read.
std::string ModulePath(HMODULE module) {
  // GetModuleFileNameA truncates and says so only by filling the buffer:
  // grow until the path fits.
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// The main module, not the calling DLL.
std::string ExecutablePath() { return ModulePath(nullptr); }

std::string ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
    return {};
  return ModulePath(module);
}

}  // namespace qor_platform
