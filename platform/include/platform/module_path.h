// Where the running program lives. The folder of the process's main program
// (never of the library asking): GetModuleFileNameW of the main module on
// Windows, /proc/self/exe on Linux.
//
// Windows hands the paths out as UTF-8 (a folder of any name comes back
// whole): open them with PathText::kUtf8 and load libraries from them with
// LoadDynamicLibrary. Linux hands out the bytes the system has.
#pragma once
#include <string>

namespace qor_platform {

// Full path of the main program; empty when it cannot be read.
std::string ExecutablePath();
// The folder part of ExecutablePath() without the trailing separator.
std::string ExecutableDir();
// The file-name part of ExecutablePath().
std::string ExecutableName();

// Full path of the library (or program) whose image holds `address`:
// dladdr on Linux, GetModuleHandleExW and GetModuleFileNameW on Windows.
// Empty when it cannot be found.
std::string ModulePathOf(const void* address);
// The folder part of ModulePathOf(address) without the trailing separator.
std::string ModuleFolderOf(const void* address);

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

}  // namespace qor_platform
