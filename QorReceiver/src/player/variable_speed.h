// Variable-speed playback: the message, the range table and the rules the
// video and audio decode threads apply at their variable-speed steps, as
// pure functions of their inputs (the player's members are read and written
// by the steps in variable_speed.cpp).
//
// The message is a JSON object whose "speed" array holds objects with
// "startpts" and "endpts" (fractions of the duration) and "variable" (the
// speed factor). Inside a range of speed above 1 frames are dropped; from
// 0.5 to 1 each frame is shown 1 / speed times on average, at 0.25 four
// times; the audio callback receives kSilentAacFrame instead of the audio,
// as many frames per packet as the pictures are shown.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One silent AAC frame with an encoder tag in its data element.
constexpr int kSilentAacFrameSize = 23;
extern const uint8_t kSilentAacFrame[kSilentAacFrameSize];

// A row: start and end (microseconds), speed. A row that must match nothing
// (no bounds, or no speed given) has its start above its end.
using VariableRow = std::array<float, 3>;

// 0.25 stays; other speeds below 0.5 become 0.25, speeds above 8 become 8.
float ClampVariableSpeed(float speed);

// Limits of one message, so that a host call with a huge text returns at
// once and writes a few log lines: more ranges than kMaxVariableRanges, or a
// text longer than kMaxVariableMsgBytes (far more than that many ranges
// take), is refused as too large before anything is built. Only the first
// kLoggedVariableRanges ranges are logged one by one.
constexpr size_t kMaxVariableRanges = 4096;
constexpr size_t kMaxVariableMsgBytes = 1u << 20;
constexpr int kLoggedVariableRanges = 8;

enum class VariableMsgVerdict {
  kAccepted,
  kRefused,   // not a message of ranges (see ParseVariableRanges)
  kTooLarge,  // beyond the limits above
};

// Builds the rows of `msg` for a duration in microseconds. Too large beyond
// the limits above, whatever the duration. Accepted with no rows for an
// empty or null message, a duration of 0 (a live input), or a
// "speed" that is not an array. Refused for text that is not a JSON object, a
// missing or null "speed", or an element whose members are of the wrong type
// (an element that is not an object, a fraction or a speed that is not a
// number). Fractions outside 0 to 1 count as 0. `rows` is left empty unless
// accepted. Logs as it goes, a bounded number of lines.
VariableMsgVerdict ParseVariableRanges(const char* msg, int64_t totalDurationUs, std::vector<VariableRow>* rows);

// Index of the first row whose start and end (truncated to integers)
// enclose pts, or -1.
int FindVariableRange(const float (*rows)[3], int count, int64_t pts);

constexpr int kVariableCounterStep = 100;

// The counters step by kVariableCounterStep per frame or packet in a range;
// a speed factor s gives k = (int)(s x 100) (fast) or (int)(s x 200) (the
// slow audio rule).
// True when floor(count / k) has advanced with this step: over many steps
// that happens 100 / k of the time (a speed of 2.3 keeps about one frame in
// 2.3). Count 0 always advances.
bool CounterAdvances(int64_t count, int k);

// Inside a slow range from 0.5 to 1.0, how many times the frame (or the
// packet's silent frame) at counter `count` is shown: the step of 100 over
// k = (int)(speed x 100), so over a run 1 / speed times on average.
int SlowShowings(float speed, int64_t count);

struct VariableFrameDecision {
  bool keep = true;
  int duplicates = 0;      // copies queued before the frame
  bool countsStep = true;  // the video counter steps for this frame
};
// A decoded frame inside a range of `speed`, the counter before it, its pts,
// the input's last video pts and the cut-last-pts setting (-1 unset).
VariableFrameDecision DecideVariableFrame(float speed, int64_t count, int64_t pts, int64_t lastVideoPts,
                                          int64_t cutLastPts);

struct VariableAudioDecision {
  int silentFrames = 0;  // kSilentAacFrame handed over this many times (0: the packet is dropped)
  int longLogFrames = 0;  // of which, logged with the long line
  bool countsStep = true;
};
// An audio packet inside a range of `speed`, the audio counter before it.
VariableAudioDecision DecideVariableAudio(float speed, int64_t count);
