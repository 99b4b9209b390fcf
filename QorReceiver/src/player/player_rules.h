// Rules of the player's loops, as functions of their inputs alone: how far
// the file policy reads ahead, where a seek sends the reader and which frame
// completes it, how many packets the live policy drops and how it gets back
// to live after a backlog, how it reconnects, how the file policy waits
// after a failed read, and when the audio thread without an output plays its
// next block. The loops gather the inputs (queue ends and counts,
// clocks, flags) and act on the answer; nothing here takes a lock, sleeps or
// reads a clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/packet_queue.h"  // QueueView, PlanLiveVideoDrop

// ---------------------------------------------------------------------------
// Read-ahead of the file and progressive policy.

// Time ahead of what is being played, and packets queued, that stop reading.
constexpr int64_t kReadAheadVideoUs = 1500000;
constexpr int64_t kReadAheadAudioUs = 2000000;
constexpr size_t kReadAheadVideoPackets = 150;
constexpr size_t kReadAheadAudioPackets = 250;
// The ceiling of a queue whose limit is lifted (see ReadAheadFull): the
// queued span and count it never passes.
constexpr int64_t kLiftedSpanUs = 10000000;
constexpr size_t kLiftedVideoPackets = 4 * kReadAheadVideoPackets;
constexpr size_t kLiftedAudioPackets = 4 * kReadAheadAudioPackets;

struct ReadAheadInput {
  bool hasAudio = false;  // an audio decode thread runs
  QueueView video;
  QueueView audio;
  // Clocks of what is being played (m_nCurrentVideoPts, m_nCurrentAudioPts);
  // 0 while nothing has been played since the start or the last seek: the
  // time limit of that queue does not apply then, and an audio clock of 0
  // means the audio has not started.
  int64_t playedVideoUs = 0;
  int64_t playedAudioUs = 0;
  // The video has started: the picture the sound waits for has been shown.
  bool videoStarted = false;
};

// True when the loop must not read now. Each queue is bounded by its count
// limit and, once its clock runs, by its time limit; the video's time limit
// counts from the audio clock while the pictures are behind the sound (their
// next key frame is read, and reading never waits for pictures that are
// late while the sound runs dry). While one queue is empty
// and its stream has not started yet, the other queue's limits are lifted up
// to a ceiling of kLiftedSpanUs and four times its count limit, so a stream
// that starts seconds after the other is still reached (the sound waits for
// the first picture, so the audio queue cannot drain before the video comes).
bool ReadAheadFull(const ReadAheadInput& in);

// Once the limits are reached, the loop reads again after this many packets
// have left the queues (`queued` held in both): kReadAheadRefill, or half of
// what is queued when that is less (at least 1), so a queue held by its time
// limit with few packets is not left waiting for packets that never leave.
constexpr size_t kReadAheadRefill = 8;
size_t ReadAheadRefillSteps(size_t queued);

// ---------------------------------------------------------------------------
// Seek planning of the file and progressive policy.

struct SeekPlan {
  int64_t readerUs = 0;       // where the reader is sent (its nearest key frame at or before)
  int64_t displayUs = 0;      // frames before this are decoded and not shown
  bool readerMoved = false;   // the target lay in the last second
  bool displayMoved = false;  // the target lay within a frame of the end
};

// A target in the last second is read from one second before the end (never
// before 0); a target within one frame of the end (frame length rounded up to
// whole milliseconds plus one) is shown from one frame earlier. An fps below 1
// counts as 30. Without a known duration (0) the target is used as it is.
SeekPlan PlanSeek(int64_t targetUs, int64_t totalDurationUs, double fps);

// ---------------------------------------------------------------------------
// Live or file policy of the live player.

// Whether a live player's input plays live (trimmed to the live delay,
// reconnected at its end, decoded without frame-thread delay): everything
// but an input over HTTP that knows its duration (a finished HLS playlist, a
// recorded FLV file), which plays from its start to its end like a
// progressive file. RTMP and RTSP stay live whatever their metadata claims.
bool PlaysLive(int scheme, int64_t totalDurationUs);

// ---------------------------------------------------------------------------
// Drop counts of the live policy.

// Each audio packet counts as this long when a drop count is worked out.
constexpr int64_t kLiveAudioPacketUs = 20000;

// Audio packets to drop when the queue spans `spanUs` (newest arrival minus
// the oldest queued, or minus the audio clock when the queue is empty) and
// `queued` packets are waiting: 0 unless the span passes the maximum delay
// and something is queued; then (span - 3/4 of the maximum) / 20 ms, so about
// three quarters of the maximum remain. The count may exceed `queued`.
int64_t LiveAudioOverflowDrop(int64_t spanUs, int64_t maxDelayUs, size_t queued);

struct LiveAudioStep {
  int drop = 0;      // packets to drop now
  int lagCount = 0;  // the count of lagging packets to carry on
};
// The step rule: a span above `delayStepUs` is one more lagging packet; more
// than `delayStepCount` of them in a row drop delayStepUs / 20 ms packets and
// start the count again. A span within the step ends the run.
LiveAudioStep LiveAudioLag(int64_t spanUs, int64_t delayStepUs, int delayStepCount, int lagCount);

// The video drop (PlanLiveVideoDrop) is the packet queue's: core/packet_queue.h.

// ---------------------------------------------------------------------------
// Back to live after a backlog.
//
// Once a picture has been shown, a live input plays near its newest packet
// also after a stall of the network or of this machine, or a slow stretch,
// whose packets then come in a burst:
// - a video queue that spans more than kLiveVideoBacklogUs is cut to its
//   newest key frame, when one is queued behind the head (otherwise it is
//   left until one comes; PlanLiveVideoCatchUp), and the sound queued
//   before that key frame goes with it (LiveAudioBefore);
// - an audio queue that spans more than kLiveAudioBacklogUs loses its oldest
//   packets down to the last kLiveAudioFloorUs (LiveAudioBacklogDrop);
// - what is left is played out fast: without sound, pictures at twice the
//   speed while more than one waits (LiveCatchUpIntervalUs); with sound,
//   pictures at twice the speed while they are more than kLiveVideoLagUs
//   behind the sound being heard (LiveSyncedFrameIntervalUs).
// Below these spans a burst is network jitter, played out fast without a
// cut. The maximum delay stays the ceiling above it all
// (LiveAudioOverflowDrop, PlanLiveVideoDropToNewestKey).
constexpr int64_t kLiveVideoBacklogUs = 1000000;
constexpr int64_t kLiveAudioBacklogUs = 500000;
constexpr int64_t kLiveAudioFloorUs = 200000;
constexpr int64_t kLiveVideoLagUs = 200000;

// Audio packets to drop from the head of a queue holding `queuedPts` (head
// first) when a packet of `newestPts` arrives: 0 while the queue spans no
// more than kLiveAudioBacklogUs up to it; otherwise the leading packets older
// than newestPts - kLiveAudioFloorUs.
size_t LiveAudioBacklogDrop(const std::vector<int64_t>& queuedPts, int64_t newestPts);
// The leading packets of `queuedPts` (head first) older than `pts`: the sound
// before a video key frame that the video was cut to.
size_t LiveAudioBefore(const std::vector<int64_t>& queuedPts, int64_t pts);

// ---------------------------------------------------------------------------
// Reconnection of a live input.

// What the live loop does when its input breaks (a read that failed or timed
// out, the end of the input) and while it opens it again: each attempt
// follows a pause that starts at the first pause (kFirstPauseUs unless the
// owner gives another) and doubles up to kMaxPauseUs, and attempts go on
// until the player is stopped, unless the input came back as another stream
// (giveUp). The host hears of an outage through the state callback: a read
// failure or time-out (-11) that begins it, once, as -11; an end of the input
// (-9, a publisher that stopped) not at all; each failed attempt, and a
// break before any packet was read since the last one, as -16 (the network
// is not good enough), as does a reader whose own reconnection failed. The
// outage is over once a packet has been read.
class LiveReconnect {
 public:
  static constexpr int64_t kFirstPauseUs = 500000;
  static constexpr int64_t kMaxPauseUs = 5000000;

  explicit LiveReconnect(int64_t firstPauseUs = kFirstPauseUs) : m_firstPauseUs(firstPauseUs) {}

  struct Step {
    int report = 0;       // code for the state callback; 0: nothing
    int64_t pauseUs = 0;  // before the next attempt
    bool giveUp = false;  // end the input with this code
  };
  // The input broke with the read result `code`.
  Step OnBreak(int code);
  // An attempt to open it again failed with `code`.
  Step OnAttemptFailed(int code);
  // A packet was read.
  void OnPacket() { m_outage = false; }

 private:
  Step Next(int report, int code);

  int64_t m_firstPauseUs;
  bool m_outage = false;
  int m_pauses = 0;  // pauses taken in the current outage
};

// ---------------------------------------------------------------------------
// Failed reads of the file and progressive policy.

// What the loop does after each read. A run of failures (no packet read in
// between) waits a growing time before each retry (10 ms, doubled up to 1 s),
// tells the host once per distinct failure code and at most every 250 ms,
// and ends the input once the run has lasted the reader's time-out, counted
// from the start of its first failing read.
class ReadFailureBackoff {
 public:
  static constexpr int64_t kFirstWaitUs = 10000;
  static constexpr int64_t kMaxWaitUs = 1000000;
  static constexpr int64_t kReportGapUs = 250000;

  explicit ReadFailureBackoff(int64_t timeoutUs) : m_timeoutUs(timeoutUs) {}

  struct Step {
    int64_t waitUs = 0;   // before the next read
    bool report = false;  // tell the host about this failure
    bool giveUp = false;  // end the input with this failure's code
  };
  // A read that began at readStartUs failed with `code` at nowUs.
  Step OnFailure(int code, int64_t readStartUs, int64_t nowUs);
  // A packet was read, or the reader moved (a seek): the run is over.
  void OnProgress();

 private:
  int64_t m_timeoutUs;
  int m_failures = 0;  // in the current run
  int64_t m_runStartUs = 0;
  int m_reportedCode = 0;  // in the current run; 0: none yet
  bool m_everReported = false;
  int64_t m_lastReportUs = 0;
};

// ---------------------------------------------------------------------------
// Pacing of the audio decode thread without an audio output.

// Deadline of the next audio block: the previous deadline plus the block's
// length, so sleeps that wake late, and a thread that falls behind for lack
// of CPU, do not add up: like a sound device, which plays on whether or not
// the thread keeps up. Without a deadline (0: the start, and after the
// thread waited for packets, a pause or a seek, where a device would have
// run dry), or more than kAudioCatchUpUs behind, the block is paced from now.
constexpr int64_t kAudioCatchUpUs = 5000000;
int64_t NextAudioDeadline(int64_t previousDeadlineUs, int64_t nowUs, int64_t blockUs);

// ---------------------------------------------------------------------------
// The video decode thread's wait after a decode step without a picture.

enum class QorVideoWait {
  kNone,       // decode again at once
  kForPacket,  // wait on the packet queue until a packet comes
  kPoll,       // look again after the short poll (kNoPicture)
};
// `result` is the step's positive code (QOR_DECODE_NEED_MORE: the packet was
// taken; 1: nothing was taken, or the drain found the decoder empty). With
// the queue empty and the input ended the decoder is being drained: a drain
// call without a picture yet (2) is made again shortly, and an empty decoder
// leaves the wait to the drained gate of the loop. With the queue empty
// otherwise, the thread waits for a packet. With packets queued, a taken
// packet leads straight to the next; one not taken (a hardware decoder whose
// input is full) is offered again after the poll.
QorVideoWait VideoWaitAfterDecode(int result, bool queueEmpty, bool inputEnded);

// ---------------------------------------------------------------------------
// The frame interval of the render thread.

// Microseconds between two frames at `fps`: 100000000 / (int)(fps x 100) in
// 32-bit arithmetic (25 fps: 40000) when 0 < fps < 150 and that divisor is
// not 0; 33000 otherwise.
int FrameIntervalUs(double fps);

// The interval corrected towards the audio clock, given the video pts minus
// the audio pts: a quarter shorter when the video is more than 100 ms behind,
// a quarter longer when it is more than 100 ms ahead (integer quarters,
// truncated); the limits themselves leave it as it is.
int SyncedFrameIntervalUs(int intervalUs, int64_t videoMinusAudioUs);

// A live input without sound plays at the newest picture: pictures waiting
// beyond kLiveSlackFrames (decoded and not shown, plus video packets not
// decoded) are a backlog (a start that read ahead, a stall of the network or
// of this machine), played out at twice the speed until it is gone; within
// the slack the interval is kept. (With sound, the audio clock paces the
// pictures and the live audio rules bound the delay.)
constexpr size_t kLiveSlackFrames = 1;
int LiveCatchUpIntervalUs(int intervalUs, size_t framesWaiting);
// The sync rule of a live input with sound: as SyncedFrameIntervalUs, but a
// picture more than kLiveVideoLagUs behind the sound (the sound's backlog was
// cut, the pictures' is played out) goes at twice the speed.
int LiveSyncedFrameIntervalUs(int intervalUs, int64_t videoMinusAudioUs);

// ---------------------------------------------------------------------------
// The audio clock: the pts of the sample being heard.

// Maps the byte positions of an audio output to pts. The audio thread notes
// each block it queued (its first byte's position in the output's stream and
// its pts); the render thread asks for the pts of the byte being heard. A
// position inside a block gives that block's pts plus the time into it; a
// position past the last block (the device ran dry) gives the end of the
// last block; a position before the first block kept (nothing queued has
// been heard yet) gives no answer. Blocks wholly heard are forgotten, and at
// most kMaxBlocks are kept.
class HeardAudioClock {
 public:
  static constexpr size_t kMaxBlocks = 256;

  explicit HeardAudioClock(int64_t bytesPerSecond = 0) : m_bytesPerSecond(bytesPerSecond) {}
  void Reset(int64_t bytesPerSecond);
  void Queued(int64_t firstByte, int64_t bytes, int64_t ptsUs);
  bool PtsAt(int64_t heardByte, int64_t* ptsUs);

 private:
  struct Block {
    int64_t firstByte;
    int64_t bytes;
    int64_t ptsUs;
  };
  int64_t m_bytesPerSecond;
  std::deque<Block> m_blocks;
};

// The trim of the next frame's slot towards the audio clock, microseconds:
// an eighth of the offset (video pts minus the pts being heard; positive
// when the video is early), at most an eighth of the interval either way.
// Within the sync rule's band of 100 ms the rule leaves the interval as it
// is; the trim takes out the rest, so the offset of a start (the sound waits
// for the first picture) and a sound device whose clock runs slightly fast or
// slow do not stay or grow up to the band's edge. Outside the band: 0.
int64_t AvTrimUs(int64_t offsetUs, int intervalUs);

// ---------------------------------------------------------------------------
// Late pictures of a file or progressive input (the sound keeps its pace; the
// pictures catch up with it). Lateness: the pts being heard minus the
// picture's or packet's pts (positive: the picture is behind the sound).

// The render step drops a picture that is later than the sync rule's band
// (SyncedFrameIntervalUs: within it the pictures count as in time), or than
// one frame interval when that is longer, when a newer picture waits behind
// it: the newer one is shown in its place. The last picture decoded is
// always shown, so a decoder that can do no better than half real time
// still shows every other picture instead of none.
constexpr int64_t kRenderDropLateUs = 100000;
bool RenderDropsLatePicture(int64_t latenessUs, int intervalUs, bool newerWaiting);

// A picture more than kHoldEarlyUs ahead of the sound (after a jump to a key
// frame that lies ahead of it) waits for the sound instead of being shown
// early, in steps of at most kHoldStepUs, as long as the sound moves: a
// sound clock that has stood still for kSoundStallUs (the sound has ended,
// or stalls) lets the pictures go at their own pace. How long to wait now;
// 0: show it.
constexpr int64_t kHoldEarlyUs = 100000;
constexpr int64_t kHoldStepUs = 50000;
constexpr int64_t kSoundStallUs = 500000;
int64_t EarlyPictureHoldUs(int64_t earlyUs, int64_t soundStillForUs);

// The decoder skips the pictures no other picture refers to while the
// packets it takes are later than the band, and decodes every picture again
// once they are back within kDecodeAllAgainUs (two bounds, so that it does
// not flip at every packet).
constexpr int64_t kSkipNonReferenceUs = 100000;
constexpr int64_t kDecodeAllAgainUs = 40000;
bool SkipNonReference(bool skipping, int64_t latenessUs);

// Beyond a second behind, the video leaves out everything up to its next
// key frame (the packets before it are dropped unseen, those of the next
// key frame's picture on are decoded).
constexpr int64_t kSkipToKeyFrameUs = 1000000;
bool SkipToKeyFrame(int64_t latenessUs);

// A key frame already queued is jumped to sooner: beyond kJumpBehindUs
// behind (the next packet to decode against the sound), the video jumps to
// the newest queued key frame that lies no more than kJumpLeadUs ahead of
// the sound (about what the decoder takes before that key frame's picture
// comes out, so that its pictures come in time); beyond kSkipToKeyFrameUs,
// to the nearest one even when it lies further ahead. `keyFramePts`: the
// key frames queued behind the next packet, oldest first. The pts to jump
// to, or -1 to decode on.
constexpr int64_t kJumpBehindUs = 200000;
constexpr int64_t kJumpLeadUs = 300000;
int64_t KeyFrameJumpTarget(int64_t latenessUs, int64_t audioUs, const std::vector<int64_t>& keyFramePts);

// A picture leaving the decoder more than kOutputDropLateUs behind the sound
// is dropped there, before it is packed or converted, when the decoder has
// more to give (packets queued, or the input not ended): it could only show
// the sound's past, and the time goes to the pictures after it.
constexpr int64_t kOutputDropLateUs = 100000;
bool DropAtDecoderOutput(int64_t latenessUs, bool moreToCome);

// End of the input for the AAC encoder.

// The encoder holds back its last samples (a frame still gathering, and its
// one-frame delay) until it is told the input has ended. The audio thread
// tells it once its queue has run empty after the input ended, if a block
// was encoded since it last told it (a seek back after the end feeds it
// again).
bool AudioEncoderDrainDue(bool fedSinceLastDrain, bool inputEnded);
