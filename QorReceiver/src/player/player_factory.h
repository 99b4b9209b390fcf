// CQorPlayerFactory: the player for a URL.
#pragma once

class CQorBasePlayer;

class CQorPlayerFactory {
 public:
  // A file player for URLs containing "file://", a progressive player for
  // http(s) URLs without ".m3u8" or ".flv", a live player for anything else.
  // Always returns a player.
  static CQorBasePlayer* CreatePlayer(const char* url);
};
