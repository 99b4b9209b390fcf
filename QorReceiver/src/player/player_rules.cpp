/*
 * Each function takes what a loop gathered and returns a decision, a count or a time. Only three
 * classes keep state between calls: LiveReconnect and ReadFailureBackoff count a run of failures,
 * and HeardAudioClock keeps the queued blocks.
 */
#include "player/player_rules.h"

#include "QorReceiver/media_player.h"
#include "core/component_interfaces.h"
#include "core/url_kind.h"

#include <algorithm>

namespace {

// A queue with packets is full when it is over its count, or when its clock runs and the newest
// pts is more than aheadUs past it. Example: tail 3600000, played 2000000 and ahead 1500000 give
// 1600000, so it is full.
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
  if (!in.hasAudio) return OverLimit(in.video, in.playedVideoUs, kReadAheadVideoUs, kReadAheadVideoPackets);
  // Pictures behind the sound read ahead of the sound: what they must catch
  // up with (the next key frame) lies there.
  const int64_t videoClock = in.playedAudioUs != 0 ? std::max(in.playedVideoUs, in.playedAudioUs) : in.playedVideoUs;
  bool videoFull = OverLimit(in.video, videoClock, kReadAheadVideoUs, kReadAheadVideoPackets);
  bool audioFull = OverLimit(in.audio, in.playedAudioUs, kReadAheadAudioUs, kReadAheadAudioPackets);
  const bool audioStarted = in.playedAudioUs != 0;
  // The audio lift asks whether the video has started; the video lift asks whether the audio clock
  // runs.
  if (audioFull && in.video.count == 0 && !in.videoStarted) audioFull = OverCeiling(in.audio, kLiftedAudioPackets);
  if (videoFull && in.audio.count == 0 && !audioStarted) videoFull = OverCeiling(in.video, kLiftedVideoPackets);
  return audioFull || videoFull;
}

SeekPlan PlanSeek(int64_t targetUs, int64_t totalDurationUs, double fps) {
  SeekPlan plan;
  plan.readerUs = targetUs;
  plan.displayUs = targetUs;
  // Example: duration 60000000, target 59980000 at 25 fps. The reader goes to 59000000. frameUs is
  // 1000/25+1 = 41, times 1000 = 41000. Because 20000 <= 41000, display moves to 59939000.
  if (totalDurationUs > 0 && targetUs >= totalDurationUs - 1000000) {
    plan.readerUs = std::max<int64_t>(totalDurationUs - 1000000, 0);
    plan.readerMoved = true;
    // The negated test also turns a NaN fps into 30.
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
  // Example: span 6000000 with a maximum of 5000000 gives (6000000 - 3750000) / 20000 = 112
  // packets.
  return (spanUs - (3 * maxDelayUs) / 4) / kLiveAudioPacketUs;
}

LiveAudioStep LiveAudioLag(int64_t spanUs, int64_t delayStepUs, int delayStepCount, int lagCount) {
  LiveAudioStep step;
  if (spanUs <= delayStepUs) return step;  // the run ends
  // A span within the step returns the default step, whose lagCount of 0 ends the run. Example:
  // with delayStepCount 500, the 501st lagging span in a row drops delayStepUs / 20000 packets
  // (100000 gives 5) and restarts the count.
  step.lagCount = lagCount + 1;
  if (step.lagCount > delayStepCount) {
    step.drop = static_cast<int>(delayStepUs / kLiveAudioPacketUs);
    step.lagCount = 0;
  }
  return step;
}

size_t LiveAudioBefore(const std::vector<int64_t>& queuedPts, int64_t pts) {
  size_t n = 0;
  while (n < queuedPts.size() && queuedPts[n] < pts) ++n;
  return n;
}

size_t LiveAudioBacklogDrop(const std::vector<int64_t>& queuedPts, int64_t newestPts) {
  if (queuedPts.empty() || newestPts - queuedPts.front() <= kLiveAudioBacklogUs) return 0;
  return LiveAudioBefore(queuedPts, newestPts - kLiveAudioFloorUs);
}

LiveReconnect::Step LiveReconnect::Next(int report, int code) {
  Step step;
  step.report = report;
  if (code == QOR_READ_STREAM_CHANGED || code == QOR_READ_CODEC_CHANGED) {
    // Another stream came back: opening it again cannot help.
    step.giveUp = true;
    step.report = 0;
    return step;
  }
  int64_t pause = m_firstPauseUs;
  // Example: a first pause of 500000 after two pauses doubles to 2000000. The doubling stops once
  // the cap is reached, and min keeps the pause at no more than 5000000.
  for (int i = 0; i < m_pauses && pause < kMaxPauseUs; ++i) pause *= 2;
  step.pauseUs = std::min(pause, kMaxPauseUs);
  ++m_pauses;
  return step;
}

LiveReconnect::Step LiveReconnect::OnBreak(int code) {
  // Within an outage every break reports QOR_ERR_NETWORK and the pauses keep growing. Only the
  // first break restarts the pause count and reports by its code.
  if (m_outage) return Next(QOR_ERR_NETWORK, code);
  m_outage = true;
  m_pauses = 0;
  int report = QOR_ERR_NETWORK;
  if (code == QOR_READ_END_OF_INPUT) report = 0;
  if (code == QOR_READ_FAILED) report = QOR_READ_FAILED;
  return Next(report, code);
}

LiveReconnect::Step LiveReconnect::OnAttemptFailed(int code) {
  m_outage = true;
  return Next(QOR_ERR_NETWORK, code);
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
  // A code is reported when it differs from the one last reported in this run and either nothing
  // was ever reported or 250 ms have passed. m_everReported and m_lastReportUs survive across
  // runs.
  if (code != m_reportedCode && (!m_everReported || nowUs - m_lastReportUs >= kReportGapUs)) {
    step.report = true;
    m_reportedCode = code;
    m_everReported = true;
    m_lastReportUs = nowUs;
  }
  int64_t wait = kFirstWaitUs;
  // Example: the third failure waits 10000 doubled twice, 40000. The wait never passes 1000000 nor
  // the time left before the time-out.
  for (int i = 1; i < m_failures && wait < kMaxWaitUs; ++i) wait *= 2;
  step.waitUs = std::min({wait, kMaxWaitUs, remaining});
  return step;
}

void ReadFailureBackoff::OnProgress() { m_failures = 0; }

int64_t NextAudioDeadline(int64_t previousDeadlineUs, int64_t nowUs, int64_t blockUs) {
  // Example: block 20000, previous deadline 1000000 and now 1010000 give 1020000. A deadline of 0,
  // or one more than 5 s behind now, restarts from now.
  if (previousDeadlineUs == 0 || nowUs - previousDeadlineUs > kAudioCatchUpUs) return nowUs + blockUs;
  return previousDeadlineUs + blockUs;
}

int FrameIntervalUs(double fps) {
  int interval = 33000;
  if (fps > 0.0 && fps < 150.0) {
    int hundredths = static_cast<int>(fps * 100);
    // Example: 29.97 fps gives 2997 hundredths, and 100000000 / 2997 = 33366.
    if (hundredths > 0) interval = 100000000 / hundredths;  // rates below 0.01 fps keep 33000
  }
  return interval;
}

int SyncedFrameIntervalUs(int intervalUs, int64_t videoMinusAudioUs) {
  if (videoMinusAudioUs < -100000) return intervalUs - intervalUs / 4;  // video late: catch up
  if (videoMinusAudioUs > 100000) return intervalUs + intervalUs / 4;   // video early: slow down
  return intervalUs;
}

void HeardAudioClock::Reset(int64_t bytesPerSecond) {
  m_bytesPerSecond = bytesPerSecond;
  m_blocks.clear();
}

void HeardAudioClock::Queued(int64_t firstByte, int64_t bytes, int64_t ptsUs) {
  if (bytes <= 0) return;
  // At kMaxBlocks the oldest block goes even if it has not been heard, so PtsAt may later find the
  // heard byte before the first kept block and answer false.
  if (m_blocks.size() >= kMaxBlocks) m_blocks.pop_front();
  m_blocks.push_back({firstByte, bytes, ptsUs});
}

bool HeardAudioClock::PtsAt(int64_t heardByte, int64_t* ptsUs) {
  if (m_bytesPerSecond <= 0 || m_blocks.empty()) return false;
  // Forget the blocks heard to their end, keeping the last one for a device
  // that has run dry.
  while (m_blocks.size() > 1 && heardByte >= m_blocks[1].firstByte) m_blocks.pop_front();
  const Block& b = m_blocks.front();
  if (heardByte < b.firstByte) return false;
  // Capping at the block's length holds a device that ran dry at the block's end. Example: at
  // 176400 bytes per second, 17640 bytes into a block of pts 1000000 gives 1100000.
  const int64_t into = std::min(heardByte - b.firstByte, b.bytes);
  *ptsUs = b.ptsUs + into * 1000000 / m_bytesPerSecond;
  return true;
}

int64_t AvTrimUs(int64_t offsetUs, int intervalUs) {
  if (offsetUs < -100000 || offsetUs > 100000 || intervalUs <= 0) return 0;
  // Example: offset 40000 with interval 40000 trims 5000, the most allowed; offset 16000 trims
  // 2000.
  const int64_t most = intervalUs / 8;
  return std::clamp<int64_t>(offsetUs / 8, -most, most);
}

bool AudioEncoderDrainDue(bool fedSinceLastDrain, bool inputEnded) { return fedSinceLastDrain && inputEnded; }

QorVideoWait VideoWaitAfterDecode(int result, bool queueEmpty, bool inputEnded) {
  if (queueEmpty && inputEnded) return result == QOR_DECODE_NEED_MORE ? QorVideoWait::kPoll : QorVideoWait::kNone;
  if (queueEmpty) return QorVideoWait::kForPacket;
  return result == QOR_DECODE_NEED_MORE ? QorVideoWait::kNone : QorVideoWait::kPoll;
}

bool PlaysLive(int scheme, int64_t totalDurationUs) { return !(totalDurationUs > 0 && scheme == QOR_SCHEME_HTTP); }

int LiveCatchUpIntervalUs(int intervalUs, size_t framesWaiting) {
  return framesWaiting > kLiveSlackFrames ? intervalUs / 2 : intervalUs;
}

int LiveSyncedFrameIntervalUs(int intervalUs, int64_t videoMinusAudioUs) {
  if (videoMinusAudioUs < -kLiveVideoLagUs) return intervalUs / 2;
  return SyncedFrameIntervalUs(intervalUs, videoMinusAudioUs);
}

// Example: 6 queued refill after 3, 40 queued after 8, and 1 queued after 1.
size_t ReadAheadRefillSteps(size_t queued) { return std::max<size_t>(1, std::min(kReadAheadRefill, queued / 2)); }

bool RenderDropsLatePicture(int64_t latenessUs, int intervalUs, bool newerWaiting) {
  return newerWaiting && latenessUs > std::max<int64_t>(kRenderDropLateUs, intervalUs);
}

int64_t EarlyPictureHoldUs(int64_t earlyUs, int64_t soundStillForUs) {
  if (earlyUs <= kHoldEarlyUs || soundStillForUs >= kSoundStallUs) return 0;
  return std::min(earlyUs - kHoldEarlyUs, kHoldStepUs);
}

bool SkipNonReference(bool skipping, int64_t latenessUs) {
  return skipping ? latenessUs > kDecodeAllAgainUs : latenessUs > kSkipNonReferenceUs;
}

bool SkipToKeyFrame(int64_t latenessUs) { return latenessUs > kSkipToKeyFrameUs; }

int64_t KeyFrameJumpTarget(int64_t latenessUs, int64_t audioUs, const std::vector<int64_t>& keyFramePts) {
  if (latenessUs <= kJumpBehindUs || keyFramePts.empty()) return -1;
  int64_t target = -1;
  for (int64_t pts : keyFramePts)
    if (pts <= audioUs + kJumpLeadUs) target = std::max(target, pts);
  if (target >= 0) return target;
  return SkipToKeyFrame(latenessUs) ? keyFramePts.front() : -1;
}

bool DropAtDecoderOutput(int64_t latenessUs, bool moreToCome) { return moreToCome && latenessUs > kOutputDropLateUs; }
