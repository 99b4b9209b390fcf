/*
 * Turns an errno-style code into the C library's message for it.
 */
#include "platform/error_text.h"

#include <cstring>

namespace qor_platform {

std::string SystemErrorText(int code) { return std::strerror(code); }

}  // namespace qor_platform
