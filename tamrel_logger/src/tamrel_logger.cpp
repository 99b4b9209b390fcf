// The process-wide file logger. One lock serialises every write; the file is
// opened, appended to and closed for every line so nothing is buffered
// between calls and nothing is lost when the process ends abruptly.
#include "tamrel_logger.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/local_time.h"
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
constexpr size_t kPathSize = 4096;          // longer log paths leave the logger without a file
constexpr char kLogFolder[] = "tamrel_log";
// Paths are the program's folder as the platform layer gives it and the
// host's file name, both UTF-8 (Windows opens them through UTF-16, so a
// folder of any name works).
constexpr auto kPathText = qor_platform::PathText::kUtf8;

// Read without the lock: the level filter runs before anything else.
std::atomic<int> g_threshold{TAMREL_LOG_INFO};
// Set once the path is stored; tested without the lock, then again under it.
std::atomic<int> g_initialised{0};

#ifdef _WIN32
// The one lock of the process: a critical section made when the library is
// loaded. It is deleted when the host unloads the library, never while the
// process exits: detached threads of other libraries may still log then.
struct ProcessLock {
  CRITICAL_SECTION section;
  ProcessLock() { ::InitializeCriticalSection(&section); }
};
ProcessLock g_lock;
#else
// The one lock of the process. Statically initialised and deliberately never
// destroyed: detached threads of other libraries may still log while the
// process exits and static destructors run.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
#endif

// All the following fields are protected by g_lock.
int g_maxBytes = kDefaultMaxBytes;
int g_maxFiles = kDefaultMaxFiles;
char g_path[kPathSize];  // empty: no usable path, lines are lost

class LockGuard {
 public:
#ifdef _WIN32
  LockGuard() { ::EnterCriticalSection(&g_lock.section); }
  ~LockGuard() { ::LeaveCriticalSection(&g_lock.section); }
#else
  LockGuard() { ::pthread_mutex_lock(&g_lock); }
  ~LockGuard() { ::pthread_mutex_unlock(&g_lock); }
#endif
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

const char* LevelText(int level) {
  for (const auto& l : kLevels) {
    if (l.value == level) return l.name;
  }
  return "unkown level";
}

bool Exists(const char* path) { return qor_platform::PathExists(path, kPathText); }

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
  size_t slash = p.rfind(qor_platform::kPathSeparator);
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base = p.substr(0, dot);
  char target[kPathSize + 32];
  char source[kPathSize + 32];
  for (int n = g_maxFiles - 1; n >= 0; --n) {
    if (!RotatedName(target, sizeof target, base, n)) return;
    if (Exists(target)) qor_platform::RemoveFile(target, kPathText);
    if (n > 0) {
      if (!RotatedName(source, sizeof source, base, n - 1)) return;
      qor_platform::ReplaceFileWith(source, target, kPathText);
    } else {
      qor_platform::ReplaceFileWith(path, target, kPathText);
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
  if (!Exists(folder.c_str())) qor_platform::MakeFolder(folder, kPathText);

  std::string path = folder + qor_platform::kPathSeparator + name;
  if (path.size() >= sizeof g_path) {
    g_path[0] = '\0';
  } else {
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    if (qor_platform::PathFileSize(g_path, kPathText) > static_cast<int64_t>(g_maxBytes)) RotateLocked(g_path);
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

// "[YYYY-MM-DD hh:mm:ss.mmm][LEVEL][tid]" from one reading of the clock.
int FormatHeader(char* out, size_t size, int level) {
  const qor_platform::LocalTime t = qor_platform::LocalTimeNow();
  int n = std::snprintf(out, size, "[%4d-%02d-%02d %02d:%02d:%02d.%03d][%s][%ld]", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, t.millisecond, LevelText(level), qor_platform::CurrentThreadId());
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

  int64_t size = 0;
  qor_platform::File file;
  if (file.OpenAppend(g_path, kPathText)) {
    (void)file.Write(line, len);  // a short or failed write loses the line, silently
    size = file.Size();
    if (size < 0) size = 0;
    file.Close();
  }
  if (size >= static_cast<int64_t>(g_maxBytes) && g_initialised.load(std::memory_order_relaxed)) {
    RotateLocked(g_path);
  }
  return 0;
}

#ifdef _WIN32
// The critical section goes with the library when the host unloads it
// (reserved null); when the process ends (reserved set) other threads may
// still be inside, so it stays.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ::DeleteCriticalSection(&g_lock.section);
  return TRUE;
}
#endif
