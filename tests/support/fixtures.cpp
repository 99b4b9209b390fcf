#include "qortest/fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "qortest/env.h"
#include "qortest/process.h"

namespace qortest {
namespace {

// Holds an exclusive lock on FixtureDir()/.<name>.lock for its lifetime.
class FixtureLock {
 public:
  explicit FixtureLock(const std::string& name) {
    std::string path = FixtureDir() + "/." + name + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~FixtureLock() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd = -1;
};

std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::string CommandFixture(const std::string& name, const std::vector<std::string>& argv) {
  std::string path = FixtureDir() + "/" + name;
  if (FileExists(path)) return path;
  FixtureLock lock(name);
  if (FileExists(path)) return path;
  // Keep the extension on the temporary name: tools pick the format from it.
  std::string tmp = FixtureDir() + "/.tmp-" + std::to_string(::getpid()) + "-" + name + Extension(name);
  std::vector<std::string> args;
  for (const auto& a : argv) args.push_back(a == "{out}" ? tmp : a);
  RunOptions options;
  options.timeoutMs = 600000;
  RunResult r = Run(args, options);
  if (r.exitCode != 0 || !FileExists(tmp)) {
    std::remove(tmp.c_str());
    throw std::runtime_error("fixture " + name + " failed (exit " + std::to_string(r.exitCode) + "): " + r.err);
  }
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
