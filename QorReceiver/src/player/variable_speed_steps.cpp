// The player's variable-speed steps: the video decode thread (HandOffFrame)
// and the audio decode thread call them for each frame and packet; the
// rules are in variable_speed.cpp, the table in variable_speed_state.h.
#include <algorithm>
#include <cstring>

#include "player/base_player.h"
#include "player/variable_speed.h"
#include "tamrel_logger.h"

// ---- The player's steps ----

bool CQorBasePlayer::clearVariableMsg() { return m_speed.Clear(); }

bool CQorBasePlayer::parseVariableMsg(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict) {
  return m_speed.Parse(msg, totalDurationUs, verdict);
}

// ---- Video decode thread ----

int64_t CQorBasePlayer::NextVideoVariablePts(int64_t pts) {
  // With noAudioSync the interval depends on the frame rate alone.
  return m_speed.NextVideoPts(pts, GetFrameInterval(true));
}

// Returns false only when the variable-speed rules drop the frame; HandOffFrame then releases it.
// On true, *duplicates tells how many copies to queue before the frame.
bool CQorBasePlayer::VariableSpeedVideoStep(QorFrame* frame, int* duplicates, float* speedOut) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  *duplicates = 0;
  VariableFrameDecision d;
  float speed = 1.0f;
  // A false result from VideoStep means no variable-speed rule applies: the frame is kept, with 0
  // copies and *speedOut left as the caller set it.
  if (!m_speed.VideoStep(frame->pts, m_seek.InProgress(), m_clock.LastVideoPts(), &d, &speed)) return true;
  if (!d.keep) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "drop a frame:%lld m_showRenderFrame.Size():%d  m_freeRenderFrame:%d",
           static_cast<long long>(frame->pts), static_cast<int>(m_framePool.ShowCount()),
           static_cast<int>(m_framePool.FreeCount()));
    return false;
  }
  *duplicates = d.duplicates;
  *speedOut = speed;
  return true;
}
// Returns nullptr when the copy cannot be made; HandOffFrame then stops queuing copies and shows
// the frame itself. Each copy takes its own value from NextVideoVariablePts, and HandOffFrame
// calls it once more for the original frame after its copies.
QorFrame* CQorBasePlayer::DuplicateVariableFrame(const QorFrame* frame, float speedForLog) {
  static const char kFunc[] = "CQorBasePlayer::VideoDecoding";
  // A picture held by reference is shared, not copied.
  QorFrame* copy = CopyFrame(frame);
  if (!copy) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no memory for a slow-motion copy of %lld", static_cast<long long>(frame->pts));
    return nullptr;
  }
  copy->variablepts = NextVideoVariablePts(frame->pts);
  // The speed only chooses the log line: 0.5 or above logs the variable-speed video count and the
  // speed, below that the pool's free count.
  if (speedForLog >= 0.5f) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc,
           "copy a video pts: %lld m_decVideoLastPts:%lld variablepts:%lld m_showRenderFrame.Size:%d variableSpeed:%d "
           "m_variableInfo[variableRange][2]: %f",
           static_cast<long long>(copy->pts), static_cast<long long>(m_clock.DecodedLastPts()),
           static_cast<long long>(copy->variablepts), static_cast<int>(m_framePool.ShowCount()),
           m_speed.VideoCount(), speedForLog);
  } else {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc,
           "copy a video pts: %lld m_decVideoLastPts:%lld variablepts:%lld m_showRenderFrame.Size:%d "
           "m_freeRenderFrame.Size:%d",
           static_cast<long long>(copy->pts), static_cast<long long>(m_clock.DecodedLastPts()),
           static_cast<long long>(copy->variablepts), static_cast<int>(m_framePool.ShowCount()),
           static_cast<int>(m_framePool.FreeCount()));
  }
  return copy;
}

// ---- Audio decode thread ----

int64_t CQorBasePlayer::NextAudioVariablePts(int64_t pts) {
  return m_speed.NextAudioPts(pts, static_cast<int>(m_streams.audio.samplerate));
}

bool CQorBasePlayer::VariableSpeedAudioStep(const QorPacket* packet, VariableAudioDecision* decision, float* speed) {
  return m_speed.AudioStep(packet->pts, m_seek.InProgress(), decision, speed);
}

// Called with the pts of an audio packet. It runs decision.silentFrames passes, and none when that
// count is 0 or less. Each pass takes a variable pts and hands the host one silent AAC frame under
// that pts. Only the first decision.longLogFrames passes log the audio count and the speed.
void CQorBasePlayer::EmitSilentAudio(int64_t pts, const VariableAudioDecision& decision, float speed) {
  static const char kFunc[] = "CQorBasePlayer::AudioDecoding";
  for (int i = 0; i < decision.silentFrames; ++i) {
    int64_t variablePts = NextAudioVariablePts(pts);
    if (i < decision.longLogFrames) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc,
             "decode audio a frame pts:%lld pFrame->variablepts:%lld m_variableAudioCount:%d "
             "m_variableInfo[variableRange][2]:%f",
             static_cast<long long>(pts), static_cast<long long>(variablePts), m_speed.AudioCount(), speed);
    } else {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "decode audio a frame pts:%lld pFrame->variablepts:%lld",
             static_cast<long long>(pts), static_cast<long long>(variablePts));
    }
    // Loaded on every pass, so a callback set or cleared during the loop takes effect at the next
    // frame. Without one, the variable pts is still taken and logged but nothing is delivered.
    QorAudioCallback callback = m_callbacks.audioCallback.load();
    if (!callback) continue;
    // The host gets its own copy: the pointer is only valid during the call.
    uint8_t silent[kSilentAacFrameSize];
    // Copied again on every pass, so each call gets its own bytes.
    std::memcpy(silent, kSilentAacFrame, sizeof silent);
    m_playback.WhilePlaying([&] {
      callback(m_callbacks.userData.load(), m_callbacks.sdkObject, silent, kSilentAacFrameSize, static_cast<int>(pts),
               static_cast<int>(variablePts));
    });
  }
}
