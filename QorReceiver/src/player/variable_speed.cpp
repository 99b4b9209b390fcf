// Variable-speed playback: the message parse, the range table of the player
// and the steps the video decode thread (HandOffFrame) and the audio decode
// thread call for each frame and packet.
//
// The table (m_variableInfo, m_variableCount) is written by the receive
// thread (Process, Close) and by a host thread (UpdateVariableMsg) and read
// by both decode threads: every access holds m_variableLock, a rebuilt table
// is swapped in whole and the old one freed after the swap. The counters,
// flags and variable-pts accumulators are each written by one decode thread
// (and cleared by the video thread's seek reset), as atomics.
#include "player/variable_speed.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "player/base_player.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

#define VS_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

const uint8_t kSilentAacFrame[kSilentAacFrameSize] = {0xDE, 0x02, 0x00, 0x4C, 0x61, 0x76, 0x63, 0x35,
                                                      0x38, 0x2E, 0x33, 0x35, 0x2E, 0x31, 0x30, 0x30,
                                                      0x00, 0x42, 0x20, 0x08, 0xC1, 0x18, 0x38};

namespace {

constexpr const char* kParseFunc = "CQorBasePlayer::parseVariableMsg";
constexpr int kCounterStep = 100;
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
    if (logged) VS_LOG(TAMREL_LOG_INFO, kParseFunc, "%s percentage:%f less 0 or more than 1.0", name, fraction);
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
    VS_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg longer than %zu bytes: refused", kMaxVariableMsgBytes);
    return VariableMsgVerdict::kTooLarge;
  }
  if (length == 0 || totalDurationUs == 0) {
    VS_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg NULL || totalDuration is :%lld",
           static_cast<long long>(totalDurationUs));
    return VariableMsgVerdict::kAccepted;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(msg, msg + length, &root, &errors) || !root.isObject()) {
    VS_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg error");
    return VariableMsgVerdict::kRefused;
  }
  const Json::Value& speed = root["speed"];
  const Json::ArrayIndex count = speed.isArray() ? speed.size() : 0;
  VS_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed.size():%zd ", static_cast<size_t>(count));
  if (speed.isNull()) {
    VS_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed.isNull()");
    return VariableMsgVerdict::kRefused;
  }
  if (count > kMaxVariableRanges) {
    VS_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg has %u ranges, more than %zu: refused",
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
      if (logged) VS_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg speed[%d].isNull()", static_cast<int>(i));
      rows->push_back(kNoRange);
      continue;
    }
    float start = 0.0f, end = 0.0f;
    if (!element.isObject() || !ReadFraction(element, "startpts", &start, logged) ||
        !ReadFraction(element, "endpts", &end, logged) ||
        !(element["variable"].isNull() || element["variable"].isNumeric())) {
      VS_LOG(TAMREL_LOG_ERROR, kParseFunc, "variableMsg speed[%d] is not an object of numbers", static_cast<int>(i));
      rows->clear();
      return VariableMsgVerdict::kRefused;
    }
    VariableRow row = kNoRange;
    if (start != 0.0f || end != 0.0f) {
      row[0] = static_cast<float>(duration * start);
      row[1] = static_cast<float>(duration * end);
      if (logged)
        VS_LOG(TAMREL_LOG_INFO, kParseFunc,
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
        VS_LOG(TAMREL_LOG_INFO, kParseFunc, "force set m_variableInfo[i][2]:%f to %f", given, clamped);
      row[2] = clamped;
    }
    if (logged) VS_LOG(TAMREL_LOG_INFO, kParseFunc, "testjson startpts:%f endpts:%f variable:%f", row[0], row[1], row[2]);
    rows->push_back(row);
  }
  if (count > static_cast<Json::ArrayIndex>(kLoggedVariableRanges))
    VS_LOG(TAMREL_LOG_INFO, kParseFunc, "variableMsg: %u more ranges taken without a line each",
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
  return count / k != (count - kCounterStep) / k;
}

VariableFrameDecision DecideVariableFrame(float speed, int64_t count, int64_t pts, int64_t lastVideoPts,
                                          int64_t cutLastPts) {
  VariableFrameDecision d;
  if (speed > 1.0f) {
    d.keep = CounterAdvances(count, SpeedStep(speed, 100)) || (lastVideoPts != -1 && pts == lastVideoPts) ||
             (cutLastPts != -1 && (cutLastPts < 1 || pts > cutLastPts));
  } else if (speed >= 0.5f) {
    d.duplicates = 1;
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
    d.longLogFrames = CounterAdvances(count, SpeedStep(speed, 200)) ? 1 : 0;
    d.silentFrames = d.longLogFrames + 1;
  } else {
    d.longLogFrames = 3;
    d.silentFrames = 4;
    d.countsStep = false;
  }
  return d;
}

// ---- The player's table ----

bool CQorBasePlayer::clearVariableMsg() {
  float(*old)[3] = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_variableLock);
    old = m_variableInfo;
    m_variableInfo = nullptr;
    m_variableCount = 0;
  }
  if (old) {
    VS_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::clearVariableMsg", "free m_variableInfo begin");
    delete[] old;
    VS_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::clearVariableMsg", "free m_variableInfo end");
  }
  return true;
}

bool CQorBasePlayer::parseVariableMsg(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict) {
  std::vector<VariableRow> rows;
  const VariableMsgVerdict v = ParseVariableRanges(msg, totalDurationUs, &rows);
  if (verdict) *verdict = v;
  // A refused message leaves the ranges in force as they were.
  if (v != VariableMsgVerdict::kAccepted) return false;
  if (rows.empty()) return clearVariableMsg();
  float(*table)[3] = new (std::nothrow) float[rows.size()][3];
  if (!table) return false;
  for (size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), table[i]);
  float(*old)[3] = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_variableLock);
    old = m_variableInfo;
    m_variableInfo = table;
    m_variableCount = static_cast<int>(rows.size());
  }
  delete[] old;  // another update may have come in between
  return true;
}

bool CQorBasePlayer::HasVariableRanges() {
  std::lock_guard<std::mutex> lock(m_variableLock);
  return m_variableCount > 0;
}

bool CQorBasePlayer::LookupVariableSpeed(int64_t pts, float* speed) {
  std::lock_guard<std::mutex> lock(m_variableLock);
  if (!m_variableInfo) return false;
  int row = FindVariableRange(m_variableInfo, m_variableCount, pts);
  if (row < 0) return false;
  *speed = m_variableInfo[row][2];
  return true;
}

// ---- Video decode thread ----

int64_t CQorBasePlayer::NextVideoVariablePts(int64_t pts) {
  if (!m_reVideoFirst.load()) return pts;
  int64_t last = m_reVideoLastPts.load();
  int64_t variablePts = last == 0 ? pts : last + GetFrameInterval(true);
  m_reVideoLastPts = variablePts;
  return variablePts;
}

bool CQorBasePlayer::VariableSpeedVideoStep(QorFrame* frame, int* duplicates, float* speedOut) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  *duplicates = 0;
  float speed = 1.0f;
  if (m_bHasSeekPosition.load() || !LookupVariableSpeed(frame->pts, &speed)) {
    m_variableMute = false;
    return true;
  }
  m_variableMute = true;
  m_reVideoFirst = true;
  int64_t count = m_variableVideoCount.load();
  VariableFrameDecision d = DecideVariableFrame(speed, count, frame->pts, m_lastVideoPts.load(), m_cutLastPts.load());
  if (d.countsStep) m_variableVideoCount = count > INT_MAX - kCounterStep ? 0 : static_cast<int>(count) + kCounterStep;
  if (!d.keep) {
    VS_LOG(TAMREL_LOG_INFO, kFunc, "drop a frame:%lld m_showRenderFrame.Size():%d  m_freeRenderFrame:%d",
           static_cast<long long>(frame->pts), static_cast<int>(m_showRenderFrame.Size()),
           static_cast<int>(m_freeRenderFrame.Size()));
    return false;
  }
  *duplicates = d.duplicates;
  *speedOut = speed;
  return true;
}

QorFrame* CQorBasePlayer::DuplicateVariableFrame(const QorFrame* frame, float speedForLog) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  QorFrame* copy = AllocFrame(m_videoFrameFormat, frame->width, frame->height);
  if (!copy) {
    VS_LOG(TAMREL_LOG_ERROR, kFunc, "no memory for a slow-motion copy of %lld", static_cast<long long>(frame->pts));
    return nullptr;
  }
  if (copy->data && frame->data) std::memcpy(copy->data, frame->data, static_cast<size_t>(std::min(copy->size, frame->size)));
  copy->pts = frame->pts;
  copy->variablepts = NextVideoVariablePts(frame->pts);
  if (speedForLog >= 0.5f) {
    VS_LOG(TAMREL_LOG_INFO, kFunc,
           "copy a video pts: %lld m_decVideoLastPts:%lld variablepts:%lld m_showRenderFrame.Size:%d variableSpeed:%d "
           "m_variableInfo[variableRange][2]: %f",
           static_cast<long long>(copy->pts), static_cast<long long>(m_decVideoLastPts.load()),
           static_cast<long long>(copy->variablepts), static_cast<int>(m_showRenderFrame.Size()),
           m_variableVideoCount.load(), speedForLog);
  } else {
    VS_LOG(TAMREL_LOG_INFO, kFunc,
           "copy a video pts: %lld m_decVideoLastPts:%lld variablepts:%lld m_showRenderFrame.Size:%d "
           "m_freeRenderFrame.Size:%d",
           static_cast<long long>(copy->pts), static_cast<long long>(m_decVideoLastPts.load()),
           static_cast<long long>(copy->variablepts), static_cast<int>(m_showRenderFrame.Size()),
           static_cast<int>(m_freeRenderFrame.Size()));
  }
  return copy;
}

// ---- Audio decode thread ----

int64_t CQorBasePlayer::NextAudioVariablePts(int64_t pts) {
  if (!m_reAudioFirst.load()) return pts;
  int64_t last = m_reAudioLastPts.load();
  int64_t variablePts;
  if (last == 0) {
    VS_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::AudioDecoding", "m_reAudioLastPts == 0");
    variablePts = pts;
  } else {
    const int samplerate = static_cast<int>(m_audioStreamInfo.samplerate);
    variablePts = last + (samplerate > 0 ? static_cast<int>(1024000000LL / samplerate) : 0);
  }
  m_reAudioLastPts = variablePts;
  return variablePts;
}

bool CQorBasePlayer::VariableSpeedAudioStep(const QorPacket* packet, VariableAudioDecision* decision, float* speed) {
  if (m_bHasSeekPosition.load() || !LookupVariableSpeed(packet->pts, speed)) return false;
  m_reAudioFirst = true;
  int64_t count = m_variableAudioCount.load();
  *decision = DecideVariableAudio(*speed, count);
  if (decision->countsStep)
    m_variableAudioCount = count > INT_MAX - kCounterStep ? 0 : static_cast<int>(count) + kCounterStep;
  return true;
}

void CQorBasePlayer::EmitSilentAudio(int64_t pts, const VariableAudioDecision& decision, float speed) {
  static const char kFunc[] = "CQorBasePlayer::AudioDecoding";
  for (int i = 0; i < decision.silentFrames; ++i) {
    int64_t variablePts = NextAudioVariablePts(pts);
    if (i < decision.longLogFrames) {
      VS_LOG(TAMREL_LOG_INFO, kFunc,
             "decode audio a frame pts:%lld pFrame->variablepts:%lld m_variableAudioCount:%d "
             "m_variableInfo[variableRange][2]:%f",
             static_cast<long long>(pts), static_cast<long long>(variablePts), m_variableAudioCount.load(), speed);
    } else {
      VS_LOG(TAMREL_LOG_INFO, kFunc, "decode audio a frame pts:%lld pFrame->variablepts:%lld",
             static_cast<long long>(pts), static_cast<long long>(variablePts));
    }
    QorAudioCallback callback = m_audioDecodeCallback.load();
    if (!callback) continue;
    // The host gets its own copy: the pointer is only valid during the call.
    uint8_t silent[kSilentAacFrameSize];
    std::memcpy(silent, kSilentAacFrame, sizeof silent);
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING)
      callback(m_userData.load(), m_jSdkObject, silent, kSilentAacFrameSize, static_cast<int>(pts),
               static_cast<int>(variablePts));
  }
}
