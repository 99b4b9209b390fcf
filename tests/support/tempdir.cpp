#include "qortest/tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "qortest/env.h"

namespace qortest {

TempDir::TempDir(const std::string& tag) {
  std::string base = BuildDir() + "/tmp";
  ::mkdir(base.c_str(), 0755);
  std::string templ = base + "/" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + base);
  m_path = buf.data();
}

TempDir::~TempDir() {
  if (std::getenv("QOR_KEEP_TMP")) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace qortest
