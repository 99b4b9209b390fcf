/*
 * Reads the wall clock in the local time zone, to the millisecond.
 */
#include "platform/local_time.h"

#include <windows.h>

namespace qor_platform {

LocalTime LocalTimeNow() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace qor_platform
