#include "decoder/decode_video.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "decoder/ffmpeg_steps.h"
#include "opengl/textures_awaiting_deletion.h"
#include "tamrel_logger.h"

namespace {

// Annex-B data starts with a start code; anything else (an avcC or hvcC
// record kept from a container) is not something to send as a packet.
bool IsAnnexB(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) return true;
  return bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
}

// EAGAIN answers to one packet before it is given up; each is followed by a
// receive, and FFmpeg holds at most one frame per packet sent.
constexpr int kMaxResends = 8;

}  // namespace

DecodeVideoBase::DecodeVideoBase(int index, int width, int height, bool isHevc, const std::vector<uint8_t>& config,
                                 TextureCallback callback)
    : mIndex(index), mWidth(width), mHeight(height), mIsHevc(isHevc), mConfig(config), mTextureCallback(callback) {
  TAMREL_LOG(TAMREL_LOG_INFO, "DecodeVideoBase::DecodeVideoBase", "DecodeVideoBase::DecodeVideoBase()");
}

DecodeVideoBase::~DecodeVideoBase() = default;

int DecodeVideoBase::dropToKeyFrameLocked() {
  static const char* kFunc = "DecodeVideoBase::dropToKeyFrame";
  int removed = 0;
  auto removeHead = [&] {
    const NaluInfo& head = *mRtmpBufferQueue.front();
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "drop a video paket [%lld] pts:%lld isKeyFrame:%d",
               static_cast<long long>(removed), static_cast<long long>(head.pts), head.isKeyFrame ? 1 : 0);
    mRtmpBufferQueue.pop_front();
    ++removed;
  };
  if (mRtmpBufferQueue.empty()) return 0;
  removeHead();
  while (!mRtmpBufferQueue.empty() && !mRtmpBufferQueue.front()->isKeyFrame) removeHead();
  mFlushBeforeNext = true;
  if (mRoomWaiting) mQueueRoom.notify_all();
  if (mRtmpBufferQueue.empty() && !mAwaitKeyFrame) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video[%d] queue emptied: waiting for a key frame", mIndex);
    mAwaitKeyFrame = true;
    mDiscarded = 0;
  }
  return removed;
}

void DecodeVideoBase::addNaluInfo(NaluPtr item) {
  static const char* kFunc = "DecodeVideoBase::addNaluInfo";
  if (!item) return;
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (mAwaitKeyFrame) {
      if (!item->isKeyFrame) {
        ++mDiscarded;
        return;
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video[%d] key frame pts:%lld after %d packets discarded", mIndex,
                 static_cast<long long>(item->pts), mDiscarded);
      mAwaitKeyFrame = false;
    }
    mRtmpBufferQueue.push_back(std::move(item));
    if (mRtmpBufferQueue.size() > kMaxQueuedPackets) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video mRtmpBufferQueue.size() = %d",
                 static_cast<int>(mRtmpBufferQueue.size()));
      dropToKeyFrameLocked();
    }
  }
  mDecodeWake.notify_one();
}

bool DecodeVideoBase::awaitingKeyFrame() {
  std::lock_guard<std::mutex> lock(mQueueLock);
  return mAwaitKeyFrame;
}

void DecodeVideoBase::dropPaket() {
  static const char* kFunc = "DecodeVideoBase::dropPaket";
  std::lock_guard<std::mutex> lock(mQueueLock);
  if (mRtmpBufferQueue.empty()) {
    TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "mRtmpBufferQueue.empty()");
    return;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video mRtmpBufferQueue.size() = %d", static_cast<int>(mRtmpBufferQueue.size()));
  int removed = dropToKeyFrameLocked();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "drop video paket [%d]", removed);
}

int DecodeVideoBase::getQueueSize() {
  std::lock_guard<std::mutex> lock(mQueueLock);
  return static_cast<int>(mRtmpBufferQueue.size());
}

bool DecodeVideoBase::waitForQueueAtMost(size_t limit) {
  std::unique_lock<std::mutex> lock(mQueueLock);
  mRoomWaiting = true;
  mQueueRoom.wait(lock, [&] { return mRtmpBufferQueue.size() <= limit || !mRunning.load() || mRoomWaitInterrupted; });
  mRoomWaiting = false;
  return mRtmpBufferQueue.size() <= limit;
}

void DecodeVideoBase::interruptQueueWait() {
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    mRoomWaitInterrupted = true;
  }
  mQueueRoom.notify_all();
}

NaluPtr DecodeVideoBase::waitForPacket(bool* flush) {
  std::unique_lock<std::mutex> lock(mQueueLock);
  mDecodeWake.wait(lock, [this] { return !mRunning.load() || !mRtmpBufferQueue.empty() || mTexturesChanged.load(); });
  if (!mRunning.load() || mRtmpBufferQueue.empty()) return nullptr;
  NaluPtr item = std::move(mRtmpBufferQueue.front());
  mRtmpBufferQueue.pop_front();
  if (mRoomWaiting) mQueueRoom.notify_all();
  *flush = mFlushBeforeNext;
  mFlushBeforeNext = false;
  return item;
}

void DecodeVideoBase::wakeDecodeThread() {
  // Taking the lock orders the change before the decode thread's look at
  // its condition, so the wake cannot fall between its look and its sleep.
  { std::lock_guard<std::mutex> lock(mQueueLock); }
  mDecodeWake.notify_one();
}

void DecodeVideoBase::stopDecodeThread() {
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    mRunning = false;
  }
  mDecodeWake.notify_one();
  mQueueRoom.notify_all();
}

void DecodeVideoBase::setTextureIds(uint64_t textureY, uint64_t textureU, uint64_t textureV) {
  std::lock_guard<std::mutex> lock(mTextureLock);
  if (mOwnTextures) {
    // The host's textures replace the ones made here; those are deleted at
    // the next render event instead of being lost.
    for (uint64_t handle : {mTextureY.load(), mTextureU.load(), mTextureV.load()})
      if (handle) mRetiredTextures.push_back(static_cast<uint32_t>(handle));
    mOwnTextures = false;
  }
  mTextureU.store(textureU);
  mTextureV.store(textureV);
  mTextureY.store(textureY);
  // The host's textures are taken to be made for the size it was told last.
  mTexturesWidth = mWidth.load();
  mTexturesHeight = mHeight.load();
  if (textureY) {
    mTexturesReady.store(true);
    wakeDecodeThread();
  }
}

bool DecodeVideoBase::takeSizeChange(int* width, int* height) {
  if (!mSizeChanged.exchange(false)) return false;
  *width = mWidth.load();
  *height = mHeight.load();
  return true;
}

DecodeVideoBase::TextureHandles DecodeVideoBase::currentTextures() {
  std::lock_guard<std::mutex> lock(mTextureLock);
  return {mTextureY.load(), mTextureU.load(), mTextureV.load()};
}

void DecodeVideoBase::reportTextures() {
  if (!mTextureCallback) return;
  // Read before the call, not under the lock during it: the host may hand
  // its own textures from inside the callback.
  const TextureHandles textures = currentTextures();
  mTextureCallback(mIndex, mWidth.load(), mHeight.load(), 0, textures.y, textures.u, textures.v);
}

bool DecodeVideoBase::texturesFit(int width, int height, TextureHandles* textures) {
  static const char* kFunc = "DecodeVideo::uploadFrame";
  std::lock_guard<std::mutex> lock(mTextureLock);
  if (width == mTexturesWidth && height == mTexturesHeight) {
    *textures = {mTextureY.load(), mTextureU.load(), mTextureV.load()};
    return true;
  }
  if (width < 1 || height < 1) return false;
  const bool changed = width != mWidth.load() || height != mHeight.load();
  if (changed) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "index[%d] picture size %dx%d -> %dx%d", mIndex, mWidth.load(), mHeight.load(),
               width, height);
    mWidth.store(width);
    mHeight.store(height);
    mSizeChanged.store(true);
  }
  const GlFunctions& gl = Gl();
  if (!mOwnTextures || !gl.Complete()) {
    // The host's textures: it is told the new size and hands new ones.
    if (changed) {
      mTexturesChanged.store(true);
      wakeDecodeThread();
    }
    return false;
  }
  tidewire::YuvTextures made = tidewire::CreateYuvTextures(gl, width, height);
  if (!made.y) return false;
  // The textures before the last change go now; the current ones stay until
  // the next, since the host may draw them until it has switched.
  mRetiredTextures.insert(mRetiredTextures.end(), mPreviousTextures.begin(), mPreviousTextures.end());
  mPreviousTextures.clear();
  for (uint64_t handle : {mTextureY.load(), mTextureU.load(), mTextureV.load()})
    if (handle) mPreviousTextures.push_back(static_cast<uint32_t>(handle));
  mTextureU.store(made.u);
  mTextureV.store(made.v);
  mTextureY.store(made.y);
  mTexturesWidth = width;
  mTexturesHeight = height;
  mTexturesChanged.store(true);
  wakeDecodeThread();
  *textures = {made.y, made.u, made.v};
  return true;
}

void DecodeVideoBase::reportTextureChange() {
  if (mTexturesChanged.exchange(false)) reportTextures();
}

void DecodeVideoBase::listTexturesForDeletion() {
  std::lock_guard<std::mutex> lock(mTextureLock);
  std::vector<uint32_t> listed;
  for (std::atomic<uint64_t>* handle : {&mTextureY, &mTextureU, &mTextureV}) {
    uint64_t value = handle->exchange(0);
    if (value) listed.push_back(static_cast<uint32_t>(value));
  }
  listed.insert(listed.end(), mRetiredTextures.begin(), mRetiredTextures.end());
  listed.insert(listed.end(), mPreviousTextures.begin(), mPreviousTextures.end());
  mRetiredTextures.clear();
  mPreviousTextures.clear();
  tidewire::ListTexturesForDeletion(listed);
}

void DecodeVideoBase::textureHousekeeping() {
  const GlFunctions& gl = Gl();
  tidewire::DrainTexturesAwaitingDeletion();
  if (mTexturesReady.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mTextureLock);
    if (!mRetiredTextures.empty() && gl.Complete()) {
      gl.DeleteTextures(static_cast<GLsizei>(mRetiredTextures.size()), mRetiredTextures.data());
      mRetiredTextures.clear();
    }
    return;
  }
  // The lock keeps a host that hands its own textures at this moment from
  // having them overwritten by ours (or ours lost behind its).
  std::lock_guard<std::mutex> lock(mTextureLock);
  if (mTextureY.load() != 0) {
    mTexturesReady.store(true);
    wakeDecodeThread();
    return;
  }
  if (mTextureCallback && gl.Complete()) {
    const int width = mWidth.load(), height = mHeight.load();
    tidewire::YuvTextures made = tidewire::CreateYuvTextures(gl, width, height);
    mOwnTextures = true;
    mTexturesWidth = width;
    mTexturesHeight = height;
    mTextureU.store(made.u);
    mTextureV.store(made.v);
    mTextureY.store(made.y);
  }
  // Without a callback nothing is made: the decode thread goes on, and
  // frames reach textures only once the host hands its own.
  if (mTextureY.load() != 0 || !mTextureCallback) {
    mTexturesReady.store(true, std::memory_order_release);
    wakeDecodeThread();
  }
}

DecodeVideo::DecodeVideo(int index, int width, int height, bool isHevc, const std::vector<uint8_t>& config,
                         TextureCallback callback)
    : DecodeVideoBase(index, width, height, isHevc, config, callback), mYuvBuffers(kSlotCount) {
  for (yuvBuffer& slot : mYuvBuffers) slot.frame = av_frame_alloc();
  mDecodeThread = std::thread([this] { run(); });
}

DecodeVideo::~DecodeVideo() {
  TAMREL_LOG(TAMREL_LOG_INFO, "DecodeVideo::~DecodeVideo", "DecodeVideo release index[%d] start", mIndex);
  stopDecodeThread();
  if (mDecodeThread.joinable()) mDecodeThread.join();
  listTexturesForDeletion();
  TAMREL_LOG(TAMREL_LOG_INFO, "DecodeVideo::~DecodeVideo", "DecodeVideo release index[%d]", mIndex);
  for (yuvBuffer& slot : mYuvBuffers) av_frame_free(&slot.frame);
  avcodec_free_context(&mContext);
  av_packet_free(&mPkt);
}

bool DecodeVideo::openDecoder() {
  static const char* kFunc = "DecodeVideo::run";
  const AVCodec* codec =
      tidewire::AllocateDecoder(mIsHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, kFunc, &mPkt, &mContext);
  if (!codec) return false;
  mContext->thread_count = 4;

  if (!waitUntil([this] { return mTexturesReady.load(std::memory_order_acquire); })) return false;
  reportTextures();

  if (avcodec_open2(mContext, codec, nullptr) < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Could not open codec");
    return false;
  }
  // The parameter sets go first. An empty configuration is not sent: a
  // packet without data would start FFmpeg's draining and every later packet
  // would be refused.
  if (IsAnnexB(mConfig)) {
    mPkt->data = mConfig.data();
    mPkt->size = static_cast<int>(mConfig.size());
    avcodec_send_packet(mContext, mPkt);
    mPkt->data = nullptr;
    mPkt->size = 0;
  }
  return true;
}

void DecodeVideo::run() {
  // FFmpeg's decoding threads, made by this one, take its name too.
  char name[16];
  std::snprintf(name, sizeof name, "tw-video%d", mIndex);
  pthread_setname_np(pthread_self(), name);
  if (!openDecoder()) return;
  bool flush = false;
  while (mRunning.load()) {
    // The texture callback runs on this thread, also after a size change.
    reportTextureChange();
    NaluPtr item = waitForPacket(&flush);
    if (!item) continue;
    // After a drop: pictures still held for output and references of what
    // was dropped go, so that the key frame starts afresh (and the leading
    // pictures of an open GOP, which refer to dropped ones, are skipped).
    if (flush) avcodec_flush_buffers(mContext);
    decodeOneFrame(std::move(item));
  }
}

int DecodeVideo::firstFreeSlot() const {
  for (int i = 0; i < kSlotCount; ++i)
    if (mYuvBuffers[i].frameIndex.load(std::memory_order_seq_cst) == 0) return i;
  return -1;
}

void DecodeVideo::freeSlot(yuvBuffer& slot) {
  slot.frameIndex.store(0, std::memory_order_seq_cst);
  // Only a decode thread that waits for a slot is woken: waking it when it
  // waits for packets would only cost the render thread a switch. Either the
  // decode thread sees this slot free, or this sees it waiting (both sides
  // store, then load, in one order).
  if (mWaitingForSlot.load(std::memory_order_seq_cst)) wakeDecodeThread();
}

int DecodeVideo::receiveOneFrame(int32_t frameIndex) {
  int free = -1;
  const bool running = waitUntil([&] {
    mWaitingForSlot.store(true, std::memory_order_seq_cst);
    return (free = firstFreeSlot()) >= 0;
  });
  mWaitingForSlot.store(false, std::memory_order_relaxed);
  if (!running) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "DecodeVideo::decodeOneFrame", "can find empty yuvBuffer index[%d]", mIndex);
    return -4;
  }
  yuvBuffer& slot = mYuvBuffers[free];
  int ret = avcodec_receive_frame(mContext, slot.frame);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "DecodeVideo::decodeOneFrame", "Error during decoding index[%d]", mIndex);
    return -3;
  }
  // Two frames in a row never share a pts, so the render side's "newer than
  // the last shown" test does not throw the second away.
  if (slot.frame->pts == mLastPts) slot.frame->pts += 1;
  mLastPts = slot.frame->pts;
  slot.frameIndex.store(frameIndex != 0 ? frameIndex : 1, std::memory_order_release);
  mNewestDecodedPts.store(mLastPts, std::memory_order_release);
  mNewestDecodedAtMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count(),
                           std::memory_order_release);
  mDecodedOnce.store(true, std::memory_order_release);
  return 0;
}

int DecodeVideo::decodeOneFrame(NaluPtr item) {
  static const char* kFunc = "DecodeVideo::decodeOneFrame";
  if (!mPkt || !mContext) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "!mPkt || !mContext");
    return -1;
  }
  if (!item || item->data.empty()) return 0;  // would start draining
  mPkt->data = item->data.data();
  mPkt->size = static_cast<int>(item->data.size());
  mPkt->flags = item->isKeyFrame ? AV_PKT_FLAG_KEY : 0;
  mPkt->pts = item->pts;
  int receiveFailure = 0;
  int ret = tidewire::SendWithResend([&] { return avcodec_send_packet(mContext, mPkt); },
                                     [&] {
                                       int received = receiveOneFrame(item->frameIndex);
                                       if (received < 0) receiveFailure = received;
                                       return received;
                                     },
                                     AVERROR(EAGAIN), kMaxResends);
  mPkt->data = nullptr;
  mPkt->size = 0;
  if (receiveFailure < 0) return receiveFailure;
  if (ret < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error sending a packet for decoding ret[%d]", ret);
    return -2;
  }
  return receiveOneFrame(item->frameIndex);
}

int DecodeVideo::oldestFilledSlot() const {
  int best = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    if (mYuvBuffers[i].frameIndex.load(std::memory_order_acquire) == 0) continue;
    if (best < 0 || mYuvBuffers[i].frame->pts < mYuvBuffers[best].frame->pts) best = i;
  }
  return best;
}

int64_t DecodeVideo::updateTexture(int64_t timestamp) {
  static const char* kFunc = "DecodeVideo::updateTexture";
  if (!mRunning) {
    TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "not run");
    return -1;
  }
  int index = oldestFilledSlot();
  if (index < 0) return -3;
  yuvBuffer& slot = mYuvBuffers[index];
  int64_t pts = slot.frame->pts;
  if (pts > timestamp) {
    uploadFrame(slot);
    return pts;
  }
  freeSlot(slot);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "yuvBuffer->frame->pts(%lld) <= timestamp(%lld), diff = %lld",
             static_cast<long long>(pts), static_cast<long long>(timestamp), static_cast<long long>(pts - timestamp));
  return -4;
}

void DecodeVideo::uploadFrame(yuvBuffer& slot) {
  const AVFrame* frame = slot.frame;
  bool uploaded = false;
  TextureHandles textures;
  if (tidewire::IsUploadableFormat(frame->format) && texturesFit(frame->width, frame->height, &textures)) {
    uploaded = tidewire::UploadYuvFrame(Gl(), frame, static_cast<GLuint>(textures.y), static_cast<GLuint>(textures.u),
                                        static_cast<GLuint>(textures.v), mUploadMode, &slot.buffer);
  }
  if (!uploaded && !mReportedUnusable) {
    // Only 8-bit planar 4:2:0 in textures of its size is shown; the frame
    // still counts as due, so the pacing clocks and the sound go on.
    TAMREL_LOG(TAMREL_LOG_ERROR, "DecodeVideo::uploadFrame",
               "index[%d] frame %dx%d format %d not shown (picture %dx%d)", mIndex, frame->width, frame->height,
               frame->format, mWidth.load(), mHeight.load());
    mReportedUnusable = true;
  }
  freeSlot(slot);
  if (uploaded) mNewFrame.store(true);
}

bool DecodeVideo::hasDecodeFrame() {
  textureHousekeeping();
  return mDecodedOnce.load(std::memory_order_acquire);
}

void DecodeVideo::dropBuff() {
  int index = oldestFilledSlot();
  if (index < 0) return;
  freeSlot(mYuvBuffers[index]);
  // Frame pacing says once per episode that it skips late frames; each
  // drop is a DEBUG line (a render thread behind would write one per event).
  TAMREL_LOG(TAMREL_LOG_DEBUG, "DecodeVideo::dropBuff", " video dropBuff()");
}

bool DecodeVideo::isBufferEmpty() { return filledSlotCount() == 0; }

int DecodeVideo::pendingFrames(int64_t* pts, int max) {
  // Oldest first, lower slot first between equal pts: the order updateTexture
  // and dropBuff take them in.
  std::array<std::pair<int64_t, int>, kSlotCount> filled;
  int n = 0;
  for (int i = 0; i < kSlotCount; ++i)
    if (mYuvBuffers[i].frameIndex.load(std::memory_order_acquire) != 0) filled[n++] = {mYuvBuffers[i].frame->pts, i};
  std::sort(filled.begin(), filled.begin() + n);
  const int written = n < max ? n : max;
  for (int k = 0; k < written; ++k) pts[k] = filled[k].first;
  return written;
}

int DecodeVideo::filledSlotCount() const {
  int filled = 0;
  for (const yuvBuffer& slot : mYuvBuffers)
    if (slot.frameIndex.load(std::memory_order_acquire) != 0) ++filled;
  return filled;
}
