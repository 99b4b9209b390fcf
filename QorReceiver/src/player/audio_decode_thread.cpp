// The audio decode thread ("audio_decode_thread"): takes packets from the
// head of m_audioPacketQueue, decodes them to 16-bit PCM, hands the host's
// audio callback the compressed audio (the packet's own bytes, or AAC
// re-encoded when the encoder exists) and plays the PCM through the audio
// output once the first picture is on screen.
//
// Locks: m_audioPacketLock for queue operations only; m_stateLock around the
// audio callback (so a paused or stopped player delivers nothing). The
// output's Render paces this thread to the device; without an output the
// thread keeps to real time itself, each block due one block's length after
// the previous one on the monotonic clock.
#include <algorithm>
#include <memory>

#include "player/base_player.h"
#include "player/player_rules.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

#define ALOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

namespace {

constexpr size_t kStartDelayKeep = 10;
// The decoders write up to one second of PCM into the frame; the buffers
// are sized for at least one second of 48 kHz 8-channel audio whatever the
// stream claims, so a stream description that is off cannot overrun them.
constexpr int64_t kMinFrameBuffer = 48000LL * 8 * 2;

// First warning of a kind, then every 200th.
bool ShouldWarn(int& counter) { return (counter++ % 200) == 0; }

struct AudioFrame {
  QorFrame frame;
  std::unique_ptr<uint8_t[]> pcm;
  std::unique_ptr<uint8_t[]> encoded;
};

}  // namespace

int CQorBasePlayer::AudioDecoding(void* player) { return static_cast<CQorBasePlayer*>(player)->RunAudioDecoding(); }

int CQorBasePlayer::RunAudioDecoding() {
  static const char kFunc[] = "CQorBasePlayer::AudioDecoding";
  const int samplerate = static_cast<int>(m_audioStreamInfo.samplerate);
  const int channels = static_cast<int>(m_audioStreamInfo.channels);
  const int64_t bytesPerSecond = static_cast<int64_t>(std::max(samplerate, 0)) * std::max(channels, 0) * 2;
  const int64_t bufferBytes = std::min<int64_t>(std::max(bytesPerSecond, kMinFrameBuffer), 64LL * 1024 * 1024);

  AudioFrame audio;
  audio.pcm.reset(new uint8_t[bufferBytes]);
  audio.encoded.reset(new uint8_t[bufferBytes]);
  QorFrame& frame = audio.frame;
  frame.format = QOR_FRAME_PCM_S16;
  frame.data = audio.pcm.get();
  frame.data2 = audio.encoded.get();

  int waitVideoWarnings = 0;
  int renderWarnings = 0;
  int decodeErrors = 0;
  int encodeErrors = 0;
  int sleepLogs = 0;
  int64_t blockDeadline = 0;  // without an output: when the next block is due
  // The encoder has had blocks since it was last told the input ended, and
  // the variable-timeline shift of the last of them.
  bool encoderFed = false;
  int64_t encodedShift = 0;
  // Hands the host every AAC packet the encoder has made, the first already
  // in the frame (e: the result that put it there).
  auto deliverEncoded = [&](int e) {
    while (e >= 0 && frame.size2 > 0) {
      QorAudioCallback callback = m_audioDecodeCallback.load();
      if (callback) {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) {
          ALOG(TAMREL_LOG_INFO, kFunc, "resample m_audioDecodeCallback start pts: %lld",
               static_cast<long long>(frame.pts));
          callback(m_userData.load(), m_jSdkObject, frame.data2, frame.size2, static_cast<int>(frame.pts),
                   static_cast<int>(frame.pts + encodedShift));
          ALOG(TAMREL_LOG_INFO, kFunc, "resample m_audioDecodeCallback end");
        }
      }
      e = m_audioEncoder->Encode(&frame, nullptr, 0, 0);
    }
  };

  while (m_eState.load() != QOR_RECEIVE_STATE_STOPPED) {
    // Live start: at most the newest packets play once a picture is shown.
    if (m_reduceStartDelay.load()) {
      while (m_eState.load() != QOR_RECEIVE_STATE_STOPPED) {
        bool dropped = false;
        {
          std::lock_guard<std::recursive_mutex> lock(m_audioPacketLock);
          size_t size = m_audioPacketQueue.size();
          if (size > kStartDelayKeep) {
            ALOG(TAMREL_LOG_INFO, kFunc, "reduce delay at the start, we drop audio packet:%d",
                 static_cast<int>(size - kStartDelayKeep));
            DropPackets(m_audioPacketQueue, static_cast<unsigned>(size - kStartDelayKeep));
            dropped = true;
          }
        }
        if (dropped && m_nCurrentVideoPts.load() > 0) break;
        qor_platform::SleepMs(1);
      }
      m_reduceStartDelay = 0;
      continue;
    }

    if (m_bHasSeekPosition.load()) blockDeadline = 0;  // the timeline starts again at the target
    if (!m_decEnd.load() && !m_bHasSeekPosition.load() && m_eState.load() == QOR_RECEIVE_STATE_PAUSED) {
      blockDeadline = 0;
      qor_platform::SleepMs(5);
      continue;
    }

    QorPacket* packet = nullptr;
    {
      std::unique_lock<std::recursive_mutex> lock(m_audioPacketLock);
      if (m_audioPacketQueue.empty()) {
        lock.unlock();
        if (m_audioEncoder && AudioEncoderDrainDue(encoderFed, m_readEnd.load())) {
          // What the encoder holds back (its last samples, its delay) goes
          // to the host once the input has ended.
          encoderFed = false;
          frame.size2 = 0;
          deliverEncoded(m_audioEncoder->Encode(&frame, nullptr, 0, QOR_END_OF_INPUT_PTS));
        }
        blockDeadline = 0;  // a device would run dry here: the next block starts afresh
        qor_platform::SleepMs(5);
        continue;
      }
      packet = m_audioPacketQueue.front();
      if (!packet) {
        m_audioPacketQueue.pop_front();
        continue;
      }
      m_nCurrentAudioPts = packet->pts;
      frame.pts = packet->pts;
      // Variable-speed step (variable_speed.cpp): a packet inside a range is
      // not decoded; silent frames, or nothing, stand for it.
      VariableAudioDecision silence;
      float speed = 1.0f;
      if (VariableSpeedAudioStep(packet, &silence, &speed)) {
        m_audioPacketQueue.pop_front();
        lock.unlock();
        EmitSilentAudio(packet->pts, silence, speed);
        DeletePacket(packet);
        if (silence.silentFrames > 0) qor_platform::SleepMs(5);
        continue;
      }
      // Outside variable-speed ranges a packet waits while the video is
      // still inside one (m_variableMute) and behind the audio.
      if (m_variableMute.load() && m_nCurrentVideoPts.load() < m_nCurrentAudioPts.load()) {
        lock.unlock();
        qor_platform::SleepMs(5);
        ALOG(TAMREL_LOG_INFO, kFunc, "m_variableMute is true.m_nCurrentVideoPts:%lld  m_nCurrentAudioPts:%lld",
             static_cast<long long>(m_nCurrentVideoPts.load()), static_cast<long long>(m_nCurrentAudioPts.load()));
        continue;
      }
      m_audioPacketQueue.pop_front();
    }
    std::unique_ptr<QorPacket, void (*)(QorPacket*)> owned(packet, DeletePacket);
    frame.variablepts = NextAudioVariablePts(frame.pts);

    frame.size = 0;
    int r = m_audioDecoder->Decode(&frame, packet->data, packet->size, packet->pts);
    if (r < 0 || frame.size <= 0) {
      if (ShouldWarn(decodeErrors)) ALOG(TAMREL_LOG_ERROR, kFunc, "decode audio frame failed: %d", r);
      continue;
    }
    if (r > 0) continue;

    QorAudioCallback callback = m_audioDecodeCallback.load();
    if (!m_audioEncoder) {
      if (callback) {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) {
          ALOG(TAMREL_LOG_INFO, kFunc, "m_audioDecodeCallback start pts: %lld", static_cast<long long>(packet->pts));
          callback(m_userData.load(), m_jSdkObject, packet->data, packet->size, static_cast<int>(packet->pts),
                   static_cast<int>(frame.variablepts));
          ALOG(TAMREL_LOG_INFO, kFunc, "m_audioDecodeCallback end");
        }
      }
    } else {
      // A block may make no AAC packet (the encoder's delay, or less than a
      // frame gathered) or several (a long block): each one made goes to the
      // host, on the variable timeline shifted as its own pts is.
      encodedShift = frame.variablepts - frame.pts;
      frame.size2 = 0;
      int e = m_audioEncoder->Encode(&frame, frame.data, frame.size, frame.pts);
      encoderFed = true;
      if (e < 0 || frame.size2 == 0) {
        if (ShouldWarn(encodeErrors)) ALOG(TAMREL_LOG_ERROR, kFunc, "encode audio frame failed: %d", e);
      }
      ALOG(TAMREL_LOG_INFO, kFunc, "encode audio a frame pts:%lld", static_cast<long long>(frame.pts));
      deliverEncoded(e);
    }

    if (!m_audioRender || m_noAudioOutput) {
      // No device paces this thread: each block takes its own duration (an
      // MP3 or AC3 block is not 1024 samples long), counted from when the
      // previous one was due, so late wake-ups do not add up.
      int64_t sleepUs = bytesPerSecond > 0 ? static_cast<int64_t>(frame.size) * 1000000 / bytesPerSecond : 0;
      if ((sleepLogs++ % 200) == 0)
        ALOG(TAMREL_LOG_INFO, kFunc, "sleepTime :%d m_audioStreamInfo.samplerate:%d",
             static_cast<int>(sleepUs / 1000), samplerate);
      blockDeadline = NextAudioDeadline(blockDeadline, qor_platform::MonotonicUs(), sleepUs);
      qor_platform::SleepUntilUs(blockDeadline);
      continue;
    }
    while (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) {
      // The sound waits for the first picture where one can be shown (a
      // video callback); on the texture road nothing marks it, so the
      // sound starts at once.
      if (!m_showVideoFirst.load() && m_videoDecodeCallback.load()) {
        qor_platform::SleepMs(5);
        if (ShouldWarn(waitVideoWarnings)) ALOG(TAMREL_LOG_WARNING, kFunc, "wait video show first");
        continue;
      }
      if (m_audioRender->Render(frame.data, frame.size) == 0) break;
      if (ShouldWarn(renderWarnings)) ALOG(TAMREL_LOG_WARNING, kFunc, "render audio failed");
      qor_platform::SleepMs(5);
    }
  }

  ALOG(TAMREL_LOG_INFO, kFunc, "audio decoding thread exit[state:%d, ret:%d]", m_eState.load(), 0);
  return 0;
}
