// The video sub-stream decoder as the receiver and the exports reach it:
// owned by the receiver (deleted through the base on teardown), asked for its
// queue size, given the host's textures, and asked whether it uploaded a
// frame. The decoder itself, with its decode thread and its textures, comes
// with its own header in place of this one.
#pragma once
#include <cstdint>

class DecodeVideoBase {
 public:
  virtual ~DecodeVideoBase() = default;
  // Packets waiting for the decode thread (read thread, host threads).
  virtual int getQueueSize() = 0;
  // The host's Y, U and V texture handles (host script thread).
  virtual void setTextureIds(uint64_t textureY, uint64_t textureU, uint64_t textureV) = 0;
  // Whether a frame was uploaded since the last call; clears the flag.
  virtual bool takeNewFrameFlag() = 0;
};
