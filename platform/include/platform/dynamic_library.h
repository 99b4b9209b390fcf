// Shared libraries loaded at run time (LoadLibraryExW and GetProcAddress on
// Windows, dlopen and dlsym here).
#pragma once
#include <string>

namespace qor_platform {

// The platform's file name of the library called `baseName`: "<base>.dll" on
// Windows, "lib<base>.so" on Linux.
std::string DynamicLibraryFileName(const std::string& baseName);

// Loads a library by file name (searched the platform's way) or by path,
// resolving all its symbols at once and keeping them out of the process's
// global scope (Windows: LoadLibraryExW with the altered search path, so a
// library loaded by path finds its own dependencies beside it). The name or
// path is UTF-8 on Windows (as the module paths are), bytes on Linux. Null
// on failure, with the loader's reason in *error.
void* LoadDynamicLibrary(const std::string& nameOrPath, std::string* error);

// The address of `name` in a loaded library, or null.
void* FindSymbol(void* library, const char* name);

void CloseDynamicLibrary(void* library);

// Drops the loader's record of the calling thread's last failure (glibc
// keeps it in an allocation of the thread until it is read twice). Called
// after a failed load or look-up that others made, such as the Media SDK
// dispatcher's, so a worker thread that ends while the process exits leaves
// nothing behind.
void ForgetLoaderError();

}  // namespace qor_platform
