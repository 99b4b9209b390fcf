// CQorStreamPlayer: local files and progressive HTTP(S) files. Its demux
// loop is QorFileDemux (file_demux.h), which serves seeks; the player
// reports the first frame drawn into the host texture (code 100).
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
