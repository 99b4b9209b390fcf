/*
 * Runs one read thread per receiver that fetches the URL's stream and passes each batch of items
 * to the dispatchers. The constructor classifies the protocol and starts ReadThreadProc. For rtmp
 * URLs, that thread first starts a CameraPeek beside FFReaderRun, which either plays an ordinary
 * stream through FFmpeg or returns kSwitchToZerinLive, after which ZerinLiveReaderRun plays
 * through an RtmpReader and may take over the peek's connection and its reads. mStopLock and
 * mStopCv tie mRun to the reader and decoder the destructor must interrupt. mState, mError and
 * mBitrate are atomics the read thread stores for others to load.
 */
#include "receiver/decode_util.h"

#include <pthread.h>

#include <cstring>

#include "common/url_mask.h"
#include "reader/ff_reader.h"
#include "reader/rtmp_reader.h"
#include "receiver/item_dispatch.h"
#include "receiver/read_loop_locals.h"
#include "tamrel_logger.h"

namespace {

constexpr const char* kApiVersion = "3.2.0";
constexpr int kRetrySleepMs = 500;
// The camera road's first opens after the switch, when no connection was
// handed over, come right after the FFmpeg reader closed its own: a server
// that serves one player at a time may not have taken that close in yet and
// turn the new connection away. The first two are retried sooner.
constexpr int kSwitchRetrySleepMs = 100;
constexpr int kSwitchRetries = 2;
constexpr int kFFReaderTimeoutSeconds = 15;
constexpr int kReadAheadPackets = 100;
constexpr int kRateWindowMs = 1000;
constexpr int kFFmpegHevc = 173;

int64_t ElapsedMs(DecodeUtil::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DecodeUtil::Clock::now() - since).count();
}

}  // namespace

int ProtocolOfUrl(const std::string& url, bool log) {
  static const char kFunc[] = "DecodeUtil::DecodeUtil";
  if (url.find("rtmp://") != std::string::npos) return kProtocolRtmp;
  if (url.find("rtsp://") != std::string::npos) return kProtocolRtsp;
  if (url.find("https://") != std::string::npos) {
    if (log) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "https");
    return kProtocolHttps;
  }
  if (url.find("http://") != std::string::npos) {
    if (log) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "http");
    return kProtocolHttp;
  }
  if (log) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Unknown protocol!");
  return kProtocolRtmp;
}

// Bytes per second: 250000 bytes over 1250 ms give 250000 * 1000 / 1250 = 200000; a zero or
// negative count or time gives 0.
int64_t InputRate(int64_t bytes, int64_t elapsedMs) {
  if (bytes <= 0 || elapsedMs <= 0) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(bytes) * 1000u / static_cast<uint64_t>(elapsedMs));
}

DecodeUtil::DecodeUtil(const std::string& url, StreamInfoCallback streamInfo, TextureCallback texture,
                       AudioConfigCallback audioConfig, WatermarkCallback watermark,
                       StitchDistanceCallback stitchDistance, PauseCallback pause)
    : mUrl(url),
      mStreamInfoCallback(streamInfo),
      mTextureCallback(texture),
      mAudioConfigCallback(audioConfig),
      mWatermarkCallback(watermark),
      mStitchDistanceCallback(stitchDistance),
      mPauseCallback(pause),
      mSizeChangeCallback(streamInfo),
      mProtocol([&] {
        static const char kFunc[] = "DecodeUtil::DecodeUtil";
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Tidecast API version: %s", kApiVersion);
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DecodeUtil url: %s", qor_common::MaskUrls(url).c_str());
        return ProtocolOfUrl(url, true);
      }()) {
  // The timestamps are zeroed before the read thread exists, since it may store into them at once.
  for (auto& t : mLastVideoTimestamp) t.store(0);
  mReadThread = std::thread(&DecodeUtil::ReadThreadProc, this);
}

DecodeUtil::~DecodeUtil() {
  static const char kFunc[] = "DecodeUtil::~DecodeUtil";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DecodeUtil release start");
  {
    // mRun is cleared and the live reader and waiting decoder are interrupted under the same lock
    // that WatchCameraReader and WaitForReadAheadRoom take to publish them, so one published just
    // afterwards sees mRun false instead of being missed.
    std::lock_guard<std::mutex> lock(mStopLock);
    mRun.store(false);
    if (mLiveRtmpReader) mLiveRtmpReader->interrupt();
    if (mReadAheadDecoder) mReadAheadDecoder->interruptQueueWait();
  }
  // Wakes SleepUnlessStopped, whose predicate then sees mRun false.
  mStopCv.notify_all();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "mAudiobuff release start");
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_pAudioRender release start");
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "mReadThread release start");
  if (mReadThread.joinable()) mReadThread.join();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DecodeUtil release end");
  // Only after the join, because until then the read thread may still dispatch into these
  // decoders.
  delete mDecodeAudioBase.exchange(nullptr);
  mDecodeVideoBase.clear();
}

// Returns false once stopped; true when the time ran out or wake() turned true. wake runs under
// mStopLock, so it must not take that lock itself.
bool DecodeUtil::SleepUnlessStopped(int ms, const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(mStopLock);
  mStopCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !mRun.load() || (wake && wake()); });
  return mRun.load();
}

bool DecodeUtil::WaitForReadAheadRoom(DecodeVideoBase* decoder) {
  {
    std::lock_guard<std::mutex> lock(mStopLock);
    if (!mRun.load()) return false;
    // The decoder is published only for the length of the wait, so the destructor's
    // interruptQueueWait can end it.
    mReadAheadDecoder = decoder;
  }
  const bool room = decoder->waitForQueueAtMost(kReadAheadPackets);
  std::lock_guard<std::mutex> lock(mStopLock);
  mReadAheadDecoder = nullptr;
  return room && mRun.load();
}

void DecodeUtil::ReadThreadProc() {
  pthread_setname_np(pthread_self(), "tw-read");
  std::unique_ptr<CameraPeek> peek;
  // Registered at once so that a stop arriving during the peek's connect or read interrupts it.
  if (mUrl.find("rtmp://") != std::string::npos) {
    // The peek's verdict wakes FFReaderRun's retry sleep.
    peek = std::make_unique<CameraPeek>(mUrl, [this] {
      std::lock_guard<std::mutex> lock(mStopLock);
      mStopCv.notify_all();
    });
    WatchCameraReader(&peek->reader());
  }
  // HandOver joins the peek's thread; a null reader (no connection still standing) makes
  // ZerinLiveReaderRun connect afresh.
  if (FFReaderRun(peek.get()) == kSwitchToZerinLive) {
    std::vector<CameraPeek::Read> peeked;
    std::unique_ptr<RtmpReader> reader = peek ? peek->HandOver(&peeked) : nullptr;
    ZerinLiveReaderRun(std::move(reader), std::move(peeked));
  }
  // Unregistered before the peek and its reader are destroyed, so the destructor never interrupts
  // a freed reader.
  WatchCameraReader(nullptr);
  peek.reset();
}

void DecodeUtil::WatchCameraReader(RtmpReader* reader) {
  std::lock_guard<std::mutex> lock(mStopLock);
  mLiveRtmpReader = reader;
  // Covers a stop that came before the reader was registered.
  if (reader && !mRun.load()) reader->interrupt();
}

void DecodeUtil::ResetClocks(bool framesShown, bool videoPts) {
  for (auto& t : mLastVideoTimestamp) t.store(0);
  mLastAudioTimestamp.store(0);
  if (framesShown) mFramesShown.store(0);
  if (videoPts) mVideoPts.store(0);
}

// Each batch marks data as arriving: the stall clock restarts and any earlier error is cleared.
void DecodeUtil::BeginBatch() {
  mLastDataAt = Clock::now();
  mState.store(kStateReceiving, std::memory_order_relaxed);
  mError.store(0, std::memory_order_relaxed);
}

void DecodeUtil::WhileWaiting() {
  // Fires only on the change from receiving, so a long stall is logged once and not on every wait.
  if (mState.load(std::memory_order_relaxed) == kStateReceiving && ElapsedMs(mLastDataAt) > kStallMs) {
    mState.store(kStateConnecting, std::memory_order_relaxed);
    TAMREL_LOG(TAMREL_LOG_ERROR, "DecodeUtil::FFReaderRun", "nothing received for %d ms", kStallMs);
  }
  CloseRateWindowIfDue();
}

// 0 means the server ended the stream: the state becomes stopped and false ends the caller's loop.
// A negative value is kept as the error with the state back to connecting. A positive value is a
// byte count added to the rate window.
bool DecodeUtil::AfterRead(int result, const char* loop) {
  if (result == 0) {
    mError.store(kErrorStreamEnd, std::memory_order_relaxed);
    mState.store(kStateStopped, std::memory_order_relaxed);
    TAMREL_LOG(TAMREL_LOG_ERROR, loop, "RTMP_ERROR_STREAM_END");
    return false;
  }
  if (result < 0) {
    mError.store(result, std::memory_order_relaxed);
    mState.store(kStateConnecting, std::memory_order_relaxed);
  } else {
    mWindowBytes += result;
  }
  CloseRateWindowIfDue();
  return true;
}

void DecodeUtil::CloseRateWindowIfDue() {
  const int64_t elapsed = ElapsedMs(mWindowStart);
  // A window closes at the first call after kRateWindowMs: 300000 bytes at 1100 ms store 272727. A
  // stall therefore closes the next window with 0 bytes.
  if (elapsed <= kRateWindowMs) return;
  mWindowStart = Clock::now();
  mBitrate.store(InputRate(mWindowBytes, elapsed), std::memory_order_relaxed);
  mWindowBytes = 0;
}

int DecodeUtil::FFReaderRun(CameraPeek* peek) {
  static const char kFunc[] = "DecodeUtil::FFReaderRun";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "FFReaderRun() start");
  FFReader reader;
  reader.SetRunFlag(&mRun);
  reader.SetWaitHook([this] { WhileWaiting(); });
  FFReaderLocals locals;
  ResetClocks(false, true);
  NaluBatchHandler handler = [this, &locals, &reader](int64_t, NaluBatch& batch) {
    BeginBatch();
    DispatchFFReaderBatch(*this, locals, reader, batch);
  };
  // The camera peek recognised the camera's stream: the open under way is
  // abandoned at once, and the camera road plays on the peek's connection.
  auto peekSaysCamera = [&peek] { return peek && peek->verdict() == PeekVerdict::kCamera; };
  // Lets an Open under way return as soon as the peek recognises the camera's stream.
  reader.SetAbandonCheck(peekSaysCamera);

  while (mRun.load()) {
    if (!reader.IsOpen()) {
      const int r = peekSaysCamera() ? kFFOpenZerinLive : reader.Open(mUrl.c_str(), kFFReaderTimeoutSeconds);
      // Checked again after Open, because the verdict may have come while it ran.
      if (r == kFFOpenZerinLive || peekSaysCamera()) {
        reader.Close();
        if (peekSaysCamera()) TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "the camera reader decided the road");
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "ZerinLive 8K stream");
        ResetClocks(true, false);
        return kSwitchToZerinLive;
      }
      if (r == 0) {
        ResetClocks(true, true);
        if (peek) {
          // An ordinary stream: the camera reader's connection goes.
          WatchCameraReader(nullptr);
          peek->Dismiss();
          peek = nullptr;
        }
      } else {
        // While the peek holds the server's connection and decides, a
        // failure here may be that server turning our second connection
        // away: the host is not told of it, and the peek's verdict ends the
        // pause (the camera road, or the server free for this reader).
        const bool peekHolds = peek && peek->holdsConnection();
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "rtmp open failed ret: %d%s", r,
                   peekHolds ? " (the camera reader holds the connection)" : "");
        CloseRateWindowIfDue();
        // The sleep ends early when the peek's verdict changes from this one; without a peek, only
        // a stop ends it.
        const PeekVerdict before = peek ? peek->verdict() : PeekVerdict::kOther;
        SleepUnlessStopped(kRetrySleepMs, [&peek, before] { return peek && peek->verdict() != before; });
        // While the peek holds the connection, the failure is not stored as the host's error.
        if (peekHolds) continue;
      }
      // -2 is reported as a lost connection; other negative codes are stored as they are.
      if (r == -2) {
        mError.store(kErrorConnectionLost, std::memory_order_relaxed);
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Error::QOR_ERROR_CONNECTION_LOST");
      } else if (r < 0) {
        mError.store(r, std::memory_order_relaxed);
      }
      continue;
    }

    const int width = reader.GetVideoWidth();
    const int height = reader.GetVideoHeight();
    if (width > 0) locals.width = width;
    if (height > 0) locals.height = height;
    if (reader.GetVideoCodecId() == kFFmpegHevc) locals.codecId = 12;
    reader.GetVideoExtradata(locals.videoConfig);
    reader.GetAudioExtradata(locals.audioConfig);
    // Cleared before each fill so that bytes of an earlier stream cannot remain past the new size.
    std::memset(locals.extraInfo, 0, sizeof locals.extraInfo);
    locals.extraInfoSize = 0;
    reader.GetZerinLiveExtraInfo(locals.extraInfo, &locals.extraInfoSize);

    // For http or https with a single decoder, reading pauses while its queue holds more than
    // kReadAheadPackets; continue rechecks mRun afterwards.
    if (mDecodeVideoBase.size() == 1 && (mProtocol == kProtocolHttps || mProtocol == kProtocolHttp)) {
      DecodeVideoBase* decoder = mDecodeVideoBase.at(0);
      if (decoder && decoder->getQueueSize() > kReadAheadPackets) {
        WaitForReadAheadRoom(decoder);
        continue;
      }
    }

    int bytes = 0;
    const int r = reader.Read(&bytes, handler);
    if (r == 0) {
      AfterRead(bytes, kFunc);
    } else if (r == kFFReadEnd && !reader.IsLive()) {
      // The file is over: the end.
      AfterRead(0, kFunc);
      break;
    } else {
      // The connection failed, timed out or ended under a live stream (FFmpeg
      // tells a dropped connection from a server's stop by neither), or the
      // stream changed its shape: the host is told while the reader connects
      // again, as on the camera road.
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "read failed ret: %d, connecting again", r);
      // Closed so that the next pass opens again.
      reader.Close();
      AfterRead(r, kFunc);
    }
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "FFReaderRun() over");
  // Returned on stop or at a file's end; only the switch returns kSwitchToZerinLive.
  return 0;
}

void DecodeUtil::ZerinLiveReaderRun(std::unique_ptr<RtmpReader> handedOver, std::vector<CameraPeek::Read> peeked) {
  static const char kFunc[] = "DecodeUtil::ZerinLiveReaderRun";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "ZerinLiveReaderRun() start");
  // A fresh reader when nothing was handed over; the loop below connects it.
  std::unique_ptr<RtmpReader> owned = handedOver ? std::move(handedOver) : std::make_unique<RtmpReader>();
  RtmpReader& reader = *owned;
  WatchCameraReader(&reader);
  ZerinLiveLocals locals;
  ResetClocks(false, true);
  NaluBatchHandler handler = [this, &locals](int64_t, NaluBatch& batch) {
    BeginBatch();
    DispatchZerinLiveBatch(*this, locals, batch);
  };
  if (reader.isConnected()) {
    // The connection made while the FFmpeg reader opened: what it read comes
    // first, as if read now.
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "the camera reader's early connection goes on (%zu reads kept)", peeked.size());
    ResetClocks(true, true);
    mError.store(0, std::memory_order_relaxed);
    // The peek's reads pass through the same handler and AfterRead as live reads, so clocks, state
    // and rate count them.
    for (CameraPeek::Read& read : peeked) {
      for (auto& unit : read.batches) handler(unit.first, unit.second);
      AfterRead(read.bytes, kFunc);
    }
  }
  // The quicker retries apply only when the switch left no connection, when the server may still
  // hold the FFmpeg reader's close.
  int quickRetries = reader.isConnected() ? 0 : kSwitchRetries;
  peeked.clear();

  while (mRun.load()) {
    if (!reader.isConnected()) {
      const int r = reader.open(mUrl);
      if (r != 0) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "rtmp open failed ret: %d", r);
        const bool soon = quickRetries > 0;
        if (soon) --quickRetries;
        SleepUnlessStopped(soon ? kSwitchRetrySleepMs : kRetrySleepMs);
      } else {
        quickRetries = 0;
        ResetClocks(true, true);
      }
      // Stores 0 after a successful open, which clears the previous failure.
      mError.store(r, std::memory_order_relaxed);
      continue;
    }
    // A failed read leaves the reader closed, so the next pass reopens it; 0 (the server ended the
    // stream) ends the loop.
    if (!AfterRead(reader.read(handler), kFunc)) break;
  }
  WatchCameraReader(nullptr);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "ZerinLiveReaderRun() over");
}
