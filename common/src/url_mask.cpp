#include "common/url_mask.h"

#include <cstring>

namespace qor_common {
namespace {

constexpr char kMask[] = "***";

bool EndsUrl(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '`';
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Masks one URL, text[begin, end), whose scheme ends at `sep` (the "://").
void AppendMaskedUrl(const std::string& text, size_t begin, size_t sep, size_t end, std::string& out) {
  size_t authority = sep + 3;
  size_t authorityEnd = authority;
  while (authorityEnd < end && text[authorityEnd] != '/' && text[authorityEnd] != '?' && text[authorityEnd] != '#')
    ++authorityEnd;
  out.append(text, begin, authority - begin);

  // User-info is everything before the last '@' of the authority.
  size_t at = text.rfind('@', authorityEnd == authority ? authority : authorityEnd - 1);
  if (at != std::string::npos && at >= authority && at < authorityEnd) {
    size_t colon = text.find(':', authority);
    if (colon != std::string::npos && colon < at) {
      out.append(text, authority, colon + 1 - authority);
      out.append(kMask);
    } else {
      out.append(text, authority, at - authority);
    }
    out.append(text, at, authorityEnd - at);
  } else {
    out.append(text, authority, authorityEnd - authority);
  }

  // Path as it is, then the query with each value masked, then the fragment.
  size_t pos = authorityEnd;
  while (pos < end && text[pos] != '?') out.push_back(text[pos++]);
  if (pos >= end) return;
  out.push_back('?');
  ++pos;
  while (pos < end && text[pos] != '#') {
    size_t itemEnd = pos;
    while (itemEnd < end && text[itemEnd] != '&' && text[itemEnd] != '#') ++itemEnd;
    size_t eq = text.find('=', pos);
    if (eq != std::string::npos && eq < itemEnd) {
      out.append(text, pos, eq + 1 - pos);
      if (eq + 1 < itemEnd) out.append(kMask);
    } else {
      out.append(text, pos, itemEnd - pos);
    }
    pos = itemEnd;
    if (pos < end && text[pos] == '&') out.push_back(text[pos++]);
  }
  out.append(text, pos, end - pos);
}

}  // namespace

std::string MaskUrls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    size_t sep = text.find("://", search);
    if (sep == std::string::npos) break;
    size_t begin = sep;
    while (begin > copied && IsSchemeChar(text[begin - 1])) --begin;
    if (begin == sep) {  // "://" without a scheme: not a URL
      search = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    // Punctuation that closes a sentence ("<url>: Connection refused")
    // belongs to the message, not to the URL.
    while (end > sep + 3 && std::strchr(":,.;)]", text[end - 1])) --end;
    out.append(text, copied, begin - copied);
    AppendMaskedUrl(text, begin, sep, end, out);
    copied = end;
    search = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string MaskUrls(const char* text) {
  if (!text) return "(null)";
  return MaskUrls(std::string(text));
}

}  // namespace qor_common
