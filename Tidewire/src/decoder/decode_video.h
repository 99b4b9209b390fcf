// One video sub-stream's decoder: FFmpeg's H.264 or HEVC decoder on its own
// thread, filling ten decoded-frame slots that the render thread uploads
// into the sub-stream's Y, U and V textures (threads: decode_video_base.h).
// Slots pass between the decode thread and the render thread through their
// atomic frameIndex alone: the decode thread writes a slot only while it is
// 0, the render thread only while it is not.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "decoder/decode_video_base.h"
#include "decoder/video_texture.h"

struct AVPacket;
struct AVCodecContext;
struct AVFrame;

// One decoded-frame slot.
struct yuvBuffer {
  // 0: free. Otherwise a decoded frame not yet shown or dropped, stamped with
  // the frameIndex of the packet whose sending completed it.
  std::atomic<int32_t> frameIndex{0};
  AVFrame* frame = nullptr;     // reused for every frame received into the slot
  tidewire::PackBuffer buffer;  // the packed copy of kPackedCopy uploads, reused
};

class DecodeVideo : public DecodeVideoBase {
 public:
  static constexpr int kSlotCount = 10;

  DecodeVideo(int index, int width, int height, bool isHevc, const std::vector<uint8_t>& config,
              TextureCallback callback);
  ~DecodeVideo() override;

  void run() override;
  int64_t updateTexture(int64_t timestamp) override;
  bool hasDecodeFrame() override;
  void dropBuff() override;
  bool isBufferEmpty() override;
  int pendingFrames(int64_t* pts, int max) override;
  // Slots holding a decoded frame (diagnostics; any thread).
  int filledSlotCount() const;

  // Decode thread. 0 sent (a frame may have been received); -1 decoder not
  // open; -2 refused; -3 receive failed; -4 stopped waiting for a slot.
  int decodeOneFrame(NaluPtr item);
  // Render thread: uploads the slot's frame into the textures and frees it.
  void uploadFrame(yuvBuffer& slot);

  // Which upload road the render thread takes (benchmarks compare them).
  void setUploadMode(tidewire::UploadMode mode) { mUploadMode = mode; }

 private:
  bool openDecoder();
  // Waits for a free slot, then receives one frame into it. 0 received or
  // nothing to receive; -3 receive failed; -4 stopped.
  int receiveOneFrame(int32_t frameIndex);
  // The filled slot with the smallest pts (lowest index on ties), or -1.
  int oldestFilledSlot() const;
  int firstFreeSlot() const;
  // Render thread: hands the slot back to the decode thread.
  void freeSlot(yuvBuffer& slot);

  AVPacket* mPkt = nullptr;
  AVCodecContext* mContext = nullptr;
  int64_t mLastPts = 0;  // decode thread only
  std::vector<yuvBuffer> mYuvBuffers;
  // Set by the decode thread when it fills its first slot; hasDecodeFrame's
  // answer, so the render thread never reads a frame being written.
  std::atomic<bool> mDecodedOnce{false};
  // The decode thread waits for a free slot (the render thread then wakes it).
  std::atomic<bool> mWaitingForSlot{false};
  tidewire::UploadMode mUploadMode = tidewire::UploadMode::kRowLength;
  bool mReportedUnusable = false;  // render thread: an unusable frame was logged
  std::thread mDecodeThread;
};
