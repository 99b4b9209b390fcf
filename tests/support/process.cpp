/*
 * Starts child processes for tests on Linux with fork and execvp. Run collects a child's standard
 * output and error through pipes polled against a deadline, while a thread feeds standard input,
 * then reaps the child. Child starts a background process whose output goes to a log file and
 * stops it with SIGTERM, then SIGKILL to its process group. ExecChild is the child side both
 * share; FreePort and WaitForPort probe loopback TCP.
 */
#include "qortest/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "qortest/wait.h"

namespace qortest {
namespace {

using Clock = std::chrono::steady_clock;

// Example: a child killed by SIGKILL (9) gives 137; -1 for any status that is neither an exit nor
// a signal.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// In the child after fork: environment, folder, then exec. Never returns.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const RunOptions& options) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setpgid(0, 0);
  // Unsets run before sets, so a name in both lists ends up set. The process group made just above
  // lets a kill of -pid reach grandchildren too.
  for (const auto& name : options.unsetEnv) ::unsetenv(name.c_str());
  for (const auto& kv : options.env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
  // The test program's own suppressions come compiled in; a program of ours
  // that it starts (the sample host, the probes) is built with the same
  // sanitizer and races the same way inside FFmpeg's and SDL's threads.
  // Options a caller or the user set are left as they are.
  ::setenv("TSAN_OPTIONS", "suppressions=" QOR_TSAN_SUPPRESSIONS, 0);
  // Exit code 126 tells a folder that could not be entered from a failed exec, which gives 127.
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> args;
  // The pointers point into the caller's strings, which stay alive in the forked copy until exec
  // replaces it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // exitCode stays -1, the mark that the child could not be started.
  if (argv.empty()) return result;
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps these pipe ends out of other children; the copies made by dup2 onto 0, 1 and 2
  // do not carry the flag, so the child keeps them across exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ExecChild(argv, options);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  // Feed standard input from a thread so a child that writes a lot before
  // reading cannot dead-lock against us.
  std::thread feeder([fd = inPipe[1], data = options.stdinData]() {
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored for the whole test process, so a child that exits without reading makes
    // write fail instead of ending the test; closing the pipe afterwards gives the child end of
    // file.
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });

  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // On time-out the whole process group and then the child itself are killed, and reading stops.
    if (left <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // Each wait lasts at most 200 ms, or what is left of the deadline; poll ignores an entry whose
    // fd is -1, so a closed stream drops out.
    int r = ::poll(fds, 2, static_cast<int>(left > 200 ? 200 : left));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      // A closed writer shows as POLLHUP with read returning 0, which marks that stream closed.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  // Blocks until the child ends, retrying on EINTR; after a time-out the SIGKILL above makes this
  // prompt.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Joined after the child is gone, so a write that was blocked on a full pipe fails and the
  // feeder ends.
  feeder.join();
  result.exitCode = DecodeStatus(status);
  return result;
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath, const RunOptions& options) {
  // A Child that already holds a running process refuses a second Start.
  if (argv.empty() || m_pid > 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The log is opened for append and shared by standard output and error, so both streams
    // interleave in one file and earlier contents stay.
    int fd = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ExecChild(argv, options);
  }
  m_pid = pid;
  m_status = -1;
  return true;
}

bool Child::Running() {
  if (m_pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  // waitpid with WNOHANG: the pid means the child ended and was reaped, its code kept in m_status;
  // 0 means still running; an error reports not running and leaves m_pid as it was.
  if (r == m_pid) {
    m_status = DecodeStatus(status);
    m_pid = -1;
    return false;
  }
  return r == 0;
}

int Child::Wait(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    // Checks every 10 ms; returns -1 at the deadline without signalling the child.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_status;
}

int Child::Stop(int graceMs) {
  // With nothing running this returns the code saved earlier, so a second Stop gives the same
  // result as the first.
  if (m_pid <= 0) return m_status;
  ::kill(m_pid, SIGTERM);
  // Wait reaps the child if it heeds SIGTERM; otherwise the whole group is killed and reaped with
  // a blocking waitpid.
  if (Wait(graceMs) == -1 && m_pid > 0) {
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_status = DecodeStatus(status);
    m_pid = -1;
  }
  return m_status;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port; the socket is closed again, so another process may
  // take that port before the caller binds it.
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    // A fresh socket for each try; every successful probe is a real connection the server sees.
    // Tries are 20 ms apart.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qortest
