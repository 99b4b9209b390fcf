/*
 * Drives the qordecode library's decode handle as a video decoder. Init rejects codecs other than
 * H.264 and HEVC, rounds HEVC sizes up to multiples of 32, creates and initialises a handle, and
 * keeps it in m_dec only when qor_decode_init succeeds. Decode is serialised by m_decodeLock: it
 * puts each packet in with qor_decode_put_data and takes at most one NV12 frame back through
 * TakeFrame, turning the library's results into QOR_DECODE_* codes. Close and the destructor both
 * release the handle through FreeHandle.
 */
#include "decoder/intel_decoder.h"

#include <cmath>

#include "core/components.h"
#include "decoder/whole_fps.h"
#include "qordecode/qordecode.h"
#include "tamrel_logger.h"

namespace {

constexpr int kHardware = 1;
constexpr int kSystemMemory = 0;
constexpr int kDecoderId = 0;

// Example: 1080 is not a multiple of 32, so it becomes (33 + 1) * 32 = 1088; 1920 already is one
// and stays.
uint32_t RoundUp32(uint32_t v) { return v % 32 == 0 ? v : (v / 32 + 1) * 32; }

}  // namespace

IQorDecoder* CreateIntelDecoderObject() { return new CQorIntelDecoder(); }

CQorIntelDecoder::~CQorIntelDecoder() { FreeHandle(); }

// Clears m_dec after deinit, so Close followed by the destructor deinitialises the handle only
// once.
void CQorIntelDecoder::FreeHandle() {
  if (m_dec) {
    qor_decode_deinit(m_dec);
    m_dec = nullptr;
  }
}

int CQorIntelDecoder::Init(const QorDecoderConfig* config) {
  static const char kFunc[] = "CQorIntelDecoder::Init";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "init intel decoder");
  // A null config gets -10, kept apart from the -1 of an unsupported codec.
  if (!config) return -10;
  if (config->codecId != QOR_DECODER_ID_H264 && config->codecId != QOR_DECODER_ID_HEVC) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't support decoder id: %d", static_cast<int>(config->codecId));
    return -1;
  }
  if (m_dec) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "g_qor_decode_deinit(m_dec)");
    FreeHandle();
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pConfig.video.width:%d pConfig.video.height:%d", static_cast<int>(config->width),
             static_cast<int>(config->height));
  // From here on the code reads m_config, not config, so the rounding below changes the stored
  // size.
  CQorBaseDecoder::Init(config);

  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "g_qor_decode_create()");
  void* handle = qor_decode_create();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "g_qor_decode_create() over");

  const bool hevc = m_config.codecId == QOR_DECODER_ID_HEVC;
  if (hevc) {
    // For example, 3840x2160 becomes 3840x2176.
    m_config.width = RoundUp32(m_config.width);
    m_config.height = RoundUp32(m_config.height);
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "intel m_config.video.width:%d m_config.video.height:%d",
               static_cast<int>(m_config.width), static_cast<int>(m_config.height));
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "g_qor_decode_init");
  int r = qor_decode_init(kDecoderId, hevc ? 1 : 0, kHardware, kSystemMemory, static_cast<int>(m_config.width),
                          static_cast<int>(m_config.height), WholeFps(m_config.fps),
                          const_cast<unsigned char*>(m_config.extradata), m_config.extradataSize, handle);
  // On failure the handle is freed and m_dec ends null, so every later Decode returns -1 until an
  // Init succeeds.
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "g_qor_decode_deinit");
    qor_decode_deinit(handle);
    handle = nullptr;
  }
  m_dec = handle;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "CQorIntelDecoder::Init() over");
  return r;
}

int CQorIntelDecoder::TakeFrame(QorFrame* out) {
  // The library gets out->size as its capacity, but out->size itself is not updated. On any result
  // other than QORDECODE_OK, pts and format stay as they were.
  int capacity = out->size;
  int format = 0;
  uint64_t pts = 0;
  uint16_t frameType = 0;
  int r = qor_decode_get_yuv_nv12(out->data, &capacity, &format, pts, frameType, m_dec);
  if (r == QORDECODE_OK) {
    out->pts = static_cast<int64_t>(pts);
    out->format = QOR_FRAME_NV12;
  }
  return r;
}

int CQorIntelDecoder::Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) {
  static const char kFunc[] = "CQorIntelDecoder::Decode";
  std::lock_guard<std::mutex> lock(m_decodeLock);
  if (!m_dec) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "intel decoder has error occurred during decoding: %d", -1);
    return -1;
  }
  const bool frameUsable = out && out->data && out->size > 0;
  // A frame already waiting goes out before the next packet goes in, so the
  // library's queue never grows by one frame per late packet.
  if (data && size > 0 && frameUsable && TakeFrame(out) == QORDECODE_OK) return QOR_DECODE_PICTURE_KEEP;

  int r = qor_decode_put_data(const_cast<unsigned char*>(data), size, pts, m_dec);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "intel decoder has error occurred during decoding: %d", r);
    return r;
  }
  // A null, empty packet that the library answers with QORDECODE_DONE needs no frame fetch.
  if (!data && size == 0 && r == QORDECODE_DONE) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "clear over");
    return QOR_DECODE_EMPTY;
  }
  // Without out, the packet was still handed over; the caller gets QOR_DECODE_PICTURE although no
  // frame was taken.
  if (!out) return QOR_DECODE_PICTURE;
  if (!frameUsable) return QOR_DECODE_NEED_MORE;
  switch (TakeFrame(out)) {
    case QORDECODE_OK:
      return QOR_DECODE_PICTURE;
    case QORDECODE_DONE:  // the flush is complete
      return QOR_DECODE_EMPTY;
    default:  // nothing ready yet, or a frame too long for out that the library dropped
      return QOR_DECODE_NEED_MORE;
  }
}

int CQorIntelDecoder::Close() {
  CQorBaseDecoder::Close();
  FreeHandle();
  return 0;
}
