// CQorBasePlayer: everything of a player that does not depend on the demux
// policy. CQorLivePlayer and CQorStreamPlayer add the demux loop.
//
// Threads
// - host threads: Start, setters, getters, Seek, Pause, Resume, Stop,
//   SetVideoTextureForDisplay, UpdateVideoImage;
// - the receive thread "ReceiveProcessThread": Process (reader, decoders,
//   outputs, worker start, DemuxProcess, teardown and Close);
// - workers started by Process with the player as argument:
//   "video_decode_thread" (VideoDecoding), "audio_decode_thread"
//   (AudioDecoding), "render_thread" (Rendering);
// - the SEI task (m_sei_func).
//
// Lock order: m_closeLock, then m_updateImageLock, then a frame queue's own
// mutex. The state, packet-queue, seek and decoder locks are taken alone
// (m_stateLock may be taken inside any of them), except that the video
// decode thread takes m_videoPacketLock inside m_videoDecoderMutex to remove
// the packet it has just decoded; nothing takes them the other way round.
// m_streamInfoLock, m_variableLock and m_positionLock are leaves.
// The locks that stand for critical sections are recursive: their owner may
// re-enter them, and host callbacks can run under some of them.
//
// Flags written by one thread and polled by others are atomics. Host
// callbacks are called without the player's locks, except the audio
// callback (under m_stateLock).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>

#include "core/component_interfaces.h"
#include "core/message_queue.h"
#include "core/qor_records.h"
#include "core/thread_record.h"
#include "core/url_kind.h"
#include "player/qor_player.h"
#include "player/variable_speed.h"

constexpr int kUrlCapacity = 260;

// Runs FFmpeg's network initialisation and installs ffp_log_callback, once
// per process (later calls only log).
void InitFfmpeg();

class CQorBasePlayer : public IQorPlayer {
 public:
  CQorBasePlayer();
  ~CQorBasePlayer() override;
  CQorBasePlayer(const CQorBasePlayer&) = delete;
  CQorBasePlayer& operator=(const CQorBasePlayer&) = delete;

  int Start(const char* url, const char* variableMsg, int timeoutMs, void* cb0, void* cb1,
            QorStateCallback stateCallback, void* stateUser) override;
  int SetVideoDecodeCallback(QorVideoCallback callback, void* userData) override;
  int SetAudioDecodeCallback(QorAudioCallback callback, void* user) override;
  int SetSeiCallback(QorSeiCallback callback) override;
  int SetSdkObject(int sdkObject) override;
  int SetLastPtsCallback(QorLastPtsCallback callback) override;
  int GetVideoInfo(int* width, int* height, double* fps) override;
  int GetAudioInfo(int* samplerate, int* channels, int* bits) override;
  int GetVideoCodeId() override;
  int GetAudioCodeId() override;
  int SetVideoTextureForDisplay(void* texture, int rendererType) override;
  int UpdateVideoImage() override;
  int UpdateVariableMsg(const char* msg) override;
  int setCutLastPts(int64_t pts) override;
  // Stops the play. From a host thread: waits until the receive thread has
  // finished Process, also when the player is already stopping by itself (a
  // worker's failure) or has gone back to ready. From inside one of the
  // player's callbacks (on its own threads, the SEI task, or the host thread
  // of a state report): marks the player stopped and returns at once; the
  // threads wind down when the callback returns.
  int Stop() override;
  int GetFileDuration(int* ms) override;
  int GetCurrentPosition(int* ms) override;
  int GetCurrentDownloadPosition(int* value) override;
  int GetCurrentState(int* state) override;
  int Seek(int ms) override;
  int Pause() override;
  int Resume() override;
  int SetLiveMaxDelay(int ms) override;
  int PushIOSHomeKey() override;

  // The demux loop of the policy; returns when the state is stopped or on a
  // fatal condition (negative).
  virtual int DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) = 0;
  // Draws one frame into the host texture when a renderer is installed.
  virtual int RenderVideoFrame(QorFrame* frame);

  // Create options, set by the handle API before Start.
  bool m_noAudioOutput = false;
  bool m_isResample = false;
  bool m_isExport = false;

  int State() const { return m_eState.load(); }

 protected:
  // Receive thread body.
  static int ProcessThread(void* player);
  int Process();
  // Steps before the demux loop: reader, streams, decoders, outputs,
  // variable-speed table, workers. Negative: the exit path follows.
  int Prepare(int& videoIndex, int& audioIndex);
  // Teardown on the receive thread after the demux loop.
  void Close();

  // The file and progressive demux loop (stream_player.cpp), also run by the
  // live player for an input of known duration: reads no further ahead than
  // the read-ahead rule allows, serves seeks, stays at the end of the input
  // until stopped. httpStream: the download position follows the packets
  // read (else the input counts as downloaded). Returns the last read result
  // when stopped, or the failing read's code once no packet has come for the
  // reader's time-out.
  int DemuxFile(IQorReader* reader, int videoStreamIndex, int audioStreamIndex, bool httpStream);
  // Pieces of the file loop. True when reading must wait (read-ahead rule).
  bool QueuesFull();
  // Hands every frame waiting in the show queue back to the free pool.
  void RecycleShownFrames();
  // Makes the video decoder drop everything it holds, under
  // m_videoDecoderMutex, until it reports that it is empty.
  void ClearDecoderCache(int64_t seekTime);
  // Sleeps `us` microseconds, or less once the player is stopped.
  void WaitWhileRunning(int64_t us);
  // Stop, then join the receive thread; the subclasses' destructors call it.
  void Clear();

  // Reports `code` through the state callback unless the player is stopped.
  void NotifyState(int code);
  // Any thread, holding none of the player's locks: the reader's blocked and
  // later calls fail soon (the player is stopping).
  void InterruptReader();
  // The first video and the first audio stream record of an opened reader,
  // with their indexes (-1 when there is none); GetStreamInfo's negative
  // result, else the stream count.
  static int FindStreams(IQorReader* reader, int* videoIndex, QorStreamInfo* video, int* audioIndex,
                         QorStreamInfo* audio);
  // Runs the host's SEI callback of `player` on the SEI task's thread.
  static void OnSeiInfo(void* player, int sdkObject, const uint8_t* data, int size);
  // Starts a worker with this player as its argument.
  QorThreadRecord* StartWorker(const char* name, QorThreadProc procedure);
  bool IsOwnThread() const { return CurrentWorkerArgument() == this; }

  int CreateAudioDecoder();
  int CreateAudioEncoder();

  // Worker bodies (argument: the player). Video decoding also owns the
  // decoder choice and the packet-queue operations below.
  static int VideoDecoding(void* player);
  static int AudioDecoding(void* player);
  static int Rendering(void* player);
  IQorDecoder* CreateVideoDecoder(int codecId, int width, int height, double fps, const uint8_t* extradata,
                                  int extradataSize);
  // The caller holds the queue's lock.
  static void CleanPacketQueue(std::deque<QorPacket*>& queue);
  static void DropPackets(std::deque<QorPacket*>& queue, unsigned n);

  // Microseconds between two frames at the stream's rate (33000 outside
  // 0 < fps < 150), lengthened or shortened by a quarter when the video is
  // more than 100 ms ahead of or behind the audio (unless noAudioSync, or
  // without audio).
  int GetFrameInterval(bool noAudioSync);

  // Video decode thread (video_decode_thread.cpp). One decode step into
  // `frame`: 0 or -1008 a picture was written; positive: no picture; other
  // negative: failure. The packet that was decoded, not "the head", is the
  // one removed from the queue.
  int DecodeVideoFrame(QorFrame* frame);
  // Drains the decoder once the input has ended: 1 drained (m_decEnd set),
  // 0 one more picture, 2 try again, negative failure.
  int EndDecode(QorFrame* frame);
  int RunVideoDecoding();
  // Moves a decoded frame to the show queue (or back to the pool).
  void HandOffFrame(QorFrame* frame);
  // The last-pts callback when `frame` is the input's last picture and
  // nothing is queued behind it.
  void ReportLastPtsAtEnd(const QorFrame* frame);
  // Render thread (render_thread.cpp).
  int RunRendering();
  void EndOfPlay(bool queueRanEmpty);
  // Audio decode thread (audio_decode_thread.cpp).
  int RunAudioDecoding();
  // A worker's fatal error: report `code` (state callback) and stop.
  void StopOnWorkerError(int code);

  // Variable-speed table (built from m_variableMsg or UpdateVariableMsg)
  // and the steps of the decode threads (variable_speed.cpp).
  // A refused message leaves the table as it was; *verdict tells why.
  bool parseVariableMsg(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict = nullptr);
  bool clearVariableMsg();
  bool HasVariableRanges();
  // The speed of the first range enclosing pts; false outside every range.
  bool LookupVariableSpeed(int64_t pts, float* speed);
  // Video step for a decoded frame: false when it is dropped inside a fast
  // range; otherwise the number of slow-motion copies to queue before it
  // and the range's speed.
  bool VariableSpeedVideoStep(QorFrame* frame, int* duplicates, float* speed);
  // A copy of the frame on the next variable pts; null without memory.
  QorFrame* DuplicateVariableFrame(const QorFrame* frame, float speedForLog);
  int64_t NextVideoVariablePts(int64_t pts);
  // Audio step for the packet at the queue head: true when it lies in a
  // range (it is then consumed there, replaced by silent frames or nothing).
  bool VariableSpeedAudioStep(const QorPacket* packet, VariableAudioDecision* decision, float* speed);
  void EmitSilentAudio(int64_t pts, const VariableAudioDecision& decision, float speed);
  int64_t NextAudioVariablePts(int64_t pts);

  std::atomic<int> m_eState{QOR_RECEIVE_STATE_READY};
  std::recursive_mutex m_stateLock;  // guards writes of m_eState

  std::atomic<QorStateCallback> m_stateCallback{nullptr};
  std::atomic<void*> m_stateUser{nullptr};
  std::atomic<QorVideoCallback> m_videoDecodeCallback{nullptr};
  std::atomic<void*> m_userData{nullptr};
  int m_jSdkObject = 0;
  std::atomic<QorAudioCallback> m_audioDecodeCallback{nullptr};
  std::atomic<QorSeiCallback> m_seiCallback{nullptr};
  std::atomic<QorLastPtsCallback> m_lastPtsCallback{nullptr};

  char m_url[kUrlCapacity] = {};  // "file://" URLs without that prefix
  QorThreadRecord* m_receiveThread = nullptr;

  // Serialises Close; also held where Stop interrupts the video decoder and
  // where the receive thread installs it.
  std::recursive_mutex m_closeLock;

  int m_videoFrameFormat = QOR_FRAME_YUV420P;
  IQorReader* m_reader = nullptr;
  IQorDecoder* m_videoDecoder = nullptr;  // written under m_closeLock
  IQorDecoder* m_audioDecoder = nullptr;
  IQorEncoder* m_audioEncoder = nullptr;
  std::mutex m_videoDecoderMutex;  // held around every video decoder call

  // Held by the texture update call and by Close while it frees the video
  // renderer, the video decoder and the frames.
  std::recursive_mutex m_updateImageLock;
  IQorVideoRender* m_videoRender = nullptr;  // guarded by m_updateImageLock
  // Set by RenderVideoFrame when the first-frame report (code 100) is due;
  // the update call makes it, through ReportDueFirstFrame, once it has
  // released m_updateImageLock.
  std::atomic<bool> m_firstFrameReportDue{false};
  void ReportDueFirstFrame();
  // The render thread and the texture update call both take frames from
  // m_showRenderFrame; the frame that left it last sets the current video
  // pts (the position, and the render thread's end-of-play test), whichever
  // consumer gets to write first. `order` is the queue's removal number.
  void NoteCurrentFrame(const QorFrame* frame, uint64_t order);
  std::mutex m_positionLock;    // guards m_positionOrder
  uint64_t m_positionOrder = 0;  // removal number of the frame behind m_nCurrentVideoPts
  IQorAudioRender* m_audioRender = nullptr;

  CMessageQueue<QorFrame*> m_freeRenderFrame;  // frames ready for a picture
  CMessageQueue<QorFrame*> m_showRenderFrame;  // decoded frames waiting to be shown

  std::recursive_mutex m_videoPacketLock;  // guards m_videoPacketQueue
  std::recursive_mutex m_audioPacketLock;  // guards m_audioPacketQueue
  std::deque<QorPacket*> m_videoPacketQueue;
  std::deque<QorPacket*> m_audioPacketQueue;

  int m_scheme = QOR_SCHEME_RTMP;
  int m_timeout = 5;  // reader time-out in seconds
  std::atomic<int> m_hasDecodedFrame{0};

  // Written by the receive thread (Process, Close) and read by host getters:
  // both under m_streamInfoLock. Worker threads read them unlocked: they run
  // only between the fill and Close.
  std::mutex m_streamInfoLock;
  QorStreamInfo m_videoStreamInfo;
  QorStreamInfo m_audioStreamInfo;

  std::atomic<int> m_hasAudio{0};
  std::atomic<int> m_reduceStartDelay{0};
  std::atomic<int64_t> m_downloadPosition{0};
  std::atomic<int64_t> m_nCurrentVideoPts{0};
  std::atomic<int64_t> m_nCurrentVariablePts{0};
  std::atomic<int64_t> m_nCurrentAudioPts{0};

  std::recursive_mutex m_seekLock;  // guards m_seekQueue
  std::deque<int64_t> m_seekQueue;  // microseconds, oldest first
  std::atomic<bool> m_bHasSeekPosition{false};
  std::atomic<bool> m_decoding{false};
  std::atomic<int64_t> m_seekPosition{0};

  std::atomic<bool> m_readEnd{false};
  std::atomic<bool> m_flushEnd{false};
  std::atomic<bool> m_decEnd{false};
  std::atomic<bool> m_playOver{false};
  std::atomic<bool> m_showVideoFirst{false};
  std::atomic<bool> m_firstFrameDecoded{false};
  std::atomic<int64_t> m_lastVideoPts{-1};
  // pts of the last frame handed off (the variable-speed duplicates log it).
  std::atomic<int64_t> m_decVideoLastPts{-1};
  std::atomic<int64_t> m_reVideoLastPts{0};
  std::atomic<int64_t> m_reAudioLastPts{0};
  std::atomic<int64_t> m_cutLastPts{-1};

  char m_variableMsg[kUrlCapacity] = {};
  std::atomic<bool> m_reVideoFirst{false};
  std::atomic<bool> m_reAudioFirst{false};
  std::atomic<int> m_variableVideoCount{0};
  std::atomic<int> m_variableAudioCount{0};
  // Guards m_variableCount and m_variableInfo: the decode threads look
  // ranges up while a host thread or Close replaces or frees the table.
  std::mutex m_variableLock;
  int m_variableCount = 0;
  float (*m_variableInfo)[3] = nullptr;  // rows {start, end, speed}
  std::atomic<bool> m_variableMute{false};
  // Set by the receive thread when Process has finished (cleared by Start);
  // Stop waits for it.
  std::atomic<bool> m_receiveFinished{false};

  std::future<int> m_sei_func;  // pending SEI task

  QorThreadRecord* m_videoDecodeThread = nullptr;
  QorThreadRecord* m_audioDecodeThread = nullptr;
  QorThreadRecord* m_renderThread = nullptr;
};
