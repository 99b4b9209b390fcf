/*
 * Reads the wall clock and breaks it into local calendar fields, with milliseconds taken from the
 * nanoseconds.
 */
#include "platform/local_time.h"

#include <time.h>

namespace qor_platform {

LocalTime LocalTimeNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from zero, hence the two offsets.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,           local.tm_hour,
          local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace qor_platform
