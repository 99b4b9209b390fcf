// What a host program asks of its own process: CPU time, environment
// variables, and running another program. For the sample host; the
// libraries use none of it.
#pragma once
#include <string>
#include <vector>

namespace qor_platform {

// User plus system CPU time of this process so far, in seconds.
double ProcessCpuSeconds();

// Sets an environment variable of this process, as the C runtime and the
// libraries that read the system's copy (SDL on Windows) both see it.
void SetEnvironment(const char* name, const std::string& value);

// Runs a program (searched the system's way) with the given arguments and
// waits for it: its exit status, 128 + the signal that ended it (Linux), or
// -1 when it could not start.
int RunProgramAndWait(const std::vector<std::string>& argv);

#ifdef _WIN32
// The command line CreateProcessW takes for argv (UTF-8 texts): each
// argument quoted by the rules the C runtime and CommandLineToArgvW split
// a command line with, so that the program gets argv back.
std::wstring CommandLineOf(const std::vector<std::string>& argv);
#endif

}  // namespace qor_platform
