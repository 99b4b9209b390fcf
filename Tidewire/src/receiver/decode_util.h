// DecodeUtil: one receiver of the plug-in, made by Init and destroyed on a
// release thread once no render event, audio pull or export can reach it.
//
// Its read thread reads the URL with FFReader (FFReaderRun); when that
// reader recognises the camera's live stream, the thread switches for good to
// RtmpReader (ZerinLiveReaderRun). Each loop hands every batch of stream
// items to its item dispatch, which creates the decoders and calls the
// host's callbacks. The host polls the state, error and input rate.
//
// Threads and what they touch:
//   read thread     both loops, the dispatch, every host callback but the
//                   texture callback; writes the state, error, rate, codec
//                   id, the decoder entries and (on (re)open) the clocks
//   render thread   updateTexture, under the plug-in's lock
//   audio thread    copyAudioData (no lock: the audio decoder and atomics)
//   script threads  the exports' getters and setters, lock-free (atomics)
//   release thread  the destructor, outside the plug-in's lock
// The destructor stops every wait of the read thread at once: the retry
// sleeps and the read-ahead wait wake, FFmpeg's interrupt callback answers
// "stop", the RTMP socket is shut down.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Tidewire/tidewire.h"
#include "decoder/decode_audio_base.h"
#include "receiver/camera_peek.h"
#include "receiver/frame_pacing.h"
#include "receiver/video_decoder_slots.h"

// Receiver state values (GetState).
constexpr int kStateStopped = 0;     // the stream ended
constexpr int kStateConnecting = 1;  // connecting, or a read failed
constexpr int kStateReceiving = 2;   // batches flowing
// Receiver errors besides the readers' own codes.
constexpr int kErrorStreamEnd = -28;
// A stream that has delivered nothing for this long counts as interrupted:
// state 1 while the reader waits on.
constexpr int kStallMs = 2000;
constexpr int kErrorConnectionLost = -14;
// FFReaderRun's answer when the stream must be read by the camera reader.
constexpr int kSwitchToZerinLive = -28;

// Protocol codes of a URL, from the first of "rtmp://", "rtsp://",
// "https://", "http://" found anywhere in it (1 when none is: the URL is still
// opened). Only http and https (4, 5) change anything: the read-ahead limit.
constexpr int kProtocolRtmp = 1;
constexpr int kProtocolRtsp = 2;
constexpr int kProtocolHttp = 4;
constexpr int kProtocolHttps = 5;
int ProtocolOfUrl(const std::string& url, bool log = false);

// The input rate after `bytes` were read in a window of `elapsedMs` (> 0).
int64_t InputRate(int64_t bytes, int64_t elapsedMs);

class DecodeUtil {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the read thread as its last step (throws std::system_error when
  // it cannot).
  DecodeUtil(const std::string& url, StreamInfoCallback streamInfo, TextureCallback texture,
             AudioConfigCallback audioConfig, WatermarkCallback watermark, StitchDistanceCallback stitchDistance,
             PauseCallback pause);
  ~DecodeUtil();
  DecodeUtil(const DecodeUtil&) = delete;
  DecodeUtil& operator=(const DecodeUtil&) = delete;

  // kSwitchToZerinLive when the camera reader must take over, else 0.
  // `peek`: the camera reader's connection made beside the open (rtmp URLs),
  // dismissed once the stream turns out to be an ordinary one; may be null.
  int FFReaderRun(CameraPeek* peek = nullptr);
  // `reader`: a connected camera reader handed over by the peek, with what
  // it read (dispatched first); null: the loop connects its own.
  void ZerinLiveReaderRun(std::unique_ptr<RtmpReader> reader = nullptr, std::vector<CameraPeek::Read> peeked = {});

  // Render thread, plug-in lock held: texture housekeeping, pacing against
  // the audio clock and upload of the frame that is due.
  void updateTexture();
  // Host audio thread, beside the render event: 0 handed over; -1 not enough
  // samples; -2 no audio decoder; -3 no video frame of sub-stream 0 shown yet.
  int copyAudioData(float* buffer, int count, int channels);

  // Sleeps `ms`, or until the receiver stops or `wake` (asked under the
  // stop lock, whenever mStopCv is notified) answers true; false when it
  // stopped.
  bool SleepUnlessStopped(int ms, const std::function<bool()>& wake = nullptr);
  // Read thread, under the read-ahead limit of a single-stream http(s) URL:
  // waits until `decoder`'s decode thread has taken its queue back to the
  // limit, or the receiver stops (false).
  bool WaitForReadAheadRoom(DecodeVideoBase* decoder);

  // Fixed at construction.
  const std::string mUrl;
  // The host's callbacks from Init, each may be null. Read thread only; the
  // dispatch clears the once-only ones after their call. mTextureCallback is
  // handed to each video decoder when it is made.
  StreamInfoCallback mStreamInfoCallback;
  TextureCallback mTextureCallback;
  AudioConfigCallback mAudioConfigCallback;
  WatermarkCallback mWatermarkCallback;
  StitchDistanceCallback mStitchDistanceCallback;
  PauseCallback mPauseCallback;
  // The stream-info callback again, kept for picture size changes (the
  // once-only pointer above is cleared after the first report).
  const StreamInfoCallback mSizeChangeCallback;
  // Set by the exports on a script thread, read on the read thread.
  std::atomic<OnCommandCallback> mOnCommandCallback{nullptr};
  std::atomic<DiyDataCallback> mDiyDataCallback{nullptr};

  // Cleared only by the destructor.
  std::atomic<bool> mRun{true};

  std::atomic<int32_t> mFramesShown{0};      // sub-stream frames uploaded (render thread; reset on (re)open)
  std::atomic<int32_t> mVideoCodecId{7};     // 7 H.264, 12 HEVC; set when the decoders are made
  VideoDecoderSlots mDecodeVideoBase;        // filled by the dispatch
  std::atomic<DecodeAudioBase*> mDecodeAudioBase{nullptr};  // owned; made once by the dispatch
  int64_t mFirstVideoPts = -1;               // read thread: pts of the first key frame dispatched

  // Pacing clocks (ms), written by the render and audio threads;
  // the read loops reset them when they (re)open a stream.
  std::array<std::atomic<int64_t>, kMaxSubStreams> mLastVideoTimestamp{};
  std::atomic<int64_t> mLastAudioTimestamp{0};
  std::atomic<int64_t> mVideoPts{0};
  // Frame pacing's state (render thread; its lead sub-stream is read by the
  // audio pull).
  tidewire::Pacer mPacer;
  // The last audio pull that handed samples over (audio thread).
  tidewire::AudioPullClock mAudioPull;

  std::atomic<int32_t> mState{kStateConnecting};
  std::atomic<int32_t> mError{0};  // GetState reads and clears it in one exchange

  // Input rate: bytes of the current window (read thread) and the rate of the
  // last closed one in bytes per second.
  int64_t mWindowBytes = 0;
  std::atomic<int64_t> mBitrate{0};
  Clock::time_point mWindowStart = Clock::now();
  // When the last batch was handled (read thread).
  Clock::time_point mLastDataAt = Clock::now();

  const int32_t mProtocol;

 private:
  void ReadThreadProc();
  void ResetClocks(bool framesShown, bool videoPts);
  // Both handlers begin every batch with it: state 2, error 0.
  void BeginBatch();
  // After every read of either loop with the read's result (bytes handed
  // over, 0 for the end of the stream, negative for a failure): records it
  // in the state, error and input rate. False when the loop must end.
  bool AfterRead(int result, const char* loop);
  // Closes the measuring window when it is older than a second.
  void CloseRateWindowIfDue();
  // Read thread, from inside a blocking open or read of the FFmpeg reader:
  // once nothing has arrived for kStallMs the state tells the host (1), and
  // the input rate goes on being measured, so it falls to 0.
  void WhileWaiting();

  // The camera reader the destructor must interrupt (the peek's, then the
  // camera loop's), or null; interrupted at once when the receiver already
  // stops.
  void WatchCameraReader(RtmpReader* reader);

  // Guards mLiveRtmpReader (the camera reader in use, null when none) and
  // mReadAheadDecoder (the decoder whose queue the read thread waits on)
  // against the destructor's interrupt, and is the lock of mStopCv, which
  // wakes the retry sleeps when mRun is cleared or the camera peek has
  // decided. Taken before a decoder's queue lock, never after it.
  std::mutex mStopLock;
  std::condition_variable mStopCv;
  RtmpReader* mLiveRtmpReader = nullptr;
  DecodeVideoBase* mReadAheadDecoder = nullptr;

  std::thread mReadThread;  // last member: started by the constructor's last step
};
