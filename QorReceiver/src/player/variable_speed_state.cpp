/*
 * Holds the variable-speed range table behind a leaf lock, together with the counters and
 * timelines each decode thread advances. Parse builds a new table outside the lock and swaps it
 * in, freeing the old one afterwards. VideoStep and AudioStep look up a range, apply the pure
 * rules from variable_speed.h and step their counter. NextVideoPts and NextAudioPts then rewrite
 * the timeline once a range has been entered, and ResetAfterSeek restarts both timelines.
 */
#include "player/variable_speed_state.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "tamrel_logger.h"

namespace {

// The next value of a counter that steps by kVariableCounterStep; it starts
// again at 0 rather than overflow.
int Stepped(int64_t count) {
  // Wraps to 0 rather than overflow int: with a step of 100, INT_MAX - 50 yields 0, while 200
  // yields 300.
  return count > INT_MAX - kVariableCounterStep ? 0 : static_cast<int>(count) + kVariableCounterStep;
}

}  // namespace

QorVariableSpeedState::~QorVariableSpeedState() { delete[] m_variableInfo; }

void QorVariableSpeedState::SetMessage(const char* msg) {
  if (msg) {
    // At most 259 characters are copied, so the last byte keeps the '\0' from the zero-initialised
    // array; a longer text is cut.
    std::strncpy(m_variableMsg, msg, kMessageCapacity - 1);
  } else {
    m_variableMsg[0] = '\0';
  }
}

bool QorVariableSpeedState::Clear() {
  float(*old)[3] = nullptr;
  {
    std::lock_guard<QorMutex> lock(m_variableLock);
    old = m_variableInfo;
    m_variableInfo = nullptr;
    m_variableCount = 0;
  }
  // The free happens after the lock is released, so the lock is held only for the pointer swap.
  if (old) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::clearVariableMsg", "free m_variableInfo begin");
    delete[] old;
    TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::clearVariableMsg", "free m_variableInfo end");
  }
  return true;
}

bool QorVariableSpeedState::Parse(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict) {
  std::vector<VariableRow> rows;
  const VariableMsgVerdict v = ParseVariableRanges(msg, totalDurationUs, &rows);
  if (verdict) *verdict = v;
  // A refused message leaves the ranges in force as they were.
  if (v != VariableMsgVerdict::kAccepted) return false;
  // An accepted message with no rows (empty text, or a duration of 0) removes the ranges.
  if (rows.empty()) return Clear();
  float(*table)[3] = new (std::nothrow) float[rows.size()][3];
  // A failed allocation keeps the old table in force.
  if (!table) return false;
  for (size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), table[i]);
  float(*old)[3] = nullptr;
  {
    std::lock_guard<QorMutex> lock(m_variableLock);
    old = m_variableInfo;
    m_variableInfo = table;
    m_variableCount = static_cast<int>(rows.size());
  }
  delete[] old;  // another update may have come in between
  return true;
}

bool QorVariableSpeedState::HasRanges() {
  std::lock_guard<QorMutex> lock(m_variableLock);
  return m_variableCount > 0;
}

bool QorVariableSpeedState::Lookup(int64_t pts, float* speed) {
  std::lock_guard<QorMutex> lock(m_variableLock);
  if (!m_variableInfo) return false;
  int row = FindVariableRange(m_variableInfo, m_variableCount, pts);
  if (row < 0) return false;
  *speed = m_variableInfo[row][2];
  return true;
}

bool QorVariableSpeedState::VideoStep(int64_t pts, bool seekInProgress, int64_t lastVideoPts,
                                      VariableFrameDecision* decision, float* speed) {
  // While a seek is in progress, or when pts lies outside every range, the picture counts as
  // unranged and the mute flag drops.
  if (seekInProgress || !Lookup(pts, speed)) {
    m_variableMute = false;
    return false;
  }
  m_variableMute = true;
  // From now on NextVideoPts rewrites the timeline, and ResetAfterSeek has something to reset.
  m_reVideoFirst = true;
  const int64_t count = m_variableVideoCount.load();
  *decision = DecideVariableFrame(*speed, count, pts, lastVideoPts, m_cutLastPts.load());
  // Only the rule for speeds below 0.5 leaves the counter where it is.
  if (decision->countsStep) m_variableVideoCount = Stepped(count);
  return true;
}

int64_t QorVariableSpeedState::NextVideoPts(int64_t pts, int intervalUs) {
  if (!m_reVideoFirst.load()) return pts;
  const int64_t last = m_reVideoLastPts.load();
  // The first picture keeps its own pts, and later ones follow at fixed intervals: a last pts of
  // 40000 with an interval of 33333 gives 73333.
  const int64_t variablePts = last == 0 ? pts : last + intervalUs;
  m_reVideoLastPts = variablePts;
  return variablePts;
}

bool QorVariableSpeedState::ResetAfterSeek() {
  // Nothing is reset unless the video thread has entered a range since the last reset.
  if (!m_reVideoFirst.load()) return false;
  m_reVideoFirst = false;
  m_reAudioFirst = false;
  m_variableVideoCount = 0;
  m_variableAudioCount = 0;
  m_reVideoLastPts = 0;
  m_reAudioLastPts = 0;
  return true;
}

bool QorVariableSpeedState::AudioStep(int64_t pts, bool seekInProgress, VariableAudioDecision* decision,
                                      float* speed) {
  // Unlike VideoStep, this leaves the mute flag alone, since only the video thread writes it.
  if (seekInProgress || !Lookup(pts, speed)) return false;
  m_reAudioFirst = true;
  const int64_t count = m_variableAudioCount.load();
  *decision = DecideVariableAudio(*speed, count);
  if (decision->countsStep) m_variableAudioCount = Stepped(count);
  return true;
}

int64_t QorVariableSpeedState::NextAudioPts(int64_t pts, int samplerate) {
  if (!m_reAudioFirst.load()) return pts;
  const int64_t last = m_reAudioLastPts.load();
  int64_t variablePts;
  if (last == 0) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::AudioDecoding", "m_reAudioLastPts == 0");
    variablePts = pts;
  } else {
    // Each AAC frame is 1024 samples, so the step is 1024 x 10^6 / samplerate microseconds: 44100
    // Hz gives 23219. A samplerate of 0 or less repeats the last pts.
    variablePts = last + (samplerate > 0 ? static_cast<int>(1024000000LL / samplerate) : 0);
  }
  m_reAudioLastPts = variablePts;
  return variablePts;
}
