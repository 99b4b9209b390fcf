/*
 * Frame pacing for a receiver: the tidewire functions are the pure rules, and DecodeUtil's render
 * and audio entry points apply them to the decoders and the shared clocks. On each render event,
 * updateTexture chooses a lead sub-stream and derives a reference time, either from the last audio
 * pull or from a wall clock anchored to the video. It drops frames that are already late and
 * uploads the frame that is due. copyAudioData, on the audio thread, holds back sound that would
 * run ahead of the decoded pictures, records each pull in mAudioPull for the next render to use,
 * and drops buffered audio when the video has run far ahead. The two threads share only atomics:
 * the per-sub-stream video timestamps, mPacer.lead and the fields of mAudioPull.
 */
#include "receiver/frame_pacing.h"

#include <chrono>

#include "decoder/decode_audio_base.h"
#include "decoder/decode_video_base.h"
#include "receiver/decode_util.h"
#include "tamrel_logger.h"

namespace tidewire {

int64_t AudioPosition(int64_t pulledPositionMs, int64_t pulledLengthMs, int64_t pullMs, int64_t nowMs) {
  // Time since the pull is clamped to 0..pulledLengthMs, so the estimate never runs past the
  // samples handed over: position 1000, length 20 and 30 ms after the pull give 1020.
  int64_t since = nowMs - pullMs;
  if (since < 0) since = 0;
  if (since > pulledLengthMs) since = pulledLengthMs > 0 ? pulledLengthMs : 0;
  return pulledPositionMs + since;
}

bool AudioPullIsLive(bool haveAudio, int64_t lastPullMs, int64_t nowMs) {
  // A negative lastPullMs counts as no pull yet; a pull older than kAudioPullStaleMs makes the
  // caller fall back to the wall clock.
  return haveAudio && lastPullMs >= 0 && nowMs - lastPullMs <= kAudioPullStaleMs;
}

bool AudioWaitsForVideo(int64_t audioMs, int64_t pullMs, int64_t newestDecodedPts, int64_t decodedAgoMs) {
  // With no decoded frame yet, or a newest frame that is stale, the sound is not held, so a
  // stalled video cannot silence it indefinitely.
  if (newestDecodedPts < 0 || decodedAgoMs < 0 || decodedAgoMs > kAudioHoldStaleMs) return false;
  return audioMs + pullMs > newestDecodedPts + kPaceLeadMs;
}

FramePick PickFrame(const int64_t* pending, int count, int64_t referenceMs) {
  FramePick pick;
  if (count <= 0) return pick;
  const int64_t dueBy = referenceMs + kPaceLeadMs;
  while (pick.drop + 1 < count && pending[pick.drop + 1] <= dueBy) ++pick.drop;
  const int64_t next = pending[pick.drop];
  // A frame far beyond kPaceMaxWaitAheadMs is shown at once rather than waited for.
  pick.upload = next <= dueBy || next - referenceMs > kPaceMaxWaitAheadMs;
  return pick;
}

bool SubStreamsReady(int withFrames, int count, int64_t sinceFirstFrameMs) {
  if (withFrames <= 0) return false;
  // Missing sub-streams stop being waited for after kSubStreamGraceMs from the first frame.
  return withFrames >= count || sinceFirstFrameMs >= kSubStreamGraceMs;
}

PaceState PaceStateOf(int64_t videoMs, int64_t referenceMs) {
  if (videoMs - referenceMs < -kPaceFastMs) return PaceState::kAudioFast;
  if (videoMs - referenceMs > kPaceFastMs) return PaceState::kVideoFast;
  return PaceState::kInStep;
}

int64_t WallClock::Reference(int64_t videoMs, int64_t nowMs) {
  int64_t wall = m_anchorVideoMs + (nowMs - m_anchorNowMs);
  // The clock re-anchors on first use and on drift beyond kWallClockReanchorMs either way,
  // returning videoMs, so the frame counts as exactly due.
  if (!m_anchored || wall - videoMs > kWallClockReanchorMs || videoMs - wall > kWallClockReanchorMs) {
    m_anchored = true;
    m_anchorNowMs = nowMs;
    m_anchorVideoMs = videoMs;
    wall = videoMs;
  }
  return wall;
}

}  // namespace tidewire

namespace {

// Decoded frames a pick looks at, at most (a decoder holds ten).
constexpr int kPendingLooked = 16;

int64_t SteadyMs(DecodeUtil::Clock::time_point t) {
  // Only differences between these values mean anything, because the steady clock's epoch is
  // unspecified.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const char* PaceStateText(tidewire::PaceState state) {
  switch (state) {
    case tidewire::PaceState::kAudioFast:
      return "[audio fast]";
    case tidewire::PaceState::kVideoFast:
      return "[video fast]";
    default:
      return "[in step]";
  }
}

}  // namespace

void DecodeUtil::updateTexture() {
  static const char kFunc[] = "DecodeUtil::updateTexture";
  if (!mRun.load()) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Play stopped");
    return;
  }
  const int count = mDecodeVideoBase.size();
  if (count == 0) return;
  const int64_t nowMs = SteadyMs(Clock::now());
  tidewire::Pacer& pacer = mPacer;

  // Every decoder does its texture housekeeping; the lowest one with a
  // frame leads. A sub-stream that carries nothing does not hold the others.
  int withFrames = 0, lead = -1;
  for (int i = 0; i < count; ++i) {
    DecodeVideoBase* decoder = mDecodeVideoBase.at(i);
    if (!decoder || !decoder->hasDecodeFrame()) continue;
    ++withFrames;
    if (lead < 0) lead = i;
  }
  if (lead < 0) return;
  if (!pacer.started) {
    if (pacer.firstFrameMs < 0) pacer.firstFrameMs = nowMs;
    // firstFrameMs is set on the first render that sees any frame, and the sub-stream grace period
    // is counted from it.
    if (!tidewire::SubStreamsReady(withFrames, count, nowMs - pacer.firstFrameMs)) return;
    pacer.started = true;
    if (withFrames < count)
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "%d of %d sub-streams have frames; the others are not waited for", withFrames,
                 count);
  }
  // Only the four tracked sub-streams have clocks.
  const int tracked = count < kMaxSubStreams ? count : kMaxSubStreams;
  // mLastVideoTimestamp has only kMaxSubStreams entries, so a lead beyond them cannot be paced.
  if (lead >= tracked) return;
  // copyAudioData reads this lead to choose the video clock it waits on.
  pacer.lead.store(lead);

  // The video's position: the lead's next decoded frame, else its last shown.
  int64_t pending[kPendingLooked];
  const int leadPending = mDecodeVideoBase.at(lead)->pendingFrames(pending, kPendingLooked);
  const int64_t videoMs = leadPending > 0 ? pending[0] : mLastVideoTimestamp[lead].load();
  DecodeAudioBase* audio = mDecodeAudioBase.load();
  const int64_t lastPullMs = mAudioPull.atMs.load();
  const bool audioLive = tidewire::AudioPullIsLive(audio != nullptr, lastPullMs, nowMs);
  int64_t reference;
  if (audioLive) {
    reference = tidewire::AudioPosition(mAudioPull.positionMs.load(), mAudioPull.lengthMs.load(), lastPullMs, nowMs);
    // Resetting while audio drives means a later fallback to the wall clock anchors afresh instead
    // of extrapolating an old anchor.
    pacer.wallClock.Reset();
  } else {
    reference = pacer.wallClock.Reference(videoMs, nowMs);
  }
  pacer.followsWallClock = !audioLive;

  // A line when video and reference part or meet again, while there is a
  // frame to decide on (a stalled stream has none); the repeats go to DEBUG
  // (60 render events a second).
  const tidewire::PaceState state = tidewire::PaceStateOf(videoMs, reference);
  const int level = state != pacer.logged ? TAMREL_LOG_INFO : TAMREL_LOG_DEBUG;
  // A line is logged when the state changes, and repeated at DEBUG while out of step.
  if (leadPending > 0 && (state != pacer.logged || state != tidewire::PaceState::kInStep)) {
    TAMREL_LOG(level, kFunc, "%s: video pts = %lld, %s = %lld, diff = %lld", PaceStateText(state),
               static_cast<long long>(videoMs), audioLive ? "audio position" : "wall clock",
               static_cast<long long>(reference), static_cast<long long>(videoMs - reference));
    pacer.logged = state;
  }

  bool skipped = false;
  for (int i = 0; i < tracked; ++i) {
    DecodeVideoBase* decoder = mDecodeVideoBase.at(i);
    if (!decoder) continue;
    const int n = decoder->pendingFrames(pending, kPendingLooked);
    const tidewire::FramePick pick = tidewire::PickFrame(pending, n, reference);
    // pacer.skipping holds the previous render's result, so only the first render of a run of
    // skips is logged at INFO.
    if (pick.drop > 0 && !pacer.skipping)
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video[%d]: %d late frame(s) skipped to pts %lld, %s = %lld", i, pick.drop,
                 static_cast<long long>(pending[pick.drop]), audioLive ? "audio position" : "wall clock",
                 static_cast<long long>(reference));
    skipped = skipped || pick.drop > 0;
    for (int k = 0; k < pick.drop; ++k) decoder->dropBuff();
    if (!pick.upload) continue;
    const int64_t previous = mLastVideoTimestamp[i].load();
    // The decoder returns the pts of the frame it uploaded, or a negative value when it uploaded
    // none.
    const int64_t shown = decoder->updateTexture(previous);
    if (shown < 0) continue;
    if (i == 0) {
      // Sub-stream 0's previous shown time is kept in mVideoPts before the clock moves on to the
      // new frame.
      mVideoPts.store(previous);
      if (previous >= shown)
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "mVideoPts(%lld) >= mLastVideoTimestamp(%lld), diff = %lld",
                   static_cast<long long>(previous), static_cast<long long>(shown),
                   static_cast<long long>(previous - shown));
    }
    mLastVideoTimestamp[i].store(shown);
    mFramesShown.fetch_add(1, std::memory_order_relaxed);
  }
  pacer.skipping = skipped;

  // Decoding that cannot keep up: the pictures stay behind the sound even
  // at the newest decoded frame. The queued packets go up to the next key
  // frame, and the decoders get time to reach it before the next drop.
  const int64_t behind = mLastVideoTimestamp[lead].load() - reference;
  // Packets are dropped only while audio drives, when shown minus audio position is at or below
  // kDropToKeyFrameMs, and at most once per kPacketDropPauseMs.
  if (audioLive && behind <= tidewire::kDropToKeyFrameMs &&
      (pacer.lastPacketDropMs < 0 || nowMs - pacer.lastPacketDropMs >= tidewire::kPacketDropPauseMs)) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video[%d]: mLastVideoTimestamp(%lld) - audio position(%lld) = %lld", lead,
               static_cast<long long>(mLastVideoTimestamp[lead].load()), static_cast<long long>(reference),
               static_cast<long long>(behind));
    for (int i = 0; i < count; ++i)
      if (DecodeVideoBase* decoder = mDecodeVideoBase.at(i)) decoder->dropPaket();
    pacer.lastPacketDropMs = nowMs;
  }
}

int DecodeUtil::copyAudioData(float* buffer, int count, int channels) {
  static const char kFunc[] = "DecodeUtil::copyAudioData";
  DecodeAudioBase* audio = mDecodeAudioBase.load();
  if (!audio) return -2;
  const int lead = mPacer.lead.load();
  // Sound is not handed over before the lead sub-stream has shown a frame.
  if (mLastVideoTimestamp[lead].load() < 1) return -3;
  // The sound waits for pictures still being decoded (a null buffer, which
  // throws the sound away, does not).
  int64_t queuedUs = 0, pullMs = 0;
  int rate = 0;
  // The pull length in ms comes from the frames per channel: count 1024, channels 2 and rate 48000
  // give 512 * 1000 / 48000 = 10.
  if (buffer && channels > 0 && audio->peekFirst(&queuedUs, &rate) && rate > 0)
    pullMs = static_cast<int64_t>(count / channels) * 1000 / rate;
  DecodeVideoBase* leader = mDecodeVideoBase.at(lead);
  // pullMs stays 0 with a null buffer or an empty or rateless queue, so those pulls are never
  // held.
  if (pullMs > 0 && leader) {
    const int64_t decodedAt = leader->newestDecodedAtMs();
    const int64_t nowMs = SteadyMs(Clock::now());
    if (tidewire::AudioWaitsForVideo(queuedUs / 1000, pullMs, leader->newestDecodedPts(),
                                     decodedAt < 0 ? -1 : nowMs - decodedAt))
      return -1;
  }
  int64_t last = 0, firstUs = -1;
  if (audio->copyData(buffer, count, channels, last, &firstUs) < 0) return -1;
  mLastAudioTimestamp.store(last);
  // mAudioPull records the first sample's time when the decoder reports one, else the last
  // timestamp.
  mAudioPull.positionMs.store(firstUs >= 0 ? firstUs / 1000 : last);
  mAudioPull.lengthMs.store(pullMs);
  mAudioPull.atMs.store(SteadyMs(Clock::now()));
  const int64_t video = mLastVideoTimestamp[lead].load();
  // When the video leads the audio by kAudioBehindDropMs or more, the queued audio is dropped so
  // that it catches up.
  if (video - last < tidewire::kAudioBehindDropMs) return 0;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio: mLastVideoTimestamp(%lld) - mLastAudioTimestamp(%lld) = %lld",
             static_cast<long long>(video), static_cast<long long>(last), static_cast<long long>(video - last));
  audio->dropDataBuff();
  return 0;
}
