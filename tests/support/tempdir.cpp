/*
 * Makes a fresh folder under the build's tmp folder, named from the tag, and removes it with
 * everything in it on destruction unless QOR_KEEP_TMP is set. On Windows up to 1000 names are
 * tried, each built from a random number and a counter; elsewhere mkdtemp fills in the XXXXXX.
 */
#include "qortest/tempdir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "qortest/env.h"

namespace qortest {

TempDir::TempDir(const std::string& tag) {
  std::string base = BuildDir() + "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
#ifdef _WIN32
  // No mkdtemp: a fresh name from a counter and the clock, taken only if new.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = base + "/" + tag + "-" + std::to_string(std::rand()) + std::to_string(++counter);
    if (std::filesystem::create_directory(path, ec)) {
      m_path = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a folder under " + base);
#else
  std::string templ = base + "/" + tag + "-XXXXXX";
  // mkdtemp rewrites the template in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + base);
  m_path = buf.data();
#endif
}

TempDir::~TempDir() {
  if (std::getenv("QOR_KEEP_TMP")) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace qortest
