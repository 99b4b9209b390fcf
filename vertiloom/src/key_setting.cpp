#include "key_setting.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "platform/file.h"
#include "platform/module_path.h"

namespace vertiloom {
namespace {

// A key file larger than this is not a key file; reading stops there.
constexpr size_t kMaxKeyFileBytes = 4096;

// The first line of the key file. Read straight into a buffer on this stack
// that is wiped before it is left: no stdio buffer, freed unwiped, ever holds
// the key. Only a regular file is read (a FIFO or a device under that name
// would block the export). The path is the library's folder as the platform
// layer names it (UTF-8 on Windows).
std::string ReadKeyFile(const std::string& path) {
  char buffer[kMaxKeyFileBytes];
  const int64_t got = qor_platform::ReadFileHead(path, qor_platform::PathText::kUtf8, buffer, sizeof buffer);
  if (got < 0) return {};
  const size_t n = static_cast<size_t>(got);
  size_t end = 0;
  while (end < n && buffer[end] != '\n' && buffer[end] != '\r') ++end;
  std::string line(buffer, end);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return line;
}

}  // namespace

std::string LoadKeyText() {
  if (const char* env = std::getenv(kKeyEnvironmentVariable)) {
    if (*env) return env;
  }
  const std::string folder = qor_platform::ModuleFolderOf(reinterpret_cast<const void*>(&LoadKeyText));
  if (folder.empty()) return {};
  return ReadKeyFile(folder + qor_platform::kPathSeparator + kKeyFileName);
}

void WipeKeyText(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
  text->clear();
}

}  // namespace vertiloom
