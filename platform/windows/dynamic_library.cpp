#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/error_text.h"
#include "wide_text.h"

namespace qor_platform {

std::string DynamicLibraryFileName(const std::string& baseName) { return baseName + ".dll"; }

void* LoadDynamicLibrary(const std::string& nameOrPath, std::string* error) {
  // The altered search path: a library loaded by path finds its own
  // dependencies in its own folder first. The wide call takes a folder of
  // any name.
  const std::wstring wide = WideFrom(nameOrPath, CP_UTF8);
  HMODULE library = wide.empty() ? nullptr : ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (wide.empty()) ::SetLastError(ERROR_INVALID_NAME);
  if (!library && error) {
    *error = nameOrPath + ": " + SystemErrorText(static_cast<int>(::GetLastError()));
  }
  return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

// The loader keeps no record of a failure beyond the thread's last-error value.
void ForgetLoaderError() {}

void CloseDynamicLibrary(void* library) {
  if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace qor_platform
