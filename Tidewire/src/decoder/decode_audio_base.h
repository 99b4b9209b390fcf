// The audio decoder as the receiver and the exports reach it: owned by the
// receiver (deleted through the base on teardown) and asked how many decoded
// values wait for the host. The decoder itself, with its decode thread and
// sample queue, comes with its own header in place of this one.
#pragma once

class DecodeAudioBase {
 public:
  virtual ~DecodeAudioBase() = default;
  // Decoded values waiting in the sample queue (host script thread).
  virtual int getSampleCount() = 0;
};
