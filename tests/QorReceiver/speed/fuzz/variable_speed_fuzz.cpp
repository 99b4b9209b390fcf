// libFuzzer target of the variable-speed message and the rules built from
// it: any text as the message of Start and of an update, for any duration,
// then pictures and audio packets stepped through the ranges as the decode
// threads step them. What must hold: a message is accepted, refused or too
// large, and only an accepted one changes the ranges in force; every range
// has a speed the rules allow; a lookup finds what the table says; the
// decisions stay within their bounds; the variable timelines move by one
// interval per picture and by 1024 samples per audio frame.
//
// Input: 8 bytes duration (µs), 4 bytes picture interval (µs), 4 bytes
// sample rate, 1 byte number of probes, 1 byte options (a seek, a cut-last
// pts), then the message text.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "player/variable_speed.h"
#include "player/variable_speed_state.h"
#include "tamrel_logger.h"

namespace {

template <typename T>
T Take(const uint8_t* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// duration x at / of, within the 64-bit timeline.
int64_t Spread(int64_t duration, int at, int of) {
  const double v = static_cast<double>(duration) * at / of;
  if (!(v > -9.2e18 && v < 9.2e18)) return v > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(v);
}

bool AllowedSpeed(float s) { return s == 0.25f || (s >= 0.5f && s <= 8.0f); }

constexpr size_t kHeaderBytes = 18;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes || size > (2u << 20)) return 0;
  const int64_t duration = Take<int64_t>(data);
  const int interval = Take<int32_t>(data + 8);
  const int samplerate = Take<int32_t>(data + 12);
  const int probes = data[16];
  const uint8_t options = data[17];
  const std::string msg(reinterpret_cast<const char*>(data + kHeaderBytes), size - kHeaderBytes);

  std::vector<VariableRow> rows;
  const VariableMsgVerdict verdict = ParseVariableRanges(msg.c_str(), duration, &rows);
  if (verdict != VariableMsgVerdict::kAccepted && !rows.empty()) __builtin_trap();
  const size_t length = std::strlen(msg.c_str());
  if ((length > kMaxVariableMsgBytes) != (verdict == VariableMsgVerdict::kTooLarge)) __builtin_trap();
  if (length <= kMaxVariableMsgBytes && (duration == 0 || length == 0) &&
      (verdict != VariableMsgVerdict::kAccepted || !rows.empty()))
    __builtin_trap();
  if (rows.size() > kMaxVariableRanges) __builtin_trap();
  for (const VariableRow& row : rows) {
    if (!AllowedSpeed(row[2]) || std::isnan(row[0]) || std::isnan(row[1])) __builtin_trap();
  }

  // Start's copy of the message (cut to its buffer), then an update with the
  // whole text: a refused update leaves the ranges of the first.
  QorVariableSpeedState state;
  state.SetMessage(msg.c_str());
  VariableMsgVerdict first = VariableMsgVerdict::kAccepted;
  const bool started = state.Parse(state.Message(), duration, &first);
  if (started != (first == VariableMsgVerdict::kAccepted)) __builtin_trap();
  const bool hadRanges = state.HasRanges();
  VariableMsgVerdict update = VariableMsgVerdict::kAccepted;
  const bool updated = state.Parse(msg.c_str(), duration, &update);
  if (update != verdict || updated != (verdict == VariableMsgVerdict::kAccepted)) __builtin_trap();
  if (updated ? state.HasRanges() != !rows.empty() : state.HasRanges() != hadRanges) __builtin_trap();
  if (options & 1) state.SetCutLastPts(options & 2 ? 0 : duration / 2);
  const int64_t lastVideoPts = options & 4 ? duration : -1;
  const int seekAt = (options >> 3) % (probes + 1);
  const int audioStep = samplerate > 0 ? static_cast<int>(1024000000LL / samplerate) : 0;
  // The variable timelines as the rules state them: 0 until a range was
  // entered, then the first pts and one step per picture or audio frame.
  bool videoEntered = false, audioEntered = false;
  int64_t videoLast = 0, audioLast = 0;
  for (int i = 0; i <= probes; ++i) {
    // Spread over the duration (a negative one too), and one before the start.
    const int64_t pts = probes == 0 ? 0 : Spread(duration, i - 1, probes);
    if (i == seekAt && state.ResetAfterSeek()) {
      videoEntered = audioEntered = false;
      videoLast = audioLast = 0;
    }

    float speed = 0.0f;
    const bool found = state.Lookup(pts, &speed);
    if (found && !AllowedSpeed(speed)) __builtin_trap();
    if (updated && found != (FindVariableRange(reinterpret_cast<const float(*)[3]>(rows.data()),
                                               static_cast<int>(rows.size()), pts) >= 0))
      __builtin_trap();

    VariableFrameDecision frame;
    if (state.VideoStep(pts, false, lastVideoPts, &frame, &speed)) {
      videoEntered = true;
      if (!found || !state.Mute() || frame.duplicates < 0 || frame.duplicates > 3) __builtin_trap();
      if (speed > 1.0f ? frame.duplicates != 0 : !frame.keep) __builtin_trap();
      if (speed < 0.5f && frame.duplicates != 3) __builtin_trap();
      if (lastVideoPts != -1 && pts == lastVideoPts && !frame.keep) __builtin_trap();
    } else if (found || state.Mute()) {
      __builtin_trap();
    }
    for (int copy = 0; copy <= frame.duplicates; ++copy) {
      const int64_t expected = !videoEntered ? pts : videoLast == 0 ? pts : videoLast + interval;
      if (state.NextVideoPts(pts, interval) != expected) __builtin_trap();
      if (videoEntered) videoLast = expected;
    }

    VariableAudioDecision audio;
    if (state.AudioStep(pts, false, &audio, &speed)) {
      audioEntered = true;
      if (audio.silentFrames < 0 || audio.silentFrames > 4 || audio.longLogFrames > audio.silentFrames)
        __builtin_trap();
      if (speed <= 1.0f && audio.silentFrames < 1) __builtin_trap();
    }
    for (int k = 0; k < (audio.silentFrames > 0 ? audio.silentFrames : 1); ++k) {
      const int64_t expected = !audioEntered ? pts : audioLast == 0 ? pts : audioLast + audioStep;
      if (state.NextAudioPts(pts, samplerate) != expected) __builtin_trap();
      if (audioEntered) audioLast = expected;
    }
  }
  state.Clear();
  if (state.HasRanges()) __builtin_trap();
  return 0;
}
