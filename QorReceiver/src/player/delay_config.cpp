#include "player/delay_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

const char kDelayConfigFileName[] = "delay_config.txt";

namespace {
constexpr size_t kDelayTextMax = 31;  // bytes taken from the start of the file
constexpr int kDelayMinMs = 1;
constexpr int kDelayMaxMs = 49999;

// Decimal value of `text` (length `size`, not terminated) as strtol reads it;
// grows no further once it is out of range, so no digit string overflows.
int64_t ParseLeadingInteger(const char* text, size_t size) {
  size_t i = 0;
  while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                      text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}
}  // namespace

bool ReadDelayConfigMs(const std::string& path, int* ms) {
  if (path.empty() || !ms) return false;
  // Non-blocking open: a FIFO with this name must not hold the receive
  // thread until some writer appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char text[kDelayTextMax];
  size_t got = 0;
  while (got < sizeof text) {
    ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The bytes count as text up to the first NUL.
  size_t length = 0;
  while (length < got && text[length] != '\0') ++length;
  int64_t value = ParseLeadingInteger(text, length);
  if (value < kDelayMinMs || value > kDelayMaxMs) return false;
  *ms = static_cast<int>(value);
  return true;
}

std::string DelayConfigPath() {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::string();
  std::string path(cwd);
  if (path.empty() || path.back() != '/') path += '/';
  return path + kDelayConfigFileName;
}
