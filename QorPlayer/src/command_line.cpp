/*
 * Rebuilds a wide command line from argv. Each argument is decoded from UTF-8, lone or malformed
 * bytes become U+FFFD, and the argument is quoted so CommandLineToArgvW splits it back into the
 * same pieces. The arguments are then joined with single blanks.
 */
#include "command_line.h"

namespace qorplayer {

std::wstring Utf8ToWide(const std::string& text) {
  constexpr wchar_t kReplacement = 0xFFFD;
  std::wstring out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    int extra;
    char32_t cp, min;
    // The lead byte sets how many bytes follow and the smallest value allowed. E2 82 AC gives 2,
    // then (2<<12)|(2<<6)|0x2C = 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= n || (s[j] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement for the lead byte; the scan resumes after it.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i = j;
  }
  return out;
}

void AppendQuotedArgument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  // Backslashes are held back until the next character shows whether they need doubling.
  size_t backslashes = 0;
  for (wchar_t ch : argument) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    if (ch == L'"') {
      // Each backslash before a quotation mark is doubled and the mark escaped.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(ch);
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring BuildCommandLine(int argc, char** argv) {
  std::wstring line;
  // Index 0, the program name, is skipped; a null entry becomes an empty argument, written as "".
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(L' ');
    AppendQuotedArgument(line, Utf8ToWide(argv[i] ? argv[i] : ""));
  }
  return line;
}

}  // namespace qorplayer
