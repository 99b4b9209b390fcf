// qor_samplehost run as a user runs it, from the build's bin folder, with
// the sound going nowhere.
#pragma once
#include <string>
#include <vector>

#include "qortest/process.h"

namespace samplehosttest {

// The program in the build's bin folder.
std::string HostProgram();

// Both streams of a Windows program come back with "\n" line ends.
qortest::RunResult Host(const std::vector<std::string>& args, qortest::RunOptions options = {});

}  // namespace samplehosttest
