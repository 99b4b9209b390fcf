#include "player/player_rules.h"

#include <algorithm>

namespace {

bool OverLimit(const QueueView& q, int64_t playedUs, int64_t aheadUs, size_t maxCount) {
  if (q.count == 0) return false;
  if (q.count > maxCount) return true;
  return playedUs != 0 && q.tailPts - playedUs > aheadUs;
}

bool OverCeiling(const QueueView& q, size_t maxCount) {
  return q.count > 0 && (q.count > maxCount || q.tailPts - q.headPts > kLiftedSpanUs);
}

}  // namespace

bool ReadAheadFull(const ReadAheadInput& in) {
  bool videoFull = OverLimit(in.video, in.playedVideoUs, kReadAheadVideoUs, kReadAheadVideoPackets);
  if (!in.hasAudio) return videoFull;
  bool audioFull = OverLimit(in.audio, in.playedAudioUs, kReadAheadAudioUs, kReadAheadAudioPackets);
  const bool audioStarted = in.playedAudioUs != 0;
  if (audioFull && in.video.count == 0 && !in.videoStarted) audioFull = OverCeiling(in.audio, kLiftedAudioPackets);
  if (videoFull && in.audio.count == 0 && !audioStarted) videoFull = OverCeiling(in.video, kLiftedVideoPackets);
  return audioFull || videoFull;
}

SeekPlan PlanSeek(int64_t targetUs, int64_t totalDurationUs, double fps) {
  SeekPlan plan;
  plan.readerUs = targetUs;
  plan.displayUs = targetUs;
  if (totalDurationUs > 0 && targetUs >= totalDurationUs - 1000000) {
    plan.readerUs = std::max<int64_t>(totalDurationUs - 1000000, 0);
    plan.readerMoved = true;
    if (!(fps >= 1.0)) fps = 30.0;
    const int64_t frameUs = static_cast<int64_t>(1000.0 / fps + 1.0) * 1000;
    if (totalDurationUs - targetUs <= frameUs) {
      plan.displayUs = targetUs - frameUs;
      plan.displayMoved = true;
    }
  }
  return plan;
}

int64_t LiveAudioOverflowDrop(int64_t spanUs, int64_t maxDelayUs, size_t queued) {
  if (spanUs <= maxDelayUs || queued == 0) return 0;
  return (spanUs - (3 * maxDelayUs) / 4) / kLiveAudioPacketUs;
}

LiveAudioStep LiveAudioLag(int64_t spanUs, int64_t delayStepUs, int delayStepCount, int lagCount) {
  LiveAudioStep step;
  if (spanUs <= delayStepUs) return step;  // the run ends
  step.lagCount = lagCount + 1;
  if (step.lagCount > delayStepCount) {
    step.drop = static_cast<int>(delayStepUs / kLiveAudioPacketUs);
    step.lagCount = 0;
  }
  return step;
}

LiveVideoDrop PlanLiveVideoDrop(const std::vector<bool>& keyFrames, bool headInFlight) {
  LiveVideoDrop plan;
  plan.keep = headInFlight && !keyFrames.empty() ? 1 : 0;
  size_t next = plan.keep;
  while (next < keyFrames.size() && !keyFrames[next]) ++next;
  plan.drop = next - plan.keep;
  plan.keyFound = next < keyFrames.size();
  return plan;
}

ReadFailureBackoff::Step ReadFailureBackoff::OnFailure(int code, int64_t readStartUs, int64_t nowUs) {
  Step step;
  if (m_failures == 0) {
    m_runStartUs = readStartUs;
    m_reportedCode = 0;
  }
  ++m_failures;
  const int64_t remaining = m_runStartUs + m_timeoutUs - nowUs;
  if (remaining <= 0) {
    step.giveUp = true;
    return step;
  }
  if (code != m_reportedCode && (!m_everReported || nowUs - m_lastReportUs >= kReportGapUs)) {
    step.report = true;
    m_reportedCode = code;
    m_everReported = true;
    m_lastReportUs = nowUs;
  }
  int64_t wait = kFirstWaitUs;
  for (int i = 1; i < m_failures && wait < kMaxWaitUs; ++i) wait *= 2;
  step.waitUs = std::min({wait, kMaxWaitUs, remaining});
  return step;
}

void ReadFailureBackoff::OnProgress() { m_failures = 0; }

int64_t NextAudioDeadline(int64_t previousDeadlineUs, int64_t nowUs, int64_t blockUs) {
  if (previousDeadlineUs == 0 || nowUs - previousDeadlineUs > kAudioCatchUpUs) return nowUs + blockUs;
  return previousDeadlineUs + blockUs;
}

bool AudioEncoderDrainDue(bool fedSinceLastDrain, bool inputEnded) { return fedSinceLastDrain && inputEnded; }
