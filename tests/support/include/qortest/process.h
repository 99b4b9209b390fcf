// Child processes for tests: the ffmpeg command line, servers, probes.
// Every child is bounded: a run has a time limit, and a started child gets
// SIGKILL when the test process dies (PR_SET_PDEATHSIG).
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qortest {

struct RunResult {
  int exitCode = -1;     // exit status, or 128 + signal; -1 when it could not start
  bool timedOut = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

struct RunOptions {
  int timeoutMs = 120000;
  std::string cwd;                                         // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;    // added or replaced
  std::vector<std::string> unsetEnv;
  std::string stdinData;                                   // fed to the child, then closed
};

// Runs argv[0] (searched in PATH) and waits for it, collecting its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A background child, stopped by its process id when the object goes away
// (under Wine: a Windows program of the build is ended with TerminateProcess,
// a host process through the host bridge, as Run chooses).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Output goes to logPath (both streams), or is discarded when empty.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "",
             const RunOptions& options = {});
  bool Running();
  // SIGTERM, then SIGKILL after graceMs; returns the exit code like Run.
  int Stop(int graceMs = 3000);
  // Waits up to timeoutMs for the child to end on its own; -1 on time-out.
  int Wait(int timeoutMs);
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  // Under Wine: the process handle of a Windows program of the build; null
  // for a host process, which the host bridge holds by m_pid.
  void* m_process = nullptr;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs);
// Waits until something listens on 127.0.0.1:port, found in /proc without
// connecting: for servers whose every connection counts (a single client, or
// one that reports each connection).
bool WaitListening(int port, int timeoutMs);
// Waits until `url` (a live stream, say) answers ffprobe with a video stream.
// The probe reads a few packets only, so it answers quickly on a loaded
// machine too.
bool WaitForStream(const std::string& url, int timeoutMs);

}  // namespace qortest
