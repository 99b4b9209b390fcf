// The video sub-stream decoder's common part: the bounded queue of
// compressed packets, the sub-stream's texture handles and the new-frame
// flag. DecodeVideo (decode_video.h) adds the decode thread and the slots.
//
// Threads and what they may call:
//   - the read thread: addNaluInfo, getQueueSize, waitForQueueAtMost (it
//     sleeps on mQueueRoom, woken by the decode thread's take);
//   - the decoder's own thread: run and the texture callback; it sleeps on
//     mDecodeWake (with mQueueLock) until a packet, its textures, a free slot
//     or the stop comes, and whoever brings one of them wakes it;
//   - the render thread, inside a render event (plug-in lock held):
//     hasDecodeFrame, updateTexture, dropBuff, dropPaket; every OpenGL call;
//   - host script threads: setTextureIds, takeNewFrameFlag, getQueueSize;
//   - the teardown thread (outside the plug-in lock): the destructor, which
//     makes no OpenGL call and hands its textures to the list awaiting
//     deletion.
#pragma once
#include <atomic>
#include <condition_variable>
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
  // Render thread: the pts of the decoded frames waiting to be shown, oldest
  // first, at most `max`; how many were written.
  virtual int pendingFrames(int64_t* pts, int max) { return 0; }

  // Read thread. Takes the packet; while the decoder waits for a key frame
  // (a drop emptied its queue), packets other than key frames are discarded.
  void addNaluInfo(NaluPtr item);
  // Render thread: drops queued packets up to the next key frame.
  void dropPaket();
  // Whether packets are being discarded until the next key frame (tests).
  bool awaitingKeyFrame();
  int getQueueSize();
  // Read thread (the read-ahead limit): waits until at most `limit` packets
  // are queued (the decode thread took one, or a drop cut the queue), the
  // decoder stops, or interruptQueueWait is called. True when the queue is
  // within the limit.
  bool waitForQueueAtMost(size_t limit);
  // Any thread (the receiver's teardown): ends the wait under way and every
  // later one at once.
  void interruptQueueWait();
  // Host thread: the host's own textures (0: none), stored as one triple
  // under mTextureLock; textures this decoder made and the host's replace
  // are deleted at the next render event.
  void setTextureIds(uint64_t textureY, uint64_t textureU, uint64_t textureV);
  // Host thread: whether a frame was uploaded since the last call.
  bool takeNewFrameFlag() { return mNewFrame.exchange(false); }
  // Any thread: the pts of the newest frame the decoder has output (-1
  // none), and the steady-clock ms when it came.
  int64_t newestDecodedPts() const { return mNewestDecodedPts.load(std::memory_order_acquire); }
  int64_t newestDecodedAtMs() const { return mNewestDecodedAtMs.load(std::memory_order_acquire); }

  int index() const { return mIndex; }
  // The picture size the host was told (it follows the decoded frames).
  int width() const { return mWidth.load(); }
  int height() const { return mHeight.load(); }
  // Read thread: true once after the decoded pictures changed size, with
  // the new size (the receiver tells the host through its stream-info
  // callback).
  bool takeSizeChange(int* width, int* height);

 protected:
  // Under mQueueLock: removes the head, then every packet up to the next
  // key frame; returns how many went. The decoder is flushed before the next
  // packet, and when nothing is left it waits for a key frame.
  int dropToKeyFrameLocked();
  // Decode thread: the head packet, waiting for one; null once stopping.
  // *flush tells that a drop came before it: the decoder's pictures and
  // references are to be flushed first.
  NaluPtr waitForPacket(bool* flush);
  // Decode thread: waits until `ready` holds or the decoder stops (mQueueLock
  // is held while `ready` is asked). False when stopping.
  template <class Ready>
  bool waitUntil(Ready&& ready) {
    std::unique_lock<std::mutex> lock(mQueueLock);
    mDecodeWake.wait(lock, [&] { return !mRunning.load() || ready(); });
    return mRunning.load();
  }
  // Any thread, after making one of the decode thread's conditions true.
  void wakeDecodeThread();
  // Destructor: clears mRunning and wakes the decode thread.
  void stopDecodeThread();
  // Render thread, every render event: deletes the textures listed for
  // deletion and makes this sub-stream's textures when it needs them.
  void textureHousekeeping();
  // Teardown: hands every handle (made or given) to the plug-in's list of
  // textures awaiting deletion.
  void listTexturesForDeletion();
  // The three handles in use, read together under mTextureLock: a host
  // handing its own at the same moment is seen wholly or not at all.
  struct TextureHandles {
    uint64_t y = 0, u = 0, v = 0;
  };
  TextureHandles currentTextures();
  // Decode thread: calls the texture callback with the handles in use.
  void reportTextures();
  // Render thread, before an upload of a `width` x `height` frame: true when
  // the textures fit it, with the handles to upload into in *textures. A frame of another size changes the picture size:
  // textures made here are made anew at the new size (the old ones stay
  // until the next change, for a host still drawing them) and the host is
  // told through the texture callback and the stream-info callback; the
  // host's own textures are not uploaded into until it hands new ones.
  bool texturesFit(int width, int height, TextureHandles* textures);
  // Decode thread: calls the texture callback again after texturesFit made
  // new textures or changed the size.
  void reportTextureChange();

  const int mIndex;
  // The picture size: the textures made here are made at it, and the
  // texture callback reports it. Set at construction, changed by the render
  // thread when the decoded pictures change size.
  std::atomic<int> mWidth, mHeight;
  const bool mIsHevc;
  // The OpenGL name is the low 32 bits; 0 is none. Written under
  // mTextureLock; a reader that needs the three together takes it too
  // (currentTextures), a lone check of Y may load without it.
  std::atomic<uint64_t> mTextureY{0}, mTextureU{0}, mTextureV{0};
  std::vector<uint8_t> mConfig;
  const TextureCallback mTextureCallback;
  std::atomic<bool> mRunning{true};

  // Guards mRtmpBufferQueue, mAwaitKeyFrame, mDiscarded, mFlushBeforeNext,
  // mRoomWaiting and mRoomWaitInterrupted; the lock of mDecodeWake and
  // mQueueRoom.
  std::mutex mQueueLock;
  NaluQueue mRtmpBufferQueue;
  // A drop emptied the queue: the packets that come next lost their
  // references, so they are discarded until a key frame arrives.
  bool mAwaitKeyFrame = false;
  int mDiscarded = 0;  // packets discarded in the current wait
  // Set by every drop, taken by the decode thread with its next packet.
  bool mFlushBeforeNext = false;
  std::condition_variable mDecodeWake;
  // The read thread's wait for room in the queue: woken when a packet leaves
  // it while the read thread waits, and by interruptQueueWait.
  std::condition_variable mQueueRoom;
  bool mRoomWaiting = false;
  bool mRoomWaitInterrupted = false;

  std::atomic<bool> mNewFrame{false};
  // Written by the decode thread with every frame it outputs.
  std::atomic<int64_t> mNewestDecodedPts{-1};
  std::atomic<int64_t> mNewestDecodedAtMs{-1};
  // Set once the handles the decode thread reports and uploads into are in
  // place: made here, given by the host, or none (no texture callback).
  std::atomic<bool> mTexturesReady{false};

  // Guards mOwnTextures, the texture size, the two lists and the writes of
  // the three handles (the host's script thread against the render thread).
  std::mutex mTextureLock;
  bool mOwnTextures = false;               // the handles are textures this decoder made
  int mTexturesWidth = 0, mTexturesHeight = 0;  // the size the textures in use are for
  std::vector<uint32_t> mRetiredTextures;  // own textures no longer used; deleted on the render thread
  std::vector<uint32_t> mPreviousTextures; // own textures of the picture size before the last change
  // Render thread -> decode thread: call the texture callback again.
  std::atomic<bool> mTexturesChanged{false};
  // Render thread -> read thread: the picture size changed.
  std::atomic<bool> mSizeChanged{false};
};
