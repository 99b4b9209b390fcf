/*
 * Holds the base behaviour shared by readers, decoders and encoders, and the factories that pick a
 * concrete decoder or encoder by type. Decoders and encoders keep their own copy of the
 * configuration and its extradata through CopyConfig, so the caller's buffer may go after Init;
 * Close lets that copy go and clears the pointer into it.
 */
#include "core/component_interfaces.h"

#include <cstring>

#include "core/components.h"
#include "tamrel_logger.h"

int CQorReaderBase::GetStreamCount() { return m_nStreamCount; }

int CQorReaderBase::GetStreamInfo(QorStreamInfo* out, int index) {
  // The record must be counted and also inside the array; with a null out, only the index is
  // checked.
  if (index < 0 || index >= m_nStreamCount || index >= kMaxStreams) return -10;
  if (out) *out = m_streamInfo[index];
  return 0;
}

// Leaves the position where it is and reports success.
int CQorReaderBase::Seek(int64_t positionUs) {
  TAMREL_LOG(TAMREL_LOG_WARNING, "CQorReaderBase::Seek", "base render seek is not implement");
  return 0;
}

namespace {
// Copies the configuration; the extradata goes into the component's own
// buffer only when the pointer is set and the size positive.
void CopyConfig(const QorDecoderConfig* config, QorDecoderConfig& stored, std::vector<uint8_t>& extradata) {
  stored = *config;
  extradata.clear();
  if (config->extradata && config->extradataSize > 0) {
    extradata.assign(config->extradata, config->extradata + config->extradataSize);
    // Points into this component's own vector, so the stored configuration no longer refers to the
    // caller's buffer.
    stored.extradata = extradata.data();
  } else {
    // A null pointer or a size of zero or less stores no extradata at all.
    stored.extradata = nullptr;
    stored.extradataSize = 0;
  }
}
}  // namespace

int CQorBaseDecoder::Init(const QorDecoderConfig* config) {
  if (!config) return -10;
  CopyConfig(config, m_config, m_extradata);
  m_running = true;
  return 0;
}

int CQorBaseDecoder::Interrupt() {
  m_running = false;
  return 0;
}

int CQorBaseDecoder::Close() {
  m_extradata.clear();
  m_extradata.shrink_to_fit();
  // Cleared together with the vector, so m_config never points at released storage.
  m_config.extradata = nullptr;
  m_config.extradataSize = 0;
  return 0;
}

// Answers from the configuration given to Init; the packet bytes are not examined.
int CQorBaseDecoder::ParseStreamInfo(QorVideoStreamDesc* out, const uint8_t* data, int size) {
  if (!out) return -10;
  out->width = static_cast<int32_t>(m_config.width);
  out->height = static_cast<int32_t>(m_config.height);
  out->fps = m_config.fps;
  out->format = m_config.format;
  return 0;
}

int CQorBaseEncoder::Init(const QorDecoderConfig* config) {
  if (!config) return -10;
  CopyConfig(config, m_config, m_extradata);
  m_running = true;
  return 0;
}

int CQorBaseEncoder::Interrupt() {
  m_running = false;
  return 0;
}

int CQorBaseEncoder::Close() {
  m_extradata.clear();
  m_extradata.shrink_to_fit();
  m_config.extradata = nullptr;
  m_config.extradataSize = 0;
  return 0;
}

IQorDecoder* CDecoderFactory::CreateDecoderByType(int type) {
  // Only types inside the name table are logged, so an out-of-range type is never used as an
  // index.
  if (type >= 0 && type < kDecoderTypeCount) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CDecoderFactory::CreateDecoderByType", "create decoder: %s", kDecoderTypes[type].name);
  }
  switch (type) {
    case QOR_DECODER_TYPE_FFMPEG:
      return CreateFFmpegDecoderObject();
    case QOR_DECODER_TYPE_INTEL:
      return CreateIntelDecoderObject();
    case QOR_DECODER_TYPE_NVIDIA:
      return CreateNvidiaDecoderObject();
    default:
      return nullptr;  // Android surface, iOS hardware: none on this platform
  }
}

IQorEncoder* CEncoderFactory::CreateEncoderByType(int type) {
  // The log name comes from the decoder type table, read only for types within it.
  if (type >= 0 && type < kDecoderTypeCount) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CEncoderFactory::CreateEncoderByType", "create encoder: %s", kDecoderTypes[type].name);
  }
  return type == QOR_DECODER_TYPE_FFMPEG ? CreateFFmpegEncoderObject() : nullptr;
}
