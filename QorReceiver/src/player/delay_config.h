// "delay_config.txt": an optional text file in the process's working
// directory that sets the live player's maximum delay in milliseconds.
// Read by the live demux loop each time it (re)starts reading.
#pragma once
#include <string>

// The file name the live player looks for in the working directory.
extern const char kDelayConfigFileName[];

// Reads the first bytes (at most 31) of the file at `path` as a decimal
// integer: leading white space and a sign allowed, conversion stops at the
// first non-digit, no digits give 0. The file is opened only when it is a
// regular file (a FIFO, a device or a folder of that name is skipped without
// blocking). Returns true and writes *ms only for a value from 1 to 49999;
// false for a missing, unreadable or non-regular file and for any other value.
bool ReadDelayConfigMs(const std::string& path, int* ms);

// The working directory followed by "/" and kDelayConfigFileName; empty when
// the working directory cannot be determined.
std::string DelayConfigPath();
