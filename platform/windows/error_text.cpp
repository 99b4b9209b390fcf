/*
 * Turns a Windows error code into the system's message text, without its trailing line break,
 * spaces or full stop.
 */
#include "platform/error_text.h"

#include <windows.h>

namespace qor_platform {

std::string SystemErrorText(int code) {
  char text[512] = {0};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = '\0';
  // A code with no message text gives "error " and the number, e.g. "error 12345".
  return n ? std::string(text) : "error " + std::to_string(code);
}

}  // namespace qor_platform
