// One video sub-stream's decoder: a bounded queue of compressed packets, a
// decode thread that fills ten decoded-frame slots, and the sub-stream's Y, U
// and V textures, made and updated on the engine's render thread.
//
// Threads and what they may call:
//   - the read thread: addNaluInfo, getQueueSize;
//   - the decoder's own thread: run, decodeOneFrame and the texture callback;
//   - the render thread, inside a render event (plug-in lock held):
//     hasDecodeFrame, updateTexture, dropBuff, dropPaket; every OpenGL call;
//   - host script threads: setTextureIds, takeNewFrameFlag, getQueueSize;
//   - the teardown thread (plug-in lock held): the destructor, which makes no
//     OpenGL call and hands its textures to the list awaiting deletion.
// Slots pass between the decode thread and the render thread through their
// atomic frameIndex alone: the decode thread writes a slot only while it is
// 0, the render thread only while it is not.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decode/send_packet.h"
#include "decode/stream_item_stand_in.h"
#include "decode/texture_gl.h"

struct AVPacket;
struct AVCodecContext;
struct AVFrame;

namespace tidewire {

using TextureCallback = void (*)(int index, int width, int height, int reserved, uint64_t y, uint64_t u, uint64_t v);

// One decoded-frame slot.
struct yuvBuffer {
  // 0: free. Otherwise a decoded frame not yet shown or dropped, stamped with
  // the frameIndex of the packet whose sending completed it.
  std::atomic<int32_t> frameIndex{0};
  AVFrame* frame = nullptr;  // reused for every frame received into the slot
  PackBuffer buffer;         // the packed copy of kPackedCopy uploads, reused
};

class DecodeVideoBase {
 public:
  static constexpr size_t kMaxQueuedPackets = 200;

  DecodeVideoBase(int index, int width, int height, bool isHevc, const std::vector<uint8_t>& config,
                  TextureCallback callback);
  virtual ~DecodeVideoBase();
  DecodeVideoBase(const DecodeVideoBase&) = delete;
  DecodeVideoBase& operator=(const DecodeVideoBase&) = delete;

  virtual void run() = 0;
  // Render thread: uploads the oldest decoded frame when it is newer than
  // `timestamp`. Its pts; -1 stopping; -3 nothing decoded; -4 the oldest was
  // not newer and was discarded.
  virtual int64_t updateTexture(int64_t timestamp) = 0;
  // Render thread: texture housekeeping; true once a frame has been decoded.
  virtual bool hasDecodeFrame() = 0;
  // Render thread: frees the oldest decoded frame unshown.
  virtual void dropBuff() = 0;
  virtual bool isBufferEmpty() = 0;

  // Read thread. Takes the packet; beyond kMaxQueuedPackets the queue is
  // cut back to its next key frame.
  void addNaluInfo(std::unique_ptr<NaluInfo> item);
  // Render thread: drops queued packets up to the next key frame.
  void dropPaket();
  int getQueueSize();
  // Host thread: the host's own textures (0: none). U and V are stored
  // before Y, so a thread that sees the new Y sees the new U and V.
  void setTextureIds(uint64_t y, uint64_t u, uint64_t v);
  // Host thread: whether a frame was uploaded since the last call.
  bool takeNewFrameFlag() { return mNewFrame.exchange(false); }

  int index() const { return mIndex; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }

 protected:
  // Under mQueueLock: removes the head, then every packet up to the next
  // key frame; returns how many went.
  int dropToKeyFrameLocked();
  std::unique_ptr<NaluInfo> takePacket();
  // Render thread, every render event: deletes the textures listed for
  // deletion and makes this sub-stream's textures when it needs them.
  void textureHousekeeping();

  const int mIndex;
  const int mWidth, mHeight;
  const bool mIsHevc;
  std::atomic<uint64_t> mTextureY{0}, mTextureU{0}, mTextureV{0};
  std::vector<uint8_t> mConfig;
  const TextureCallback mTextureCallback;
  std::atomic<bool> mRunning{true};

  std::mutex mQueueLock;  // guards mRtmpBufferQueue
  std::deque<std::unique_ptr<NaluInfo>> mRtmpBufferQueue;

  std::atomic<bool> mNewFrame{false};
  // Set once the handles the decode thread reports and uploads into are in
  // place (made here, given by the host, or none when there is no callback).
  std::atomic<bool> mTexturesReady{false};

  std::mutex mTextureLock;  // guards mOwnTextures, mRetiredTextures and the writes of the three handles
  bool mOwnTextures = false;                 // the handles are textures this decoder made
  std::vector<unsigned int> mRetiredTextures;  // own textures replaced by the host's, deleted on the render thread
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
  // Slots holding a decoded frame (diagnostics; any thread).
  int filledSlotCount() const;

  // Decode thread. 0 sent (a frame may have been received); -1 decoder not
  // open; -2 refused; -3 receive failed; -4 stopped waiting for a slot.
  int decodeOneFrame(std::unique_ptr<NaluInfo> item);
  // Render thread: uploads the slot's frame into the textures and frees it.
  void uploadFrame(yuvBuffer& slot);

  // Which upload road the render thread takes (benchmarks compare them).
  void setUploadMode(UploadMode mode) { mUploadMode = mode; }

 private:
  bool openDecoder();
  // Waits for a free slot, then receives one frame into it. 0 received or
  // nothing to receive; -3 receive failed; -4 stopped.
  int receiveOneFrame(int32_t frameIndex);
  // The filled slot with the smallest pts (lowest index on ties), or -1.
  int oldestFilledSlot() const;

  AVPacket* mPkt = nullptr;
  AVCodecContext* mContext = nullptr;
  int64_t mLastPts = 0;  // decode thread only
  std::vector<yuvBuffer> mYuvBuffers;
  // Set by the decode thread when it fills its first slot; hasDecodeFrame's
  // answer, so the render thread never reads a frame being written.
  std::atomic<bool> mDecodedOnce{false};
  UploadMode mUploadMode = UploadMode::kRowLength;
  bool mReportedUnusable = false;  // render thread: an unusable frame was logged
  std::thread mDecodeThread;
};

}  // namespace tidewire
