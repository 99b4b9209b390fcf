// What a URL names, decided in one place from its text: the reader's input
// kind, the player that plays it, and whether it is served over TLS. The
// factory, the player's Start and the reader all ask here.
//
// Each test is a search anywhere in the text, in a fixed order, so a URL
// that carries another URL in its query is classified by the first kind
// found: "http://h/play?src=rtmp://x/y" is read as RTMP by a progressive
// player.
#pragma once

// Input kinds: the reader and its options follow them.
enum QorScheme : int {
  QOR_SCHEME_TCP = 0,  // "<ipv4>:<port>" of the camera's raw TCP stream, or any other text
  QOR_SCHEME_RTMP = 1,
  QOR_SCHEME_RTSP = 2,
  QOR_SCHEME_FILE = 3,
  QOR_SCHEME_HTTP = 4  // http and https
};

// The player made for a URL.
enum class QorPlayerKind {
  kFile,         // "file://": the file demux policy
  kProgressive,  // http(s) other than HLS (".m3u8") and FLV (".flv"): the file policy over HTTP
  kLive          // everything else: RTMP, RTSP, HLS, FLV over HTTP, raw TCP
};

struct QorUrlKind {
  QorScheme scheme = QOR_SCHEME_TCP;  // "rtmp://", "rtsp://", "file://", "http(s)://", else TCP
  QorPlayerKind player = QorPlayerKind::kLive;
  bool https = false;      // "https://" somewhere in the text
  int pathOffset = 0;      // 7 for the FILE scheme: the reader opens the text from there
};

// A null URL is classified as empty text.
QorUrlKind ClassifyUrl(const char* url);
