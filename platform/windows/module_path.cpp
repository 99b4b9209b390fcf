// Windows form: the wide module calls, so that a folder of any name (outside
// the ANSI code page too) comes back whole; the paths are handed out as
// UTF-8.
#include "platform/module_path.h"

#include <windows.h>

#include <vector>

#include "wide_text.h"

namespace qor_platform {

namespace {

// The full path of a loaded module; empty when it cannot be read.
std::string ModulePath(HMODULE module) {
  // GetModuleFileNameW truncates and says so only by filling the buffer:
  // grow until the path fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return NarrowFrom(std::wstring(buf.data(), n), CP_UTF8);
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// The main module, not the calling DLL.
std::string ExecutablePath() { return ModulePath(nullptr); }

std::string ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
    return {};
  return ModulePath(module);
}

}  // namespace qor_platform
