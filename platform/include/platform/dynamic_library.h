// Shared libraries loaded at run time (LoadLibraryExA and GetProcAddress on
// Windows, dlopen and dlsym here).
#pragma once
#include <string>

namespace qor_platform {

// The platform's file name of the library called `baseName`: "lib<base>.so".
std::string DynamicLibraryFileName(const std::string& baseName);

// Loads a library by file name (searched the platform's way) or by path,
// resolving all its symbols at once and keeping them out of the process's
// global scope. Null on failure, with the loader's reason in *error.
void* LoadDynamicLibrary(const std::string& nameOrPath, std::string* error);

// The address of `name` in a loaded library, or null.
void* FindSymbol(void* library, const char* name);

void CloseDynamicLibrary(void* library);

}  // namespace qor_platform
