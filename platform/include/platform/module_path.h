// Where the running program lives. The folder of the process's main program
// (never of the library asking), read from /proc/self/exe.
#pragma once
#include <string>

namespace qor_platform {

// Full path of the main program; empty when it cannot be read.
std::string ExecutablePath();
// The folder part of ExecutablePath() without the trailing separator.
std::string ExecutableDir();
// The file-name part of ExecutablePath().
std::string ExecutableName();

constexpr char kPathSeparator = '/';

}  // namespace qor_platform
