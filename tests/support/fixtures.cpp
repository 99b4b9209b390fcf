/*
 * Builds fixture files once and caches them, with a lock file per fixture name so concurrent test
 * processes build each fixture only once. CommandFixture checks for the file, takes the lock,
 * checks again, runs the command into a temporary name unique to the process, then renames the
 * result into place. MediaFixture only puts ffmpeg's fixed options before the arguments and
 * "{out}" after them. Each lock is released when its file is closed at the end of the scope.
 */
#include "qortest/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <stdexcept>

#include "qortest/env.h"
#include "qortest/process.h"

namespace qortest {
namespace {

// Holds an exclusive lock on FixtureDir()/.<name>.lock for its lifetime.
#ifdef _WIN32
class FixtureLock {
 public:
  explicit FixtureLock(const std::string& name) {
    std::string path = FixtureDir() + "/." + name + ".lock";
    m_file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED o{};
    // LockFileEx waits until the one-byte range at offset 0 is free; CloseHandle in the destructor
    // releases it.
    if (m_file != INVALID_HANDLE_VALUE) ::LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o);
  }
  ~FixtureLock() {
    if (m_file != INVALID_HANDLE_VALUE) ::CloseHandle(m_file);
  }

 private:
  HANDLE m_file = INVALID_HANDLE_VALUE;
};

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }
#else
class FixtureLock {
 public:
  explicit FixtureLock(const std::string& name) {
    std::string path = FixtureDir() + "/." + name + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock waits until no other process holds the lock; close in the destructor releases it.
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~FixtureLock() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd = -1;
};

int ProcessId() { return static_cast<int>(::getpid()); }
#endif

std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  // "clip.mp4" gives ".mp4"; a name without a dot gives "".
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::string CommandFixture(const std::string& name, const std::vector<std::string>& argv) {
  std::string path = FixtureDir() + "/" + name;
  // The first check avoids the lock for a finished fixture; the second, under the lock, catches
  // one another process finished while this one waited.
  if (FileExists(path)) return path;
  FixtureLock lock(name);
  if (FileExists(path)) return path;
  // Keep the extension on the temporary name: tools pick the format from it.
  std::string tmp = FixtureDir() + "/.tmp-" + std::to_string(ProcessId()) + "-" + name + Extension(name);
  std::vector<std::string> args;
  // Only an argument that is exactly "{out}" is replaced.
  for (const auto& a : argv) args.push_back(a == "{out}" ? tmp : a);
  RunOptions options;
  options.timeoutMs = 600000;
  RunResult r = Run(args, options);
  // A failed run, or one that wrote nothing, removes the temporary file and throws.
  if (r.exitCode != 0 || !FileExists(tmp)) {
    std::remove(tmp.c_str());
    throw std::runtime_error("fixture " + name + " failed (exit " + std::to_string(r.exitCode) + "): " + r.err);
  }
  // The rename makes the finished file appear under its final name in one step, so the unlocked
  // first check never sees a partial file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("fixture " + name + ": rename failed");
  }
  return path;
}

std::string MediaFixture(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("{out}");
  return CommandFixture(name, argv);
}

}  // namespace qortest
