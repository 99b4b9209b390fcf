// CQorStreamPlayer: local files and progressive HTTP(S) files. Serves seeks
// and reports the first frame drawn into the host texture (code 100).
#pragma once
#include "player/base_player.h"

class CQorStreamPlayer : public CQorBasePlayer {
 public:
  CQorStreamPlayer();
  ~CQorStreamPlayer() override;

  int DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) override;
  int RenderVideoFrame(QorFrame* frame) override;

  std::atomic<int> m_firstFrameCountdown{6};
  int m_isHttpStream = 0;
};

class CQorPlayerFactory {
 public:
  // A file player for URLs containing "file://", a progressive player for
  // http(s) URLs without ".m3u8" or ".flv", a live player for anything else.
  // Always returns a player.
  static CQorBasePlayer* CreatePlayer(const char* url);
};
