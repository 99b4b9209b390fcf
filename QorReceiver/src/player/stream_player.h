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

 protected:
  // Pieces of the demux loop (receive thread).
  // True when reading must wait for the decode threads (read-ahead limits).
  bool QueuesFull();
  // Hands every frame waiting in the show queue back to the free pool.
  void RecycleShownFrames();
  // Makes the video decoder drop everything it holds, under
  // m_videoDecoderMutex, until it reports that it is empty.
  void ClearDecoderCache(int64_t seekTime);
};

class CQorPlayerFactory {
 public:
  // A file player for URLs containing "file://", a progressive player for
  // http(s) URLs without ".m3u8" or ".flv", a live player for anything else.
  // Always returns a player.
  static CQorBasePlayer* CreatePlayer(const char* url);
};
