// CQorLivePlayer: rtmp, rtsp, HLS, FLV over HTTP and the raw TCP camera
// stream. Reads as fast as packets arrive, keeps the delay bounded by
// dropping, reconnects when the input breaks.
//
// Threads: DemuxProcess and Demux run on the receive thread; SetLiveMaxDelay
// may come from a host thread at any time (m_maxDelay is atomic and read per
// packet).
#pragma once
#include "player/base_player.h"

class CQorLivePlayer : public CQorBasePlayer {
 public:
  CQorLivePlayer();
  ~CQorLivePlayer() override;

  // Reads until the state is stopped; reconnects after each -9 from Demux.
  // Returns the last Demux result, or -9 once a reconnection failed or the
  // stream came back with another picture size (or without video).
  int DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) override;
  // m_maxDelay = max(ms x 1000, 2 x m_delayStep) microseconds; returns 0.
  int SetLiveMaxDelay(int ms) override;
  bool InputPlaysLive(int64_t totalDurationUs) const override;

  std::atomic<int64_t> m_maxDelay{5000000};  // microseconds
  int64_t m_delayStep = 100000;              // microseconds
  int m_delayStepCount = 500;

 protected:
  // The read loop: returns the last read result when the state is neither
  // playing nor paused, or -9 when the input ended, the audio timestamps went
  // backwards or a packet of an unknown stream other than 0 arrived (the
  // caller reconnects), or another negative read result (not reconnected).
  int Demux(IQorReader* reader, int videoStreamIndex, int audioStreamIndex);
  // Applies "delay_config.txt" of the working directory when it holds a valid
  // value.
  void ApplyDelayConfig();
  // Pause between a break of the input and the next Open, milliseconds.
  int m_reconnectSpacingMs = 500;
  // pts of the last video packet queued; receive thread only.
  int64_t m_lastQueuedVideoPts = -1;
};
