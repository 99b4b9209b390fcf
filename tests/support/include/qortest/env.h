// Where a test finds the tree: taken from the environment ctest sets, with
// the configure-time folders as the fallback when a test runs by hand.
#pragma once
#include <string>

namespace qortest {

std::string SourceDir();   // the repository
std::string BuildDir();    // the CMake build tree
std::string BinDir();      // BuildDir()/bin
std::string LibDir();      // the build's shared libraries: BuildDir()/lib (Windows: the package's plug-in folder)
#ifdef _WIN32
std::string PackageDir();  // BuildDir()/package: what ships (scripts/windows/package.sh)
#endif
std::string FixtureDir();  // generated media, cached between runs
// On Windows (under Wine), folders are Wine's names of host folders
// ("Z:\\..."); HostPath gives the host's own name ("/...") for text that a
// host program reads, such as a server's configuration. Elsewhere it
// returns the path unchanged.
std::string HostPath(const std::string& path);

// Paths are UTF-8 on Windows too (opened through their UTF-16 form).
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
long long FileSize(const std::string& path);  // -1 when missing

}  // namespace qortest
