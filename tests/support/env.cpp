#include "qortest/env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qortest {
namespace {
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string SourceDir() { return FromEnv("QOR_SOURCE_DIR", QOR_DEFAULT_SOURCE_DIR); }
std::string BuildDir() { return FromEnv("QOR_BUILD_DIR", QOR_DEFAULT_BUILD_DIR); }
std::string BinDir() { return BuildDir() + "/bin"; }
std::string LibDir() { return BuildDir() + "/lib"; }
std::string FixtureDir() {
  std::string d = FromEnv("QOR_FIXTURE_DIR", (BuildDir() + "/fixtures").c_str());
  ::mkdir(d.c_str(), 0755);
  return d;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace qortest
