/*
 * Converts between narrow text of a given code page and UTF-16 in two passes: the first call
 * measures the result, the second fills a string of that size.
 */
#include "wide_text.h"

namespace qor_platform {

std::wstring WideFrom(const std::string& text, UINT page) {
  if (text.empty()) return {};
  // MB_ERR_INVALID_CHARS makes invalid bytes fail the call, so n is 0 and an empty string comes
  // back.
  const int n =
      ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

std::string NarrowFrom(const std::wstring& wide, UINT page) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string narrow(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), &narrow[0], n, nullptr, nullptr);
  return narrow;
}

}  // namespace qor_platform
