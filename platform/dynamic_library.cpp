/*
 * Loads shared objects through dlopen, looks up their symbols, and clears the loader's pending
 * error after each failure so that a later dlerror call does not report a stale message.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace qor_platform {

// "foo" becomes "libfoo.so".
std::string DynamicLibraryFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

void* LoadDynamicLibrary(const std::string& nameOrPath, std::string* error) {
  // RTLD_NOW resolves every symbol at load time, so a missing one fails here; RTLD_LOCAL keeps the
  // library's symbols out of global lookup.
  void* library = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    if (error) *error = why ? why : "unknown loader error";
    ForgetLoaderError();
  }
  return library;
}

void* FindSymbol(void* library, const char* name) {
  if (!library) return nullptr;
  void* symbol = dlsym(library, name);
  // A null result is cleared from the loader's error state and is not reported.
  if (!symbol) ForgetLoaderError();
  return symbol;
}

void ForgetLoaderError() {
  // The first read marks the message as reported, the second frees it.
  dlerror();
  dlerror();
}

void CloseDynamicLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace qor_platform
