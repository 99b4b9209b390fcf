// Waits on the host's tools and servers, the same for the Linux and the
// Windows tests (which reach the host through Wine).
#include <cstdio>
#include <fstream>
#include <string>

#include "qortest/process.h"
#include "qortest/wait.h"

namespace qortest {

bool WaitForStream(const std::string& url, int timeoutMs) {
  return WaitUntil(
      [&] {
        RunOptions options;
        options.timeoutMs = 30000;
        RunResult r = Run({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-analyzeduration", "500000",
                           "-probesize", "65536", "-select_streams", "v:0", "-show_entries", "stream=width", "-of",
                           "csv=p=0", url},
                          options);
        return r.exitCode == 0 && !r.out.empty();
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(200));
}

bool WaitListening(int port, int timeoutMs) {
#ifdef _WIN32
  const char* table = "Z:\\proc\\net\\tcp";  // the host's, through Wine's drive Z:
#else
  const char* table = "/proc/net/tcp";
#endif
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  return WaitUntil(
      [&] {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
          // State 0A: listening.
          if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

}  // namespace qortest
