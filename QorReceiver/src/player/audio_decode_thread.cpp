// The audio decode thread ("audio_decode_thread"): takes packets from the
// head of m_audioPacketQueue, decodes them to 16-bit PCM, hands the host's
// audio callback the compressed audio (the packet's own bytes, or AAC
// re-encoded when the encoder exists) and plays the PCM through the audio
// output once the first picture is on screen.
//
// Locks: the audio packet queue's for queue operations only; m_stateLock
// around the audio callback (so a paused or stopped player delivers nothing). The
// output's Render paces this thread to the device; without an output the
// thread keeps to real time itself, each block due one block's length after
// the previous one on the monotonic clock.
#include <algorithm>
#include <memory>

#include "player/base_player.h"
#include "player/player_rules.h"
#include "player/worker_wait.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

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
  const int samplerate = static_cast<int>(m_streams.audio.samplerate);
  const int channels = static_cast<int>(m_streams.audio.channels);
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
  {
    m_clock.ResetHeard(bytesPerSecond);
  }
  // The encoder has had blocks since it was last told the input ended, and
  // the variable-timeline shift of the last of them.
  bool encoderFed = false;
  int64_t encodedShift = 0;
  // Hands the host every AAC packet the encoder has made, the first already
  // in the frame (e: the result that put it there).
  auto deliverEncoded = [&](int e) {
    while (e >= 0 && frame.size2 > 0) {
      QorAudioCallback callback = m_callbacks.audioCallback.load();
      if (callback) {
        m_playback.WhilePlaying([&] {
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "resample m_audioDecodeCallback start pts: %lld",
               static_cast<long long>(frame.pts));
          callback(m_callbacks.userData.load(), m_callbacks.sdkObject, frame.data2, frame.size2, static_cast<int>(frame.pts),
                   static_cast<int>(frame.pts + encodedShift));
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "resample m_audioDecodeCallback end");
        });
      }
      e = m_audioEncoder->Encode(&frame, nullptr, 0, 0);
    }
  };

  while (m_playback.Get() != QOR_RECEIVE_STATE_STOPPED) {
    // Live start: at most the newest packets play once a picture is shown.
    if (m_playback.StartDelayRuleDue()) {
      while (m_playback.Get() != QOR_RECEIVE_STATE_STOPPED) {
        bool dropped = false;
        {
          QorPacketQueue::Locked queue = m_audioPacketQueue.Lock();
          size_t size = queue.Size();
          if (size > kStartDelayKeep) {
            TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "reduce delay at the start, we drop audio packet:%d",
                 static_cast<int>(size - kStartDelayKeep));
            queue.Drop(size - kStartDelayKeep);
            dropped = true;
          }
        }
        if (dropped && m_clock.VideoPts() > 0) break;
        QorWorkerWait(QorWait::kStartDelay);
      }
      m_playback.SetStartDelayRule(false);
      continue;
    }

    const QorSignal::Ticket stateTicket = StateTicket();
    if (m_seek.InProgress()) blockDeadline = 0;  // the timeline starts again at the target
    if (!m_playback.IsDrained() && !m_seek.InProgress() && m_playback.Get() == QOR_RECEIVE_STATE_PAUSED) {
      blockDeadline = 0;
      WaitForStateChange(stateTicket);
      continue;
    }

    QorPacket* packet = nullptr;
    {
      QorPacketQueue::Locked queue = m_audioPacketQueue.Lock();
      if (queue.Empty()) {
        queue.Unlock();
        if (m_audioEncoder && AudioEncoderDrainDue(encoderFed, m_playback.HasInputEnded())) {
          // What the encoder holds back (its last samples, its delay) goes
          // to the host once the input has ended.
          encoderFed = false;
          frame.size2 = 0;
          deliverEncoded(m_audioEncoder->Encode(&frame, nullptr, 0, QOR_END_OF_INPUT_PTS));
        }
        blockDeadline = 0;  // a device would run dry here: the next block starts afresh
        // Until a packet comes (a stop, another state change or the end of
        // the input end the wait too).
        m_audioPacketQueue.WaitForPacket(kQorEventWaitBound);
        continue;
      }
      packet = queue.Head();
      if (!packet) {
        queue.PopHead();
        continue;
      }
      m_clock.SetAudioPts(packet->pts);
      frame.pts = packet->pts;
      // Variable-speed step (variable_speed.cpp): a packet inside a range is
      // not decoded; silent frames, or nothing, stand for it.
      VariableAudioDecision silence;
      float speed = 1.0f;
      if (VariableSpeedAudioStep(packet, &silence, &speed)) {
        queue.PopHead();
        queue.Unlock();
        EmitSilentAudio(packet->pts, silence, speed);
        DeletePacket(packet);
        // The silent frames stand for sound of their own length (1024
        // samples each): the thread keeps their pace, as a device would,
        // rather than running ahead of the pictures.
        if (silence.silentFrames > 0 && samplerate > 0) {
          blockDeadline = NextAudioDeadline(blockDeadline, qor_platform::MonotonicUs(),
                                            silence.silentFrames * 1024000000LL / samplerate);
          QorWorkerWaitUntil(blockDeadline);
        }
        continue;
      }
      // Outside variable-speed ranges a packet waits while the video is
      // still inside one (m_variableMute) and behind the audio.
      if (m_speed.Mute() && m_clock.VideoPts() < m_clock.AudioPts()) {
        queue.Unlock();
        QorWorkerWait(QorWait::kBehindVideo);
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_variableMute is true.m_nCurrentVideoPts:%lld  m_nCurrentAudioPts:%lld",
             static_cast<long long>(m_clock.VideoPts()), static_cast<long long>(m_clock.AudioPts()));
        continue;
      }
      queue.PopHead();
    }
    std::unique_ptr<QorPacket, void (*)(QorPacket*)> owned(packet, DeletePacket);
    frame.variablepts = NextAudioVariablePts(frame.pts);

    frame.size = 0;
    int r = m_audioDecoder->Decode(&frame, packet->data, packet->size, packet->pts);
    if (r < 0 || frame.size <= 0) {
      if (ShouldWarn(decodeErrors)) TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "decode audio frame failed: %d", r);
      continue;
    }
    if (r > 0) continue;

    QorAudioCallback callback = m_callbacks.audioCallback.load();
    if (!m_audioEncoder) {
      if (callback) {
        m_playback.WhilePlaying([&] {
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_audioDecodeCallback start pts: %lld", static_cast<long long>(packet->pts));
          callback(m_callbacks.userData.load(), m_callbacks.sdkObject, packet->data, packet->size, static_cast<int>(packet->pts),
                   static_cast<int>(frame.variablepts));
          TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_audioDecodeCallback end");
        });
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
        if (ShouldWarn(encodeErrors)) TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "encode audio frame failed: %d", e);
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "encode audio a frame pts:%lld", static_cast<long long>(frame.pts));
      deliverEncoded(e);
    }

    if (!m_audioRender || m_noAudioOutput) {
      // No device paces this thread: each block takes its own duration (an
      // MP3 or AC3 block is not 1024 samples long), counted from when the
      // previous one was due, so late wake-ups do not add up.
      int64_t sleepUs = bytesPerSecond > 0 ? static_cast<int64_t>(frame.size) * 1000000 / bytesPerSecond : 0;
      if ((sleepLogs++ % 200) == 0)
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sleepTime :%d m_audioStreamInfo.samplerate:%d",
             static_cast<int>(sleepUs / 1000), samplerate);
      blockDeadline = NextAudioDeadline(blockDeadline, qor_platform::MonotonicUs(), sleepUs);
      QorWorkerWaitUntil(blockDeadline);
      continue;
    }
    while (m_playback.Get() == QOR_RECEIVE_STATE_PLAYING) {
      // The sound waits for the first picture: the render thread marks it
      // on both roads when it hands it over.
      if (!m_playback.VideoShown()) {
        QorWorkerWait(QorWait::kSoundWaits);
        if (ShouldWarn(waitVideoWarnings)) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "wait video show first");
        continue;
      }
      const int64_t queuedBefore = m_audioRender->QueuedBytes();
      if (m_audioRender->Render(frame.data, frame.size) == 0) {
        // Dropped blocks (a device that stopped pulling) move nothing.
        const int64_t queued = m_audioRender->QueuedBytes() - queuedBefore;
        if (queuedBefore >= 0 && queued == frame.size) {
          m_clock.NoteQueued(queuedBefore, frame.size, frame.pts);
        }
        break;
      }
      if (ShouldWarn(renderWarnings)) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "render audio failed");
      QorWorkerWait(QorWait::kOutputFull);
    }
  }

  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio decoding thread exit[state:%d, ret:%d]", m_playback.Get(), 0);
  return 0;
}
