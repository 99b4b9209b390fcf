// The video sub-stream decoder's common part: the bounded queue of
// compressed packets, the sub-stream's texture handles and the new-frame
// flag. DecodeVideo (decode_video.h) adds the decode thread and the slots.
//
// Threads and what they may call:
//   - the read thread: addNaluInfo, getQueueSize;
//   - the decoder's own thread: run and the texture callback;
//   - the render thread, inside a render event (plug-in lock held):
//     hasDecodeFrame, updateTexture, dropBuff, dropPaket; every OpenGL call;
//   - host script threads: setTextureIds, takeNewFrameFlag, getQueueSize;
//   - the teardown thread (outside the plug-in lock): the destructor, which
//     makes no OpenGL call and hands its textures to the list awaiting
//     deletion.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Tidewire/tidewire.h"
#include "stream/nalu_info.h"

class DecodeVideoBase {
 public:
  // Packets a sub-stream keeps queued; beyond it the queue is cut back to
  // its next key frame.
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

  // Read thread. Takes the packet.
  void addNaluInfo(NaluPtr item);
  // Render thread: drops queued packets up to the next key frame.
  void dropPaket();
  int getQueueSize();
  // Host thread: the host's own textures (0: none). U and V are stored
  // before Y, so a thread that sees the new Y sees the new U and V; textures
  // this decoder made and the host's replace are deleted at the next render
  // event.
  void setTextureIds(uint64_t textureY, uint64_t textureU, uint64_t textureV);
  // Host thread: whether a frame was uploaded since the last call.
  bool takeNewFrameFlag() { return mNewFrame.exchange(false); }

  int index() const { return mIndex; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }

 protected:
  // Under mQueueLock: removes the head, then every packet up to the next
  // key frame; returns how many went.
  int dropToKeyFrameLocked();
  NaluPtr takePacket();
  // Render thread, every render event: deletes the textures listed for
  // deletion and makes this sub-stream's textures when it needs them.
  void textureHousekeeping();
  // Teardown: hands every handle (made or given) to the plug-in's list of
  // textures awaiting deletion.
  void listTexturesForDeletion();

  const int mIndex;
  const int mWidth, mHeight;  // sizes of the textures made here and reported to the host
  const bool mIsHevc;
  // The OpenGL name is the low 32 bits; 0 is none.
  std::atomic<uint64_t> mTextureY{0}, mTextureU{0}, mTextureV{0};
  std::vector<uint8_t> mConfig;
  const TextureCallback mTextureCallback;
  std::atomic<bool> mRunning{true};

  std::mutex mQueueLock;  // guards mRtmpBufferQueue
  NaluQueue mRtmpBufferQueue;

  std::atomic<bool> mNewFrame{false};
  // Set once the handles the decode thread reports and uploads into are in
  // place: made here, given by the host, or none (no texture callback).
  std::atomic<bool> mTexturesReady{false};

  // Guards mOwnTextures, mRetiredTextures and the writes of the three
  // handles (the host's script thread against the render thread).
  std::mutex mTextureLock;
  bool mOwnTextures = false;               // the handles are textures this decoder made
  std::vector<uint32_t> mRetiredTextures;  // own textures the host's replaced; deleted on the render thread
};
