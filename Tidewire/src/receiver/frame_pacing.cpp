#include "receiver/frame_pacing.h"

#include <chrono>

#include "decoder/decode_audio_base.h"
#include "decoder/decode_video_base.h"
#include "receiver/decode_util.h"
#include "tw_log.h"

namespace tidewire {

PaceDecision DecidePace(PacingWait& wait, int64_t videoMs, int64_t audioMs, int64_t nowMs) {
  if (wait.waiting) {
    wait.waitMs -= nowMs - wait.startMs;
    if (wait.waitMs < 0) wait.waitMs = 0;
    if (wait.waitMs > 0) {
      wait.startMs = nowMs;
      return {false, PaceReason::kWaiting, 0};
    }
    wait.waiting = false;
  }
  wait.waitMs = kPaceVideoAheadWaitMs;
  const int64_t diff = videoMs - audioMs - wait.waitedMs;
  auto startWait = [&](int64_t ms) {
    wait.waitMs = ms;
    wait.waitedMs = ms;
    wait.startMs = nowMs;
    wait.waiting = true;
  };
  if (diff < -kPaceFastMs) return {true, PaceReason::kAudioFast, diff};
  if (diff > kPaceFastMs) {
    if (wait.waitedMs == 0) {
      startWait(kPaceVideoAheadWaitMs);
      return {false, PaceReason::kVideoFast, diff};
    }
    return {true, PaceReason::kVideoFast, diff};
  }
  if (wait.waitedMs == 0) {
    startWait(kPaceInStepWaitMs);
    return {false, PaceReason::kInStep, diff};
  }
  return {true, PaceReason::kInStep, diff};
}

VideoDrop VideoDropFor(int64_t d) {
  VideoDrop drop{0, false};
  if (d >= kDropToKeyFrameMs && d <= kDropOneFrameMs) drop.frames = 1;
  if (d <= kDropToKeyFrameMs) {
    drop.frames += 1;
    drop.packets = true;
  }
  return drop;
}

int64_t PacingClock::Reference(bool audioLive, int64_t audioMs, int64_t videoMs, int64_t nowMs) {
  if (audioLive) {
    m_wall = false;
    return audioMs;
  }
  int64_t wall = m_anchorVideoMs + (nowMs - m_anchorNowMs);
  if (!m_wall || wall - videoMs > kWallClockReanchorMs || videoMs - wall > kWallClockReanchorMs) {
    m_wall = true;
    m_anchorNowMs = nowMs;
    m_anchorVideoMs = videoMs;
    wall = videoMs;
  }
  return wall;
}

bool AudioPullIsLive(bool haveAudio, int64_t lastPullMs, int64_t nowMs) {
  return haveAudio && lastPullMs >= 0 && nowMs - lastPullMs <= kAudioPullStaleMs;
}

}  // namespace tidewire

namespace {

int64_t SteadyMs(DecodeUtil::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void DecodeUtil::updateTexture() {
  static const char kFunc[] = "DecodeUtil::updateTexture";
  if (!mRun.load()) {
    TW_ERROR(kFunc, "Play stopped");
    return;
  }
  const int count = mDecodeVideoBase.size();
  if (count == 0) return;
  // Each decoder does its texture housekeeping here; the walk stops at the
  // first without a frame, so sub-streams get their textures one after
  // another, each once every earlier one has decoded a frame.
  for (int i = 0; i < count; ++i) {
    DecodeVideoBase* decoder = mDecodeVideoBase.at(i);
    if (!decoder || !decoder->hasDecodeFrame()) return;
  }

  const auto now = Clock::now();
  const int64_t nowMs = SteadyMs(now);
  const bool audioLive = tidewire::AudioPullIsLive(mDecodeAudioBase.load() != nullptr, mLastAudioPullMs.load(), nowMs);
  const int64_t video0 = mLastVideoTimestamp[0].load();
  const int64_t reference = mPacingClock.Reference(audioLive, mLastAudioTimestamp.load(), video0, nowMs);

  tidewire::PacingWait wait{mWaitMs, mWaitedMs, SteadyMs(mWaitStart), mWaiting};
  const tidewire::PaceDecision decision = tidewire::DecidePace(wait, video0, reference, nowMs);
  mWaitMs = wait.waitMs;
  mWaitedMs = wait.waitedMs;
  mWaitStart = Clock::time_point(std::chrono::milliseconds(wait.startMs));
  mWaiting = wait.waiting;
  if (decision.reason == tidewire::PaceReason::kAudioFast) {
    TW_INFO(kFunc, "[audio fast]: video pts = %lld, last audio timestamp = %lld, diff = %lld",
            static_cast<long long>(video0), static_cast<long long>(reference), static_cast<long long>(decision.diff));
  } else if (decision.reason == tidewire::PaceReason::kVideoFast) {
    TW_INFO(kFunc, "[video fast]: video pts = %lld, last audio timestamp = %lld, diff = %lld",
            static_cast<long long>(video0), static_cast<long long>(reference), static_cast<long long>(decision.diff));
  }
  if (!decision.upload) return;

  mWaitedMs = 0;
  // Only the four tracked sub-streams have clocks.
  const int tracked = count < kMaxSubStreams ? count : kMaxSubStreams;
  for (int i = 0; i < tracked; ++i) {
    DecodeVideoBase* decoder = mDecodeVideoBase.at(i);
    if (!decoder) continue;
    const int64_t shown = decoder->updateTexture(mLastVideoTimestamp[i].load());
    if (shown >= 0) {
      if (i == 0) {
        const int64_t previous = mLastVideoTimestamp[0].load();
        mVideoPts.store(previous);
        mLastVideoTimestamp[0].store(shown);
        if (previous >= shown)
          TW_LOG(TAMREL_LOG_WARNING, kFunc, "mVideoPts(%lld) >= mLastVideoTimestamp(%lld), diff = %lld",
                 static_cast<long long>(previous), static_cast<long long>(shown),
                 static_cast<long long>(previous - shown));
      } else {
        mLastVideoTimestamp[i].store(shown);
      }
      mFramesShown.fetch_add(1, std::memory_order_relaxed);
    }
    // Without sound there is nothing to fall behind: the wall clock only
    // paces, it never drops.
    if (!audioLive) continue;
    const int64_t d = mLastVideoTimestamp[0].load() - reference;
    const tidewire::VideoDrop drop = tidewire::VideoDropFor(d);
    if (drop.frames == 0) continue;
    TW_INFO(kFunc, "video[%d]: mLastVideoTimestamp(%lld) - mLastAudioTimestamp(%lld) = %lld", i,
            static_cast<long long>(mLastVideoTimestamp[0].load()), static_cast<long long>(reference),
            static_cast<long long>(d));
    for (int f = 0; f < drop.frames; ++f) decoder->dropBuff();
    if (drop.packets) decoder->dropPaket();
  }
}

int DecodeUtil::copyAudioData(float* buffer, int count, int channels) {
  static const char kFunc[] = "DecodeUtil::copyAudioData";
  DecodeAudioBase* audio = mDecodeAudioBase.load();
  if (!audio) return -2;
  if (mLastVideoTimestamp[0].load() < 1) return -3;
  int64_t last = 0;
  if (audio->copyData(buffer, count, channels, last) < 0) return -1;
  mLastAudioTimestamp.store(last);
  mLastAudioPullMs.store(SteadyMs(Clock::now()));
  const int64_t video0 = mLastVideoTimestamp[0].load();
  if (video0 - last < tidewire::kAudioBehindDropMs) return 0;
  TW_INFO(kFunc, "audio: mLastVideoTimestamp(%lld) - mLastAudioTimestamp(%lld) = %lld", static_cast<long long>(video0),
          static_cast<long long>(last), static_cast<long long>(video0 - last));
  audio->dropDataBuff();
  return 0;
}
