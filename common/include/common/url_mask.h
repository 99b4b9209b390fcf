// Masking of credentials in URLs before they reach a log line.
//
// Every log site that prints a URL (or a text that may carry one, such as an
// FFmpeg message echoing the input it opens) passes it through MaskUrls, so
// the log never holds a password or a query value in clear:
//   rtsp://admin:secret@10.0.0.5/live?token=abc  ->  rtsp://admin:***@10.0.0.5/live?token=***
// Everything else of the text (scheme, user name, host, path, query keys)
// stays as it was, so the log still tells which input was meant.
#pragma once
#include <string>

namespace qor_common {

// Returns `text` with every "scheme://" URL in it masked: the password of the
// user-info part becomes "***", and so does the value of every "key=value"
// item of the query. A URL ends at white space, a quote, '<', '>' or the end
// of the text. A null text gives "(null)".
std::string MaskUrls(const char* text);
std::string MaskUrls(const std::string& text);

}  // namespace qor_common
