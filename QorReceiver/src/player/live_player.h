// CQorLivePlayer: rtmp, rtsp, HLS, FLV over HTTP and the raw TCP camera
// stream. Reads as fast as packets arrive, keeps the delay bounded by
// dropping, plays a backlog back to the newest picture, and reconnects when
// the input breaks, for as long as the player runs.
//
// Threads: DemuxProcess and Demux run on the receive thread, and so do the
// members below; SetLiveMaxDelay may come from a host thread at any time
// (m_maxDelay is atomic and read per packet).
#pragma once
#include "core/repeat_warning.h"
#include "player/base_player.h"

class CQorLivePlayer : public CQorBasePlayer {
 public:
  CQorLivePlayer();
  ~CQorLivePlayer() override;

  // Reads until the state is stopped; after each break of the input it opens
  // it again, pausing longer each time (LiveReconnect), and tells the host
  // of the outage through the state callback. Returns the last Demux result;
  // -9 once the stream came back with another picture size (or without
  // video); the code of a reader that found another stream (-18, -19).
  int DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) override;
  // m_maxDelay = max(ms x 1000, 2 x m_delayStep) microseconds; returns 0.
  int SetLiveMaxDelay(int ms) override;
  bool InputPlaysLive(int64_t totalDurationUs) const override;

  std::atomic<int64_t> m_maxDelay{5000000};  // microseconds
  int64_t m_delayStep = 100000;              // microseconds
  int m_delayStepCount = 500;

 protected:
  // The read loop: returns the last read result when the state is neither
  // playing nor paused; otherwise the code that broke the input: -9 when it
  // ended, the audio timestamps went backwards or a packet of an unknown
  // stream other than 0 arrived, or the reader's failure (a read that timed
  // out, a display size that changed).
  int Demux(IQorReader* reader, int videoStreamIndex, int audioStreamIndex);
  // Applies "delay_config.txt" of the working directory when it holds a valid
  // value.
  void ApplyDelayConfig();
  // The live delay rules for one audio packet, which the queue takes; -9
  // (the packet is freed) when its pts lies before the sound being played.
  int QueueAudio(QorPacket* packet);
  // The same for a video packet; *foundKey: a key frame has been queued since
  // the start or since a drop that left nothing to refer to, so packets that
  // are not key frames are taken (otherwise they are freed).
  void QueueVideo(QorPacket* packet, bool* foundKey);
  // Drops the queued sound older than `pts` (the video was cut to a key
  // frame there).
  void DropAudioBefore(int64_t pts);
  // Waits `us` microseconds before a reconnection attempt; false when the
  // player was stopped meanwhile (a stop ends the wait at once).
  bool PauseBeforeAttempt(int64_t us);
  // Closing lines for the warnings counted and not written yet.
  void FlushWarnings();

  // The first pause between a break of the input and the next Open.
  int64_t m_reconnectFirstPauseUs = LiveReconnect::kFirstPauseUs;
  // The outage in progress, if any: pauses and reports (DemuxProcess), and
  // the packets that end it (Demux).
  LiveReconnect m_reconnect;
  // pts of the last video packet queued.
  int64_t m_lastQueuedVideoPts = -1;
  // Consecutive audio packets whose span exceeded m_delayStep.
  int m_lagCount = 0;
  // Each repeated warning of the delay rules, at most once a second.
  struct Warnings {
    RepeatWarning audioOverMax;    // audio over the maximum delay
    RepeatWarning audioStep;       // the step rule
    RepeatWarning audioBacklog;    // a burst of sound cut back to the floor
    RepeatWarning videoLate;       // video too late for the sound
    RepeatWarning videoOverMax;    // video over the maximum delay
    RepeatWarning videoBacklog;    // a burst of pictures cut to its newest key frame
    RepeatWarning unknownStream;   // packets of a stream that is not read
  } m_warnings;
};
