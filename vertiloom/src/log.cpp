/*
 * Formats diagnostics into a stack buffer and passes them to the process-wide sink; with no sink,
 * nothing is formatted.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace vertiloom {
namespace {
LogSink g_sink = nullptr;
}

void SetLogSink(LogSink sink) { g_sink = sink; }

void Log(const char* format, ...) {
  LogSink sink = g_sink;
  if (!sink) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink(text);
}

}  // namespace vertiloom
