// tamrel_logger: the process-wide file logger.
//
// Every library of the process writes into the same file under one lock.
// Lines go to "<folder of the main program>\tamrel_log\<name>" ("/" on
// Linux); the file is opened, appended to and closed for every line, and
// rotated into "<base>_0.log" (newest) ... "<base>_<count-1>.log" when it
// reaches the size limit.
//
// The folder beside the program is found whatever its name (on Windows
// through the wide calls, so an install folder outside the user's ANSI code
// page works).
//
// Threads: every function may be called from any thread at any time.
// tamrel_logger_log filters by level before it takes the lock, so a call
// below the threshold costs one comparison.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Exports: the version script on Linux, exports.def on Windows.
#if defined(TAMREL_LOGGER_BUILD) && !defined(_WIN32)
#define TAMREL_LOGGER_API __attribute__((visibility("default")))
#else
#define TAMREL_LOGGER_API
#endif

// Log levels; a message is written when its level is not below the threshold.
enum {
  TAMREL_LOG_TRACE = 0,
  TAMREL_LOG_DEBUG = 16,
  TAMREL_LOG_INFO = 32,
  TAMREL_LOG_WARNING = 48,
  TAMREL_LOG_ERROR = 64,
  TAMREL_LOG_FATAL = 80
};

// Sets the file name (null: the program's name with ".log"), the size limit
// in bytes and the number of rotated files kept, creates the folder and
// rotates an existing file larger than maxBytes. May be called again at any
// time. Returns 0. fileName is UTF-8 (C#: LPUTF8Str), a name inside the log
// folder; Windows opens it through its UTF-16 form.
TAMREL_LOGGER_API int tamrel_logger_init(const char* fileName, int maxBytes, int maxFiles);

// Sets the threshold (default TAMREL_LOG_INFO). Returns 0.
TAMREL_LOGGER_API int tamrel_logger_set_level(int level);

// printf-style; appends one line "[time][LEVEL][thread id]message\n".
// By convention the format starts with "[%s,%d]" followed by the calling
// function's name and source line (TAMREL_LOG below writes them). Always
// returns 0; a line that cannot be written is lost silently.
// The library formats with C99 printf rules on Windows too (%lld, %zu).
#if defined(_WIN32)
TAMREL_LOGGER_API int tamrel_logger_log(int level, const char* format, ...)
    __attribute__((format(gnu_printf, 2, 3)));
#else
TAMREL_LOGGER_API int tamrel_logger_log(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#endif

#ifdef __cplusplus
}
#endif

// The one way the libraries log: "[function,line]" in front of the message.
// `func` is the calling function's name as the system's messages give it,
// Class::Method for methods; the line is the call's own:
//   TAMREL_LOG(TAMREL_LOG_INFO, "CQorFFReader::Open", "open input url: %s", url);
// writes "[CQorFFReader::Open,183]open input url: ...".
#define TAMREL_LOG(level, func, format, ...) \
  tamrel_logger_log((level), "[%s,%d]" format, (func), __LINE__, ##__VA_ARGS__)
