// The wall clock read once as local calendar time with milliseconds
// (GetLocalTime on Windows, clock_gettime and localtime_r on Linux).
#pragma once

namespace qor_platform {

struct LocalTime {
  int year;         // four digits
  int month;        // 1-12
  int day;          // 1-31
  int hour;         // 0-23
  int minute;
  int second;
  int millisecond;  // 0-999
};

LocalTime LocalTimeNow();

}  // namespace qor_platform
