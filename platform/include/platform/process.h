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

}  // namespace qor_platform
