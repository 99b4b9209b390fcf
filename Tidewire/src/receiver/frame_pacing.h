// Frame pacing: which decoded frame each sub-stream uploads at a render
// event, against the position of the sound the host is pulling.
//
// The reference is the audio position: the stream time of the first value
// of the host's last pull, run on by the wall clock since that pull. A frame
// is due once the reference has come within kPaceLeadMs of its pts (half a
// 60 Hz render period, so that the upload lands within a few milliseconds of
// its sound); of the frames due, the newest is uploaded and the older ones
// are dropped. Without sound (no audio decoder, or no pull for
// kAudioPullStaleMs) a wall clock that starts at the video's position stands
// in, so pictures keep the stream's own pace.
//
// The rules are plain functions over plain values, so each decision can be
// checked on its own; DecodeUtil::updateTexture and DecodeUtil::copyAudioData
// (frame_pacing.cpp) apply them on the render and audio threads, with the
// render thread's state in a Pacer. Times are milliseconds; "now" is a
// steady-clock count.
#pragma once
#include <atomic>
#include <cstdint>

namespace tidewire {

constexpr int64_t kPaceLeadMs = 8;
// Video ahead of the reference by more than this is uploaded anyway: the
// sound is then behind, and the audio pull drops it to meet the video.
constexpr int64_t kPaceMaxWaitAheadMs = 400;
// Video shown this far behind the reference even after skipping to the
// newest decoded frame: the decoders cannot keep up, and drop their queued
// packets to the next key frame, at most once per kPacketDropPauseMs.
constexpr int64_t kDropToKeyFrameMs = -400;
constexpr int64_t kPacketDropPauseMs = 1000;
// Video ahead of the audio being pulled by this much: queued audio dropped.
constexpr int64_t kAudioBehindDropMs = 400;
// The host is taken to pull audio while its last successful pull is at most
// this old; otherwise pictures follow the wall clock.
constexpr int64_t kAudioPullStaleMs = 500;
// The wall clock follows the video again after a jump larger than this.
constexpr int64_t kWallClockReanchorMs = 1000;
// At the start, sub-streams wait this long for each other once the first
// has decoded a frame; a sub-stream that has none by then is not waited for.
constexpr int64_t kSubStreamGraceMs = 500;
// Beyond this difference between video and reference the log says which
// side is fast.
constexpr int64_t kPaceFastMs = 100;

// The audio position now: the position of the last pull's first value plus
// the time since that pull, up to the length of the sound it handed over (a
// pull that follows later or hands nothing over does not move it further).
int64_t AudioPosition(int64_t pulledPositionMs, int64_t pulledLengthMs, int64_t pullMs, int64_t nowMs);

// Whether audio is being pulled: a successful pull at most kAudioPullStaleMs
// ago (lastPullMs < 0: never).
bool AudioPullIsLive(bool haveAudio, int64_t lastPullMs, int64_t nowMs);

// Whether the audio pull waits (hands nothing over, as when too little is
// queued): the sound must not run ahead of the pictures the decoder has
// ready. A pull of `pullMs` starting at `audioMs` waits while the lead
// sub-stream's newest decoded frame is older than its end (less the lead),
// so that every frame is decoded before its sound is pulled. Decoding that
// has produced nothing for kAudioHoldStaleMs holds nothing (a stalled or
// ended video does not silence the sound).
constexpr int64_t kAudioHoldStaleMs = 500;
bool AudioWaitsForVideo(int64_t audioMs, int64_t pullMs, int64_t newestDecodedPts, int64_t decodedAgoMs);

// One decoder's decision at a render event. `pending` holds the pts of its
// decoded frames, oldest first. `drop` frames are dropped first (every due
// frame but the newest), then the next one is uploaded when `upload`.
struct FramePick {
  int drop = 0;
  bool upload = false;
};
FramePick PickFrame(const int64_t* pending, int count, int64_t referenceMs);

// Whether pacing may start: every sub-stream has a frame, or some have and
// the first of them got it at least kSubStreamGraceMs ago.
bool SubStreamsReady(int withFrames, int count, int64_t sinceFirstFrameMs);

// Video against the reference, for the log.
enum class PaceState { kInStep, kAudioFast, kVideoFast };
PaceState PaceStateOf(int64_t videoMs, int64_t referenceMs);

// The reference while no audio is pulled: a wall clock that starts at the
// video's position and starts again there after a jump of more than
// kWallClockReanchorMs.
class WallClock {
 public:
  int64_t Reference(int64_t videoMs, int64_t nowMs);
  void Reset() { m_anchored = false; }

 private:
  bool m_anchored = false;
  int64_t m_anchorNowMs = 0;
  int64_t m_anchorVideoMs = 0;
};

// The last audio pull that handed sound over: written by the audio thread,
// read by the render thread.
struct AudioPullClock {
  std::atomic<int64_t> atMs{-1};       // steady-clock ms of the pull; -1 none yet
  std::atomic<int64_t> positionMs{0};  // stream time of its first value
  std::atomic<int64_t> lengthMs{0};    // the sound it handed over
};

// The render thread's pacing state, and the lead sub-stream the audio pull
// reads.
struct Pacer {
  WallClock wallClock;
  bool followsWallClock = false;
  bool started = false;            // every sub-stream had a frame, or the grace passed
  int64_t firstFrameMs = -1;       // when the first sub-stream had a frame
  int64_t lastPacketDropMs = -1;   // the last drop to key frames
  PaceState logged = PaceState::kInStep;  // the state the log last reported
  bool skipping = false;           // the last event dropped late frames (logged once per run)
  // The lowest sub-stream that has decoded a frame: its clock stands for the
  // video (the audio pull waits until it has shown a frame). Written by the
  // render thread, read by the audio thread.
  std::atomic<int> lead{0};
};

}  // namespace tidewire
