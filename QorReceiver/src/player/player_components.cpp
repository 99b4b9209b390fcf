// The player's choice and creation of its decoders and encoder, and the two
// packet-queue operations the threads share.
#include <cstring>
#include <vector>

#include "core/components.h"
#include "player/base_player.h"
#include "tamrel_logger.h"

IQorDecoder* CQorBasePlayer::CreateVideoDecoder(int codecId, int width, int height, double fps,
                                                const uint8_t* extradata, int extradataSize) {
  static const char kFunc[] = "CQorBasePlayer::CreateVideoDecoder";
  // A codec id of -1 is refused before any decoder type is tried.
  if (codecId == -1) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "video decoder can' support codec: %d", codecId);
    return nullptr;
  }
  // config.extradata points into this local vector, so the bytes stay valid through every Init
  // attempted in the loop below.
  std::vector<uint8_t> extradataCopy;
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_VIDEO;
  config.codecId = static_cast<uint32_t>(codecId);
  config.width = static_cast<uint32_t>(width);
  config.height = static_cast<uint32_t>(height);
  config.fps = fps;
  config.lowDelay = m_liveInput.load() ? 1 : 0;
  if (extradata && extradataSize > 0) {
    extradataCopy.assign(extradata, extradata + extradataSize);
    config.extradata = extradataCopy.data();
    config.extradataSize = extradataSize;
  }
  // Hardware first, FFmpeg last; the first whose Init succeeds wins.
  static const int kOrder[] = {QOR_DECODER_TYPE_NVIDIA, QOR_DECODER_TYPE_INTEL, QOR_DECODER_TYPE_ANDROID_SURFACE,
                               QOR_DECODER_TYPE_IOS_HARDWARE, QOR_DECODER_TYPE_FFMPEG};
  // Types the factory cannot build come back null and are skipped.
  for (int type : kOrder) {
    IQorDecoder* decoder = CDecoderFactory::CreateDecoderByType(type);
    if (!decoder) continue;
    // The output format and the reference flag are set before Init because config.format must
    // carry this type's format; a type that fails leaves them set, and the next type overwrites
    // them.
    m_videoFrameFormat = kDecoderTypes[type].outputFormat;
    m_videoDecoderHandsReferences = type == QOR_DECODER_TYPE_FFMPEG;
    config.format = static_cast<uint32_t>(m_videoFrameFormat);
    // A failed Init is closed and deleted before the next type is tried, so only the returned
    // decoder stays alive.
    if (decoder->Init(&config) < 0) {
      decoder->Close();
      delete decoder;
      continue;
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video decoder in use: %s", kDecoderTypes[type].name);
    return decoder;
  }
  // Reached when every type in kOrder was missing or failed Init.
  TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create video decoder failed");
  return nullptr;
}

int CQorBasePlayer::CreateAudioDecoder() {
  static const char kFunc[] = "CQorBasePlayer::CreateAudioDecoder";
  QorStreamInfo audio;
  {
    // The stream info is copied under its lock, so the decoder setup below runs without holding
    // it.
    std::lock_guard<QorMutex> lock(m_streams.lock);
    audio = m_streams.audio;
  }
  // codecId is unsigned, so the test compares against -1 cast to uint32_t.
  if (audio.codecId == static_cast<uint32_t>(-1)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "audio decoder can' support codec: %d", static_cast<int>(audio.codecId));
    return QOR_ERR_AUDIO_DECODER;
  }
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_AUDIO;
  config.codecId = audio.codecId;
  config.channels = audio.channels;
  config.samplerate = audio.samplerate;
  config.bits = audio.bits;
  config.format = QOR_FRAME_PCM_S16;
  if (audio.extradataSize > 0) {
    config.extradata = audio.extradata;
    config.extradataSize = audio.extradataSize;
  }
  IQorDecoder* decoder = CDecoderFactory::CreateDecoderByType(QOR_DECODER_TYPE_FFMPEG);
  // A missing decoder gives QOR_ERR_AUDIO_DECODER, while a failed Init passes back the decoder's
  // own negative code.
  if (!decoder) return QOR_ERR_AUDIO_DECODER;
  int r = decoder->Init(&config);
  if (r < 0) {
    decoder->Close();
    delete decoder;
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create audio decoder from ffmpeg failed");
    return r;
  }
  // m_audioDecoder is set only on success; a failure leaves it as it was.
  m_audioDecoder = decoder;
  return 0;
}

// Builds an AAC encoder from the audio stream's channels, sample rate and bits, fed with 16-bit
// PCM; it follows the same failure handling as the audio decoder.
int CQorBasePlayer::CreateAudioEncoder() {
  static const char kFunc[] = "CQorBasePlayer::CreateAudioEncoder";
  QorStreamInfo audio;
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    audio = m_streams.audio;
  }
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_AUDIO;
  config.codecId = QOR_DECODER_ID_AAC;
  config.channels = audio.channels;
  config.samplerate = audio.samplerate;
  config.bits = audio.bits;
  config.bitRate = 131072;
  config.format = QOR_FRAME_PCM_S16;
  IQorEncoder* encoder = CEncoderFactory::CreateEncoderByType(QOR_DECODER_TYPE_FFMPEG);
  if (!encoder) return QOR_ERR_AUDIO_ENCODER;
  int r = encoder->Init(&config);
  if (r < 0) {
    encoder->Close();
    delete encoder;
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create audio encoder from ffmpeg failed");
    return r;
  }
  // m_audioEncoder is set only after Init succeeded.
  m_audioEncoder = encoder;
  return 0;
}

// Both wrappers defer entirely to QorPacketQueue, so a drop count larger than the queue is handled
// there.
void CQorBasePlayer::CleanPacketQueue(QorPacketQueue& queue) { queue.Clean(); }

void CQorBasePlayer::DropPackets(QorPacketQueue& queue, unsigned n) { queue.Drop(n); }
