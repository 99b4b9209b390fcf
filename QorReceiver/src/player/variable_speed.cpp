// Variable-speed playback: the message parse and the rules. The range table
// and where each thread stands in it are QorVariableSpeedState's
// (variable_speed_state.h); the player's steps that the decode threads call
// are in variable_speed_steps.cpp.
#include "player/variable_speed.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "tamrel_logger.h"

const uint8_t kSilentAacFrame[kSilentAacFrameSize] = {0xDE, 0x02, 0x00, 0x4C, 0x61, 0x76, 0x63, 0x35,
                                                      0x38, 0x2E, 0x33, 0x35, 0x2E, 0x31, 0x30, 0x30,
                                                      0x00, 0x42, 0x20, 0x08, 0xC1, 0x18, 0x38};

namespace {

constexpr const char* kParseFunc = "CQorBasePlayer::parseVariableMsg";
// Bounds of a row that must match nothing.
constexpr VariableRow kNoRange = {1.0f, 0.0f, 1.0f};

// A fraction of the duration: a number from 0 to 1; a missing member is 0.
// False for a member of another type. `logged`: a fraction outside is logged.
bool ReadFraction(const Json::Value& element, const char* name, float* out, bool logged) {
  const Json::Value& v = element[name];
  if (v.isNull()) {
    *out = 0.0f;
    return true;
  }
  if (!v.isNumeric()) return false;
  double fraction = v.asDouble();
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    if (logged) TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "%s percentage:%f less 0 or more than 1.0", name, fraction);
    fraction = 0.0;
  }
  *out = static_cast<float>(fraction);
  return true;
}

// Truncates a row bound towards zero into the 64-bit timeline.
int64_t Bound(float value) {
  if (!(value > -9.2e18f && value < 9.2e18f)) return value > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(value);
}

int SpeedStep(float speed, int scale) { return std::max(1, static_cast<int>(speed * scale)); }

}  // namespace

float ClampVariableSpeed(float speed) {
  if (speed == 0.25f) return speed;
  if (!(speed >= 0.5f)) return 0.25f;
  if (speed > 8.0f) return 8.0f;
  return speed;
}

VariableMsgVerdict ParseVariableRanges(const char* msg, int64_t totalDurationUs, std::vector<VariableRow>* rows) {
  rows->clear();
  // Measured no further than the limit: a huge text costs nothing more. Too
  // large whatever the input, a live one included.
  const size_t length = msg ? strnlen(msg, kMaxVariableMsgBytes + 1) : 0;
  if (length > kMaxVariableMsgBytes) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg longer than %zu bytes: refused", kMaxVariableMsgBytes);
    return VariableMsgVerdict::kTooLarge;
  }
  if (length == 0 || totalDurationUs == 0) {
    TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg NULL || totalDuration is :%lld",
           static_cast<long long>(totalDurationUs));
    return VariableMsgVerdict::kAccepted;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(msg, msg + length, &root, &errors) || !root.isObject()) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg error");
    return VariableMsgVerdict::kRefused;
  }
  const Json::Value& speed = root["speed"];
  const Json::ArrayIndex count = speed.isArray() ? speed.size() : 0;
  TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed.size():%zd ", static_cast<size_t>(count));
  if (speed.isNull()) {
    TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed.isNull()");
    return VariableMsgVerdict::kRefused;
  }
  if (count > kMaxVariableRanges) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg has %u ranges, more than %zu: refused",
           static_cast<unsigned>(count), kMaxVariableRanges);
    return VariableMsgVerdict::kTooLarge;
  }
  rows->reserve(count);
  const double duration = static_cast<double>(totalDurationUs);
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    // The lines of the first ranges are enough to follow a message.
    const bool logged = i < static_cast<Json::ArrayIndex>(kLoggedVariableRanges);
    const Json::Value& element = speed[i];
    if (element.isNull()) {
      if (logged) TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed[%d].isNull()", static_cast<int>(i));
      rows->push_back(kNoRange);
      continue;
    }
    float start = 0.0f, end = 0.0f;
    if (!element.isObject() || !ReadFraction(element, "startpts", &start, logged) ||
        !ReadFraction(element, "endpts", &end, logged) ||
        !(element["variable"].isNull() || element["variable"].isNumeric())) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg speed[%d] is not an object of numbers", static_cast<int>(i));
      rows->clear();
      return VariableMsgVerdict::kRefused;
    }
    VariableRow row = kNoRange;
    if (start != 0.0f || end != 0.0f) {
      row[0] = static_cast<float>(duration * start);
      row[1] = static_cast<float>(duration * end);
      if (logged)
        TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc,
               "testjson m_videoStreamInfo.totalDuration:%lld startpts:%f %f endpts:%f %f ",
               static_cast<long long>(totalDurationUs), start, row[0], end, row[1]);
    }
    if (element["variable"].isNull()) {
      // No speed given: the row matches nothing.
      row = kNoRange;
    } else {
      float given = element["variable"].asFloat();
      float clamped = ClampVariableSpeed(given);
      if (clamped != given && logged)
        TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "force set m_variableInfo[i][2]:%f to %f", given, clamped);
      row[2] = clamped;
    }
    if (logged) TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "testjson startpts:%f endpts:%f variable:%f", row[0], row[1], row[2]);
    rows->push_back(row);
  }
  if (count > static_cast<Json::ArrayIndex>(kLoggedVariableRanges))
    TAMREL_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg: %u more ranges taken without a line each",
           static_cast<unsigned>(count - kLoggedVariableRanges));
  return VariableMsgVerdict::kAccepted;
}

int FindVariableRange(const float (*rows)[3], int count, int64_t pts) {
  if (!rows) return -1;
  for (int i = 0; i < count; ++i) {
    if (Bound(rows[i][0]) <= pts && pts <= Bound(rows[i][1])) return i;
  }
  return -1;
}

bool CounterAdvances(int64_t count, int k) {
  if (count <= 0 || k <= 0) return true;
  return count / k != (count - kVariableCounterStep) / k;
}

int SlowShowings(float speed, int64_t count) {
  const int k = std::max(1, static_cast<int>(std::lround(speed * 100)));
  if (count < 0) count = 0;
  return static_cast<int>((count + kVariableCounterStep) / k - count / k);
}

VariableFrameDecision DecideVariableFrame(float speed, int64_t count, int64_t pts, int64_t lastVideoPts,
                                          int64_t cutLastPts) {
  VariableFrameDecision d;
  if (speed > 1.0f) {
    d.keep = CounterAdvances(count, SpeedStep(speed, 100)) || (lastVideoPts != -1 && pts == lastVideoPts) ||
             (cutLastPts != -1 && (cutLastPts < 1 || pts > cutLastPts));
  } else if (speed >= 0.5f) {
    // Shown 1 / speed times on average: 0.5 twice, 0.75 four times in three,
    // 1.0 once.
    d.duplicates = std::max(0, SlowShowings(speed, count) - 1);
  } else {
    d.duplicates = 3;
    d.countsStep = false;
  }
  return d;
}

VariableAudioDecision DecideVariableAudio(float speed, int64_t count) {
  VariableAudioDecision d;
  if (speed > 1.0f) {
    d.silentFrames = CounterAdvances(count, SpeedStep(speed, 100)) ? 1 : 0;
  } else if (speed >= 0.5f) {
    // As the pictures: 1 / speed silent frames per packet on average.
    d.silentFrames = std::max(1, SlowShowings(speed, count));
    d.longLogFrames = d.silentFrames - 1;
  } else {
    d.longLogFrames = 3;
    d.silentFrames = 4;
    d.countsStep = false;
  }
  return d;
}
