// The send step shared by the video and audio decoders.
#pragma once

namespace tidewire {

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
