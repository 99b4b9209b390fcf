// CQorIntelDecoder: H.264 and HEVC video through qordecode (Intel Quick Sync
// by the Media SDK) into NV12 frames (format 3). qordecode's exports are
// bound at load time: the player core does not load without that library;
// a machine without an Intel runtime only fails this decoder's Init, and the
// player goes on to FFmpeg.
//
// Decode runs on the video decode thread and, under the player's
// m_videoDecoderMutex, on the receive thread; its own mutex keeps the
// library handle's put and get on one thread at a time. Init and Close are
// called while no Decode runs.
#pragma once
#include <cstdint>
#include <mutex>

#include "core/component_interfaces.h"

class CQorIntelDecoder : public CQorBaseDecoder {
 public:
  CQorIntelDecoder() = default;
  ~CQorIntelDecoder() override;
  CQorIntelDecoder(const CQorIntelDecoder&) = delete;
  CQorIntelDecoder& operator=(const CQorIntelDecoder&) = delete;

  // qor_decode_init's result (0, or negative with the handle freed); -1 for
  // a codec other than H.264 and HEVC. HEVC sizes are rounded up to
  // multiples of 32 for the library's surfaces; frames still come back at
  // the picture's own size. A second Init frees the first handle.
  int Init(const QorDecoderConfig* config) override;
  // With a packet: QOR_DECODE_PICTURE a frame written into out (format 3,
  // pts set; width, height and size left as allocated), QOR_DECODE_NEED_MORE
  // packet taken and no frame yet, QOR_DECODE_PICTURE_KEEP a frame that was
  // already waiting written into out and the packet not taken (offer it
  // again). Null data, size 0: pts >= 0 resets (QOR_DECODE_EMPTY); pts < 0
  // drains: QOR_DECODE_PICTURE a frame, QOR_DECODE_NEED_MORE none ready yet,
  // QOR_DECODE_EMPTY the flush is complete. A null out hands the packet over
  // and returns QOR_DECODE_PICTURE. Negative: the library refused the packet
  // (-1).
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override;
  // Frees the extradata copy and the library handle; 0.
  int Close() override;

 private:
  // One frame from the library into out: the library's result.
  int TakeFrame(QorFrame* out);
  void FreeHandle();

  void* m_dec = nullptr;      // qordecode handle, or null
  std::mutex m_decodeLock;    // serialises Decode (guards the use of m_dec)
};
