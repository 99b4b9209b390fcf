// The FFmpeg steps shared by the video and audio decoders.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tidewire {

// Allocates the packet and the context of FFmpeg's decoder `codecId`,
// logging the failing step under `func` as the decoders' messages name it.
// The decoder, or null on failure (what was allocated stays with the caller).
const AVCodec* AllocateDecoder(AVCodecID codecId, const char* func, AVPacket** packet, AVCodecContext** context);

// Sends one packet: on FFmpeg's EAGAIN (output waiting) one frame is
// received and the same packet sent again, up to `maxResends` times, so a
// packet is never lost to a decoder that wants its output taken first.
// Returns the last send result, or a negative result of `receive`.
template <class Send, class Receive>
int SendWithResend(Send&& send, Receive&& receive, int eagain, int maxResends) {
  int ret = send();
  for (int tries = 0; ret == eagain && tries < maxResends; ++tries) {
    int received = receive();
    if (received < 0) return received;
    ret = send();
  }
  return ret;
}

}  // namespace tidewire
