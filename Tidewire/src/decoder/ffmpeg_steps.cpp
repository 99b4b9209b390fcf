/*
 * Allocates a packet, finds the codec's decoder and allocates its context, logging the first
 * failing step under the caller's name.
 */
#include "decoder/ffmpeg_steps.h"

#include "tamrel_logger.h"

namespace tidewire {

const AVCodec* AllocateDecoder(AVCodecID codecId, const char* func, AVPacket** packet, AVCodecContext** context) {
  *packet = av_packet_alloc();
  if (!*packet) {
    TAMREL_LOG(TAMREL_LOG_ERROR, func, "av_packet_alloc failed");
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_decoder(codecId);
  // On this failure *packet is already allocated and *context is left unwritten.
  if (!codec) {
    TAMREL_LOG(TAMREL_LOG_ERROR, func, "Codec not found codec");
    return nullptr;
  }
  *context = avcodec_alloc_context3(codec);
  if (!*context) {
    TAMREL_LOG(TAMREL_LOG_ERROR, func, "Could not allocate video codec context");
    return nullptr;
  }
  return codec;
}

}  // namespace tidewire
