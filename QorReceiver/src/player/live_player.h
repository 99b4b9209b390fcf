// CQorLivePlayer: rtmp, rtsp, HLS, FLV over HTTP and the raw TCP camera
// stream. Reads as fast as packets arrive, keeps the delay bounded by
// dropping, reconnects when the input breaks.
#pragma once
#include "player/base_player.h"

class CQorLivePlayer : public CQorBasePlayer {
 public:
  CQorLivePlayer();
  ~CQorLivePlayer() override;

  int DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) override;
  int SetLiveMaxDelay(int ms) override;

  std::atomic<int64_t> m_maxDelay{5000000};  // microseconds
  int64_t m_delayStep = 100000;              // microseconds
  int m_delayStepCount = 500;
};
