// The process-wide file logger. One lock serialises every write; the file is
// opened, appended to and closed for every line so nothing is buffered
// between calls and nothing is lost when the process ends abruptly.
#include "tamrel_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/module_path.h"
#include "platform/thread_id.h"

namespace {

struct LevelName {
  int value;
  const char* name;
};

constexpr LevelName kLevels[] = {
    {TAMREL_LOG_TRACE, "TRACE"}, {TAMREL_LOG_DEBUG, "DEBUG"}, {TAMREL_LOG_INFO, "INFO"},
    {TAMREL_LOG_WARNING, "WARNING"}, {TAMREL_LOG_ERROR, "ERROR"}, {TAMREL_LOG_FATAL, "FATAL"},
};

constexpr int kDefaultMaxBytes = 41943040;  // 40 MiB
constexpr int kDefaultMaxFiles = 50;
constexpr size_t kLineSize = 2048;          // a line, its line feed included, is at most 2047 bytes
constexpr size_t kPathSize = 4096;          // PATH_MAX: longer log paths leave the logger without a file
constexpr char kLogFolder[] = "tamrel_log";

// Read without the lock: the level filter runs before anything else.
std::atomic<int> g_threshold{TAMREL_LOG_INFO};
// Set once the path is stored; tested without the lock, then again under it.
std::atomic<int> g_initialised{0};

// The one lock of the process. Statically initialised and deliberately never
// destroyed: detached threads of other libraries may still log while the
// process exits and static destructors run.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// All the following fields are protected by g_lock.
int g_maxBytes = kDefaultMaxBytes;
int g_maxFiles = kDefaultMaxFiles;
char g_path[kPathSize];  // empty: no usable path, lines are lost

class LockGuard {
 public:
  LockGuard() { ::pthread_mutex_lock(&g_lock); }
  ~LockGuard() { ::pthread_mutex_unlock(&g_lock); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

const char* LevelText(int level) {
  for (const auto& l : kLevels) {
    if (l.value == level) return l.name;
  }
  return "unkown level";
}

bool Exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// "<base>_<index>.log" into out; false when it does not fit.
bool RotatedName(char* out, size_t size, const std::string& base, int index) {
  int n = std::snprintf(out, size, "%s_%d.log", base.c_str(), index);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Moves `path` to <base>_0.log, every older file one index up, and drops the
// one at index maxFiles - 1. Base is the path without the extension of its
// file-name part (a dot in a folder name does not count). Failures are ignored.
void RotateLocked(const char* path) {
  std::string p(path);
  std::string base = p;
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base = p.substr(0, dot);
  char target[kPathSize + 32];
  char source[kPathSize + 32];
  for (int n = g_maxFiles - 1; n >= 0; --n) {
    if (!RotatedName(target, sizeof target, base, n)) return;
    if (Exists(target)) ::unlink(target);
    if (n > 0) {
      if (!RotatedName(source, sizeof source, base, n - 1)) return;
      ::rename(source, target);
    } else {
      ::rename(path, target);
    }
  }
}

void InitLocked(const char* fileName, int maxBytes, int maxFiles) {
  g_maxBytes = maxBytes;
  g_maxFiles = maxFiles;

  std::string exePath = qor_platform::ExecutablePath();
  size_t slash = exePath.rfind(qor_platform::kPathSeparator);
  std::string exeDir = slash == std::string::npos ? std::string(".") : exePath.substr(0, slash);
  std::string exeName = slash == std::string::npos ? exePath : exePath.substr(slash + 1);

  std::string name;
  if (fileName) {
    name = fileName;
  } else {
    // The program's name up to its first ".exe", then ".log"; a name without
    // ".exe" (every Linux program) keeps all of it.
    size_t exe = exeName.find(".exe");
    name = (exe == std::string::npos ? exeName : exeName.substr(0, exe)) + ".log";
  }

  std::string folder = exeDir + qor_platform::kPathSeparator + kLogFolder;
  if (!Exists(folder.c_str())) ::mkdir(folder.c_str(), 0755);

  std::string path = folder + qor_platform::kPathSeparator + name;
  if (path.size() >= sizeof g_path) {
    g_path[0] = '\0';
  } else {
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (::stat(g_path, &st) == 0 && st.st_size > static_cast<off_t>(g_maxBytes)) RotateLocked(g_path);
  }
  g_initialised.store(1, std::memory_order_release);
}

// Implicit initialisation by the first line: does nothing when the host's
// own tamrel_logger_init got the lock first.
void InitDefault() {
  LockGuard lock;
  if (g_initialised.load(std::memory_order_acquire)) return;
  InitLocked(nullptr, kDefaultMaxBytes, kDefaultMaxFiles);
}

// "[YYYY-MM-DD hh:mm:ss.mmm][LEVEL][tid]" from one reading of the real-time clock.
int FormatHeader(char* out, size_t size, int level) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  int n = std::snprintf(out, size, "[%4d-%02d-%02d %02d:%02d:%02d.%03d][%s][%ld]", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(now.tv_nsec / 1000000), LevelText(level),
                        qor_platform::CurrentThreadId());
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

}  // namespace

extern "C" int tamrel_logger_init(const char* fileName, int maxBytes, int maxFiles) {
  LockGuard lock;
  InitLocked(fileName, maxBytes, maxFiles);
  return 0;
}

extern "C" int tamrel_logger_set_level(int level) {
  g_threshold.store(level, std::memory_order_relaxed);
  return 0;
}

extern "C" int tamrel_logger_log(int level, const char* format, ...) {
  if (level < g_threshold.load(std::memory_order_relaxed)) return 0;
  if (!g_initialised.load(std::memory_order_acquire)) InitDefault();

  LockGuard lock;
  if (g_path[0] == '\0') return 0;
  char line[kLineSize];
  size_t len = static_cast<size_t>(FormatHeader(line, sizeof line, level));
  if (format) {
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + len, sizeof line - len, format, args);
    va_end(args);
    // A longer message is cut at the buffer: vsnprintf reports the length it
    // wanted, the buffer holds at most sizeof line - 1 characters.
    if (m > 0) len += std::min(static_cast<size_t>(m), sizeof line - 1 - len);
  }
  if (len == 0 || line[len - 1] != '\n') {
    if (len < sizeof line - 1) {
      line[len++] = '\n';
    } else {
      line[sizeof line - 2] = '\n';
      len = sizeof line - 1;
    }
  }

  off_t size = 0;
  int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = ::write(fd, line, len);
    (void)written;  // a short or failed write loses the line, silently
    size = ::lseek(fd, 0, SEEK_CUR);
    if (size < 0) size = 0;
    ::close(fd);
  }
  if (size >= static_cast<off_t>(g_maxBytes) && g_initialised.load(std::memory_order_relaxed)) {
    RotateLocked(g_path);
  }
  return 0;
}
