// CQorNewNvidiaDecoder: H.264 and HEVC video through the NVIDIA decoding
// library `vidaccel`, into NV12 frames (format 3). The library is not part
// of the system: it is loaded at run time, first by its file name through
// the normal library search, then from "QorPlayer_Data/Plugins" beside the
// executable. Its three entry points are resolved once per process; the
// library then stays loaded for the life of the process, so no decoder ever
// outlives the code it calls. When it is missing or incomplete only this
// decoder is unavailable (Init fails) and a later Init tries again.
//
// The library's contract (the only one the adapter relies on):
//   int  QorNVDecoder_Create(void** handle, int isHevc, int width, int height, int fps, int reserved = 0)
//          negative on failure, else *handle is set
//   int  QorNVDecoder_Decode(void* handle, const uint8_t* data, int size, int64_t pts,
//                            uint8_t* picture or null, int64_t* picturePts, int* pictureFormat)
//          the IQorDecoder::Decode codes; writes at most one NV12 picture of
//          width x height x 3 / 2 bytes, format 1 for NV12
//   void QorNVDecoder_Destroy(void* handle)
//
// One thread at a time: Init on the receive thread, Decode and Close on the
// video decode thread or, under the player's m_videoDecoderMutex, the
// receive thread.
#pragma once
#include <cstdint>
#include <string>

#include "core/component_interfaces.h"

class CQorNewNvidiaDecoder : public CQorBaseDecoder {
 public:
  CQorNewNvidiaDecoder() = default;
  ~CQorNewNvidiaDecoder() override;
  CQorNewNvidiaDecoder(const CQorNewNvidiaDecoder&) = delete;
  CQorNewNvidiaDecoder& operator=(const CQorNewNvidiaDecoder&) = delete;

  // -1 when the library is not available or the codec is neither H.264 nor
  // HEVC; otherwise QorNVDecoder_Create's result (negative: no handle).
  int Init(const QorDecoderConfig* config) override;
  // -1 without a library decoder; otherwise the library's result. The
  // frame's buffer is handed to the library only when it holds a whole
  // picture of the configured size; otherwise no picture is taken for this
  // call (QOR_DECODE_PICTURE becomes QOR_DECODE_NEED_MORE, and
  // QOR_DECODE_PICTURE_KEEP QOR_DECODE_NOT_TAKEN).
  // out's pts becomes the picture pts the library left (the packet's pts
  // unless it wrote another), its format 3 when the library reports NV12.
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override;
  // Destroys the library decoder (once) and frees the extradata copy; 0.
  int Close() override;

 private:
  void DestroyHandle();

  void* m_handle = nullptr;  // the library's decoder, or null
};

// Where the adapter looks for the library after the search path: the
// executable's folder + "/QorPlayer_Data/Plugins/" + the library's file name.
std::string NvidiaPluginLibraryPath();
