// Frame pacing's rules as plain functions over plain values, so that each
// decision can be checked on its own; DecodeUtil::updateTexture and
// DecodeUtil::copyAudioData (frame_pacing.cpp) apply them on the render and
// audio threads. Times are milliseconds; "now" is a steady-clock count.
#pragma once
#include <cstdint>

namespace tidewire {

constexpr int64_t kPaceFastMs = 100;         // beyond it audio or video counts as fast
constexpr int64_t kPaceVideoAheadWaitMs = 33;
constexpr int64_t kPaceInStepWaitMs = 15;
constexpr int64_t kDropOneFrameMs = -300;    // video behind audio by this much: one frame dropped
constexpr int64_t kDropToKeyFrameMs = -400;  // by this much: a frame and the packets up to the next key frame
constexpr int64_t kAudioBehindDropMs = 400;  // video ahead of audio by this much: queued audio dropped
// The host is taken to pull audio while its last successful pull is at most
// this old; otherwise pictures follow the wall clock.
constexpr int64_t kAudioPullStaleMs = 500;
// The wall clock follows the video again after a jump larger than this
// (a reconnection, a new timeline).
constexpr int64_t kWallClockReanchorMs = 1000;

// The pacing wait (the receiver's mWaitMs, mWaitedMs, mWaitStart, mWaiting).
struct PacingWait {
  int64_t waitMs = 0;    // still to go
  int64_t waitedMs = 0;  // granted before the coming upload; 0: none since the last one
  int64_t startMs = 0;   // when the wait was started or last measured
  bool waiting = false;
};

enum class PaceReason { kWaiting, kAudioFast, kVideoFast, kInStep };
struct PaceDecision {
  bool upload;        // upload now, or hold this render event
  PaceReason reason;
  int64_t diff;       // video - audio - waited, as decided on (0 while waiting)
};

// One render event's decision once every sub-stream has a frame: a wait in
// progress is measured and held; otherwise audio fast uploads at once,
// video fast waits 33 ms once, in step waits 15 ms once, and the upload
// after a granted wait clears it. The wait granted is subtracted from the
// next difference.
PaceDecision DecidePace(PacingWait& wait, int64_t videoMs, int64_t audioMs, int64_t nowMs);

// What an upload does to the decoders when sub-stream 0's clock is `d` ms
// past the audio clock: -400 <= d <= -300 one frame; d <= -400 one more
// frame and the packets up to the next key frame (both at exactly -400).
struct VideoDrop {
  int frames;
  bool packets;
};
VideoDrop VideoDropFor(int64_t d);

// The reference the video is paced against: the audio clock while the host
// pulls audio; otherwise a wall clock that runs from the video's position,
// so pictures keep their own pace without sound.
class PacingClock {
 public:
  int64_t Reference(bool audioLive, int64_t audioMs, int64_t videoMs, int64_t nowMs);
  bool followsWallClock() const { return m_wall; }

 private:
  bool m_wall = false;
  int64_t m_anchorNowMs = 0;
  int64_t m_anchorVideoMs = 0;
};

// Whether audio is being pulled: a successful pull at most kAudioPullStaleMs
// ago (lastPullMs < 0: never).
bool AudioPullIsLive(bool haveAudio, int64_t lastPullMs, int64_t nowMs);

}  // namespace tidewire
