// The system's text for an error code: errno values on Linux (strerror),
// GetLastError and Winsock codes on Windows (FormatMessageA).
#pragma once
#include <string>

namespace qor_platform {

std::string SystemErrorText(int code);

}  // namespace qor_platform
