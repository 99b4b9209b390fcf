// Starts the test program again with the test libraries on its library
// search path, before any test runs: the Media SDK dispatcher (and the
// player's NVIDIA adapter) find their run-time libraries by file name, and
// the search path is read only when a process starts. So the program holds
// however it is started (ctest, by hand, under a debugger).
//
// QOR_TEST_LIBRARY_PATH (a compile definition of each program) lists the
// folders; INTEL_MEDIA_RUNTIME=ONEVPL makes the dispatcher take the
// software runtime even on a machine with Intel graphics.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kMarker[] = "QOR_TEST_LIBRARY_PATH_SET";

__attribute__((constructor)) void RestartWithTestLibraries() {
  if (std::getenv(kMarker)) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return;
  std::string path = QOR_TEST_LIBRARY_PATH;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("INTEL_MEDIA_RUNTIME", "ONEVPL", 1);
  setenv(kMarker, "1", 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  // Not restarted: the tests that need the libraries say so themselves.
}

}  // namespace
