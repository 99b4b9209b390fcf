/*
 * Classifies a URL by substring searches: the scheme comes from the first match in RTMP, RTSP,
 * file, http(s) order, and the player kind comes from the same text tested separately.
 */
#include "core/url_kind.h"

#include <cstring>

QorUrlKind ClassifyUrl(const char* url) {
  const char* text = url ? url : "";
  auto has = [text](const char* part) { return std::strstr(text, part) != nullptr; };
  const bool http = has("http://") || has("https://");

  QorUrlKind kind;
  kind.https = has("https://");
  if (has("rtmp://")) {
    kind.scheme = QOR_SCHEME_RTMP;
  } else if (has("rtsp://")) {
    kind.scheme = QOR_SCHEME_RTSP;
  } else if (has("file://")) {
    kind.scheme = QOR_SCHEME_FILE;
    // The first 7 characters are dropped whatever they are.
    kind.pathOffset = 7;
  } else if (http) {
    kind.scheme = QOR_SCHEME_HTTP;
  }

  if (has("file://")) {
    kind.player = QorPlayerKind::kFile;
  } else if (http && !has(".m3u8") && !has(".flv")) {
    kind.player = QorPlayerKind::kProgressive;
  }
  return kind;
}
