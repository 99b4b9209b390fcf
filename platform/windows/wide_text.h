// Narrow text to and from UTF-16 for the wide Windows calls, shared by the
// Windows files of this layer. Every path this layer hands out (module
// paths) is UTF-8; a path it takes names its encoding (PathText).
#pragma once
#include <windows.h>

#include <string>

namespace qor_platform {

// `text` in code page `page` (CP_UTF8 or CP_ACP) as UTF-16; empty when it is
// empty or does not convert (bytes that are not text of that page).
std::wstring WideFrom(const std::string& text, UINT page);
// UTF-16 as text of code page `page`; empty when it is empty or does not
// convert.
std::string NarrowFrom(const std::wstring& wide, UINT page);

}  // namespace qor_platform
