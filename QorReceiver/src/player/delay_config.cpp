#include "player/delay_config.h"

#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/file.h"
#include "platform/module_path.h"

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
  // Only a regular file is read: a FIFO with this name must not hold the
  // receive thread until some writer appears.
  char text[kDelayTextMax];
  const int64_t read = qor_platform::ReadFileHead(path, qor_platform::PathText::kCodePage, text, sizeof text);
  if (read < 0) return false;
  const size_t got = static_cast<size_t>(read);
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
  if (path.empty() || path.back() != qor_platform::kPathSeparator) path += qor_platform::kPathSeparator;
  return path + kDelayConfigFileName;
}
