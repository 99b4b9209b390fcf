// The wide command line handed to the engine, rebuilt from argv.
#pragma once
#include <string>

namespace qorplayer {

// Decodes UTF-8; a byte that does not start or continue a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included)
// becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

// Appends one argument quoted by the Windows rules (CommandLineToArgvW):
// quoted when empty or holding a blank, tab, line feed, vertical tab or
// quotation mark; backslashes are doubled only where they precede a quotation
// mark or the closing quote.
void AppendQuotedArgument(std::wstring& line, const std::wstring& argument);

// The arguments after the program's name, each quoted as needed and separated
// by one blank; empty when there are none.
std::wstring BuildCommandLine(int argc, char** argv);

}  // namespace qorplayer
