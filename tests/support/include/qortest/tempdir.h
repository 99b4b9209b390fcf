#pragma once
#include <string>

namespace qortest {

// A fresh folder under BuildDir()/tmp, removed with its contents when the
// object goes away (kept when QOR_KEEP_TMP is set, for debugging).
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace qortest
