/*
 * Resolves the test tree's folders from environment variables, falling back to compiled-in
 * defaults, and reads, writes and measures files. On Windows a value starting with '/' is turned
 * into Wine's Z: drive form, HostPath turns such a path back for text a host program reads, and
 * file access goes through std::filesystem::u8path so UTF-8 names open through their UTF-16 form.
 * Elsewhere plain streams and stat do the work. FixtureDir also creates its folder each time it is
 * asked.
 */
#include "qortest/env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qortest {
namespace {
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both take the fallback.
  std::string value = (v && *v) ? std::string(v) : std::string(fallback);
#ifdef _WIN32
  // ctest hands the Windows tests host paths; Wine shows the host's root as Z:.
  if (!value.empty() && value[0] == '/') {
    // For example "/tmp/build" becomes "Z:\tmp\build"; a value that already names a drive is left
    // as it is.
    for (char& c : value)
      if (c == '/') c = '\\';
    value = "Z:" + value;
  }
#endif
  return value;
}
}  // namespace

std::string SourceDir() { return FromEnv("QOR_SOURCE_DIR", QOR_DEFAULT_SOURCE_DIR); }
std::string BuildDir() { return FromEnv("QOR_BUILD_DIR", QOR_DEFAULT_BUILD_DIR); }
std::string BinDir() { return BuildDir() + "/bin"; }
#ifdef _WIN32
std::string PackageDir() { return BuildDir() + "/package"; }
// The DLLs as they ship: the package's plug-in folder.
std::string LibDir() { return PackageDir() + "/QorPlayer_Data/Plugins/x86_64"; }
#else
std::string LibDir() { return BuildDir() + "/lib"; }
#endif
std::string FixtureDir() {
  // BuildDir is already in Windows form here, so the fallback needs no conversion of its own.
  std::string d = FromEnv("QOR_FIXTURE_DIR", (BuildDir() + "/fixtures").c_str());
  // A folder that already exists is not an error, and a failure to create it is dropped here and
  // only shows when a fixture cannot be written.
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  return d;
}

std::string HostPath(const std::string& path) {
#ifdef _WIN32
  // Only a Z: path, with either letter case and either separator, is mapped back: "Z:\tmp\a" gives
  // "/tmp/a"; any other drive comes back unchanged.
  if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    std::string host = path.substr(2);
    for (char& c : host)
      if (c == '\\') c = '/';
    return host;
  }
#endif
  return path;
}

#ifdef _WIN32
// Paths are UTF-8 here as in the libraries: the streams and the queries go
// through their UTF-16 form, so a folder outside the ANSI code page works.
namespace {
std::filesystem::path Native(const std::string& path) { return std::filesystem::u8path(path); }
}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(Native(path), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(Native(path), ec);
}

long long FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(Native(path), ec);
  // A missing file or any other error gives -1 instead of an exception.
  return ec ? -1 : static_cast<long long>(size);
}
#else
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
  // True for anything stat can reach, folders included.
  return ::stat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

#endif

}  // namespace qortest
