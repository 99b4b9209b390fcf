#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace qor_platform {

std::string DynamicLibraryFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

void* LoadDynamicLibrary(const std::string& nameOrPath, std::string* error) {
  void* library = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && error) {
    const char* why = dlerror();
    *error = why ? why : "unknown loader error";
  }
  return library;
}

void* FindSymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void CloseDynamicLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace qor_platform
