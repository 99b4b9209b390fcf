#include "key_setting.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The first line of the key file. Read with plain read() into a buffer on
// this stack that is wiped before it is left: no stdio buffer, freed
// unwiped, ever holds the key. Only a regular file is read (a FIFO or a
// device under that name would block the export).
std::string ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  char buffer[kMaxKeyFileBytes];
  size_t n = 0;
  while (n < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + n, sizeof buffer - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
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
  const std::string folder = LibraryFolder();
  if (folder.empty()) return {};
  return ReadKeyFile(folder + "/" + kKeyFileName);
}

void WipeKeyText(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
  text->clear();
}

}  // namespace vertiloom
