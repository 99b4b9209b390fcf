// QorVariableSpeedState: a player's variable-speed ranges and where each
// decode thread stands in them (the rules themselves: variable_speed.h).
//
// - m_variableMsg: the message given to Start (host thread, before the
//   receive thread runs); Process builds the table from it.
// - the range table (m_variableInfo, m_variableCount), guarded by
//   m_variableLock (a leaf): built by the receive thread (Process), rebuilt
//   by a host thread (UpdateVariableMsg) and freed by Close; both decode
//   threads look ranges up under the lock. A rebuilt table is swapped in
//   whole and the old one freed after the swap.
// - video thread: m_variableVideoCount, m_reVideoFirst, m_reVideoLastPts
//   (the variable timeline of the pictures) and m_variableMute (the last
//   picture lies in a range; the render and audio threads read it);
// - audio thread: m_variableAudioCount, m_reAudioFirst, m_reAudioLastPts;
// - the video thread's seek reset clears both sets;
// - m_cutLastPts: written by a host thread, read by the video thread.
// Counters, flags and timelines are atomics.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/lock_order.h"
#include "player/variable_speed.h"

class QorVariableSpeedState {
 public:
  static constexpr int kMessageCapacity = 260;

  QorVariableSpeedState() = default;
  ~QorVariableSpeedState();
  QorVariableSpeedState(const QorVariableSpeedState&) = delete;
  QorVariableSpeedState& operator=(const QorVariableSpeedState&) = delete;

  // The message of Start (null empties it; texts of up to 259 characters).
  void SetMessage(const char* msg);
  const char* Message() const { return m_variableMsg; }

  // The range table. Parse replaces it with the message's ranges; a refused
  // message leaves it as it was (*verdict tells why). Clear frees it.
  bool Parse(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict);
  bool Clear();
  bool HasRanges();
  // The speed of the first range enclosing pts; false outside every range.
  bool Lookup(int64_t pts, float* speed);

  // Video thread. A picture at pts: outside every range (or while a seek is
  // in progress) false, and the picture is no longer in a range; inside one
  // the rule's decision for it, the counter stepped, and its range's speed.
  bool VideoStep(int64_t pts, bool seekInProgress, int64_t lastVideoPts, VariableFrameDecision* decision,
                 float* speed);
  // The variable pts of the next picture (or copy) at pts; the timeline
  // moves by `intervalUs` a picture once a range has been entered.
  int64_t NextVideoPts(int64_t pts, int intervalUs);
  // The first picture at or after a seek's target: both timelines start
  // again. False when neither thread had entered a range.
  bool ResetAfterSeek();
  bool Mute() const { return m_variableMute.load(); }
  int VideoCount() const { return m_variableVideoCount.load(); }

  // Audio thread. A packet at pts: as VideoStep, with the audio rule.
  bool AudioStep(int64_t pts, bool seekInProgress, VariableAudioDecision* decision, float* speed);
  // The variable pts of the next audio frame at pts: 1024 samples of
  // `samplerate` later than the last one once a range has been entered.
  int64_t NextAudioPts(int64_t pts, int samplerate);
  int AudioCount() const { return m_variableAudioCount.load(); }

  void SetCutLastPts(int64_t pts) { m_cutLastPts = pts; }
  int64_t CutLastPts() const { return m_cutLastPts.load(); }

 private:
  char m_variableMsg[kMessageCapacity] = {};
  QorMutex m_variableLock{QorLockRank::kLeaf, "m_variableLock"};  // guards the two below
  int m_variableCount = 0;
  float (*m_variableInfo)[3] = nullptr;  // rows {start, end, speed}
  std::atomic<int> m_variableVideoCount{0};
  std::atomic<int> m_variableAudioCount{0};
  std::atomic<bool> m_reVideoFirst{false};
  std::atomic<bool> m_reAudioFirst{false};
  std::atomic<int64_t> m_reVideoLastPts{0};
  std::atomic<int64_t> m_reAudioLastPts{0};
  std::atomic<bool> m_variableMute{false};
  std::atomic<int64_t> m_cutLastPts{-1};
};
