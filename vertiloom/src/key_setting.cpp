#include "key_setting.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace vertiloom {
namespace {

// A key file larger than this is not a key file; reading stops there.
constexpr size_t kMaxKeyFileBytes = 4096;

std::string LibraryFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&LoadKeyText), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string ReadKeyFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text(kMaxKeyFileBytes, '\0');
  const size_t n = std::fread(&text[0], 1, text.size(), f);
  std::fclose(f);
  size_t end = 0;
  while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
  std::string line = text.substr(0, end);
  WipeKeyText(&text);
  return line;
}

}  // namespace

std::string LoadKeyText() {
  if (const char* env = std::getenv(kKeyEnvironmentVariable)) {
    if (*env) return env;
  }
  const std::string folder = LibraryFolder();
  if (folder.empty()) return {};
  return ReadKeyFile(folder + "/" + kKeyFileName);
}

void WipeKeyText(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
  text->clear();
}

}  // namespace vertiloom
