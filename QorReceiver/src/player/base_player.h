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
//   (AudioDecoding), "render_thread" (Rendering: paces frames on both
//   roads; on the texture road it hands the due one to the update call);
// - the SEI task (m_sei_func).
// The state of the player lives in parts with one owner each, every part's
// header saying what its lock guards and which thread writes what.
//
// Lock order, outermost first (core/lock_order.h gives each lock its rank;
// builds without NDEBUG check every lock against the ones its thread holds):
//  1. the state lock (QorPlaybackState). Recursive: the audio callback runs
//     under it, and whatever the host calls from there is taken inside it
//     (Pause or Resume take it again; Stop takes the close lock; Seek the
//     seek lock; the texture calls the update-image lock; getters the
//     stream records' lock). A change of state wakes the workers
//     (WakeWorkers) after the state lock is let go, or inside the audio
//     callback's hold of it: the packet queues' locks, the frame pool's
//     queues' mutexes and the wake signal's mutex.
//  2. m_closeLock. Inside it (Close): the update-image lock, the frame
//     pool's locks (the queues are aborted), the variable-speed table's and
//     the stream records' locks, and the components' own locks (the reader's
//     Close and Interrupt, the audio output's Close). Close sets the ready
//     state after it has let m_closeLock go.
//  3. the update-image lock (QorTextureOutput). Inside it: the stream
//     records' lock (binding the renderer), the frame pool's locks (the due
//     frame, giving frames back; Close frees them all), the renderer and the
//     video decoder's Close.
//  4. the seek lock (QorSeekRequests), held while a seek is served. Inside
//     it: the stream records' lock and m_videoDecoderMutex (the decoder is
//     emptied), the frame pool's locks (shown frames go back).
//  5. m_videoDecoderMutex, held around every video decoder call. Inside it:
//     the video packet queue's lock (the decode thread removes the packet it
//     decoded; the live drop cuts the queue back to a key frame).
//  6. a packet queue's lock (QorPacketQueue; video and audio are never
//     nested). Inside the audio queue's: the variable-speed table's lock.
//     Inside either: the wake signal's mutex (packets leaving notify it).
//  7. leaves, which take nothing inside: the stream records' lock, the
//     variable-speed table's lock, the clock's position and heard-clock
//     locks, the finished flag's lock, the frame pool's due-slot lock and
//     its two queues' mutexes, the wake signal's mutex (QorSignal m_wake).
// The tamrel logger's lock is taken inside any of them.
//
// Waits that hold a lock: a seek's clean-up holds the video packet queue's
// lock while it waits for the decode thread's decoder call to end (the
// decode thread needs m_videoDecoderMutex for that, never the queue's lock);
// Close waits for a running texture update (bounded by one Draw) on the
// update-image lock. Stop waits for the receive thread holding no lock, and
// Process joins the workers holding none.
//
// Flags written by one thread and polled by others are atomics. Host
// callbacks are called without the player's locks, except the audio
// callback (under the state lock).
#pragma once
#include <atomic>
#include <cstdint>
#include <future>

#include "core/component_interfaces.h"
#include "core/frame_pool.h"
#include "core/lock_order.h"
#include "core/packet_queue.h"
#include "core/qor_records.h"
#include "core/thread_record.h"
#include "core/url_kind.h"
#include "player/host_callbacks.h"
#include "player/play_clock.h"
#include "player/playback_state.h"
#include "player/qor_player.h"
#include "player/seek_requests.h"
#include "player/texture_output.h"
#include "player/variable_speed.h"
#include "player/variable_speed_state.h"
#include "player/worker_wait.h"

constexpr int kUrlCapacity = 260;

// Runs FFmpeg's network initialisation and installs ffp_log_callback, once
// per process (later calls only log). FFmpeg's default callback is put back
// when the library is unloaded, while ours is still the one installed.
void InitFfmpeg();

// The video and the audio stream record of a player (m_videoStreamInfo,
// m_audioStreamInfo). The receive thread writes them (Process fills them
// from the reader, Close zeroes them) and host getters read them, both under
// `lock` (a leaf). The worker threads read them without it: they run only
// between the fill and Close.
struct QorStreamRecords {
  QorMutex lock{QorLockRank::kLeaf, "m_streamInfoLock"};
  QorStreamInfo video;
  QorStreamInfo audio;
};

// What a player opens: the URL ("file://" URLs without that prefix), the
// input kind from the URL and the reader's time-out. Start writes them (host
// thread, before the receive thread runs); the receive thread reads them.
struct QorPlayerInput {
  char url[kUrlCapacity] = {};
  int scheme = QOR_SCHEME_RTMP;  // QorScheme
  int timeout = 5;               // seconds
};

// The worker threads Process starts and joins (receive thread only).
struct QorWorkerThreads {
  QorThreadRecord* video = nullptr;   // "video_decode_thread"
  QorThreadRecord* audio = nullptr;   // "audio_decode_thread"
  QorThreadRecord* render = nullptr;  // "render_thread"
};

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
  // Whether the input, of this duration (0: unknown), plays live: the live
  // player's answer (PlaysLive); files and progressive inputs do not.
  virtual bool InputPlaysLive(int64_t /*totalDurationUs*/) const { return false; }

  // Create options, set by the handle API before Start.
  bool m_noAudioOutput = false;
  bool m_isResample = false;
  bool m_isExport = false;

  int State() const { return m_playback.Get(); }

 protected:
  // The file and progressive demux loop runs on the player's own parts.
  friend class QorFileDemux;

  // Receive thread body.
  static int ProcessThread(void* player);
  int Process();
  // Steps before the demux loop: reader, streams, decoders, outputs,
  // variable-speed table, workers. Negative: the exit path follows.
  int Prepare(int& videoIndex, int& audioIndex);
  // Teardown on the receive thread after the demux loop.
  void Close();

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
  // Frees every queued packet; frees the n oldest.
  static void CleanPacketQueue(QorPacketQueue& queue);
  static void DropPackets(QorPacketQueue& queue, unsigned n);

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
  // Before each decode step: the late-picture rules of a file with sound
  // (player_rules.h) applied to the packet at the queue's head: beyond a
  // second behind the sound, the packets up to the next key frame are
  // dropped; while far behind, the decoder skips the pictures no other
  // refers to.
  void CatchUpWithSound();
  // The catch-up rules apply now (a file with sound, playing, no seek,
  // variable-speed range or export); *audioUs: the sound being heard.
  bool CatchUpApplies(int64_t* audioUs);
  // The decoded picture is too late to hand off (DropAtDecoderOutput).
  bool DropsAtOutput(const QorFrame* frame);
  void SetDecoderSkip(bool skip);
  // The last-pts callback when `frame` is the input's last picture and
  // nothing is queued behind it.
  void ReportLastPtsAtEnd(const QorFrame* frame);
  // Render thread (render_thread.cpp).
  int RunRendering();
  // The render step's late-picture rule (RenderDropsLatePicture) for the
  // frame just taken: true when it is dropped unshown.
  bool DropsLatePicture(const QorFrame* frame);
  // The early-picture rule (EarlyPictureHoldUs): waits until the sound
  // reaches `pts` (a picture's, or the input's last one at the end of play),
  // a stop, a pause or a seek; true when it waited.
  bool HoldsForTheSound(int64_t pts);
  // At the end of the pictures: waits while the sound still plays up to the
  // input's last picture (pictures left out for lateness end the video
  // early). True when the end of play may be reported now.
  bool SoundReachedTheEnd();
  void EndOfPlay(bool queueRanEmpty);
  // Audio decode thread (audio_decode_thread.cpp).
  int RunAudioDecoding();
  // A worker's fatal error: report `code` (state callback) and stop.
  void StopOnWorkerError(int code);
  // Ends the waits of every worker now, so each looks at the player again
  // (a state change, a seek, the end of the input, a drained decoder):
  // waits are bounded, these events do not wait for the bound. Any thread,
  // holding at most the state lock.
  void WakeWorkers();
  // A loop that the player's state keeps idle (paused, the end of play
  // reported) takes a ticket before it looks at the state and waits here
  // until a wake after the ticket: a state change, a seek asked for, started
  // or ended, a stop, a picture handed off after the end. The bound only
  // caps a wake that never comes.
  QorSignal::Ticket StateTicket() { return m_wake.Take(); }
  void WaitForStateChange(const QorSignal::Ticket& ticket) { m_wake.WaitForWake(ticket, kQorEventWaitBound); }
  // The audio clock of the sync rule (QorPlayClock::AudioClockUs) with what
  // the audio output has played; false while no sound has been heard yet.
  bool AudioClockUs(int64_t* ptsUs);

  // Texture road (texture_output.cpp). Binds the installed renderer once the
  // video size is known; the caller holds the update-image lock. 0 when
  // nothing is to be done (yet), otherwise the renderer's Init result.
  int InitVideoRenderWhenSized();
  // The first-frame report (code 100) when RenderVideoFrame found it due;
  // made by the update call once it has released the update-image lock.
  void ReportDueFirstFrame();

  // Variable-speed table (built from the message given to Start or to
  // UpdateVariableMsg) and the steps of the decode threads
  // (variable_speed.cpp). A refused message leaves the table as it was;
  // *verdict tells why.
  bool parseVariableMsg(const char* msg, int64_t totalDurationUs, VariableMsgVerdict* verdict = nullptr);
  bool clearVariableMsg();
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

  // ---- The player's parts, grouped by owner ----

  // The state and its transitions, the end of the input, the first-picture
  // milestones, the live start's delay rule and the receive thread's
  // finished flag (player/playback_state.h).
  QorPlaybackState m_playback;
  // The host's callbacks and what it gets back with them
  // (player/host_callbacks.h); set by host threads.
  QorHostCallbacks m_callbacks;
  // What Start was asked to open (host thread, then the receive thread).
  QorPlayerInput m_input;
  // The receive thread: started by Start, joined by Clear (host threads).
  QorThreadRecord* m_receiveThread = nullptr;
  // The worker threads of the present run (receive thread only).
  QorWorkerThreads m_workers;

  // The components, made by the receive thread (Prepare) and freed by Close.
  // m_closeLock serialises Close, and is held where the receive thread
  // installs the reader and the video decoder and where Stop or a worker's
  // failure interrupts them.
  QorRecursiveMutex m_closeLock{QorLockRank::kClose, "m_closeLock"};
  IQorReader* m_reader = nullptr;          // written under m_closeLock
  IQorDecoder* m_videoDecoder = nullptr;   // written under m_closeLock
  int m_videoFrameFormat = QOR_FRAME_YUV420P;  // the chosen video decoder's
  // The chosen video decoder hands its pictures by reference (the FFmpeg
  // decoder): the pool's frames take them without a buffer of their own.
  bool m_videoDecoderHandsReferences = false;
  // Held around every call into the video decoder.
  QorMutex m_videoDecoderMutex{QorLockRank::kVideoDecoder, "m_videoDecoderMutex"};
  IQorDecoder* m_audioDecoder = nullptr;
  IQorEncoder* m_audioEncoder = nullptr;
  IQorAudioRender* m_audioRender = nullptr;
  // The texture road: the renderer, the host texture and the update-image
  // lock (player/texture_output.h).
  QorTextureOutput m_texture;

  // The video and the audio stream record with their lock.
  QorStreamRecords m_streams;
  // An audio decode thread runs (set by Process before it starts, cleared
  // by Close).
  std::atomic<int> m_hasAudio{0};
  // The input plays live (InputPlaysLive): set by the receive thread once
  // the streams are known, before the decoder is made and the workers start.
  std::atomic<bool> m_liveInput{false};

  // Demuxed packets for the video and the audio decode thread, each queue
  // with its own lock (core/packet_queue.h).
  QorPacketQueue m_videoPacketQueue{"m_videoPacketQueue"};
  QorPacketQueue m_audioPacketQueue{"m_audioPacketQueue"};
  // The frames pictures are decoded into: the free and the show queue, the
  // texture road's due slot and the recycling rule (core/frame_pool.h).
  QorFramePool m_framePool;
  // Notified when packets leave either queue and whenever WakeWorkers runs:
  // the demux loop waits on it while its read-ahead limits are reached, and
  // paused workers while nothing changes.
  QorSignal m_wake;

  // Positions on the timelines, the heard audio clock, the download
  // position and the last pts of the input (player/play_clock.h).
  QorPlayClock m_clock;
  // Seek requests, the seek in progress and the decoding flag
  // (player/seek_requests.h).
  QorSeekRequests m_seek;
  // The variable-speed message, ranges and where each decode thread
  // stands in them (player/variable_speed_state.h).
  QorVariableSpeedState m_speed;

  // The pending SEI task (video decode thread).
  std::future<int> m_sei_func;
  // The late-picture state of the video decode thread (its own): waiting
  // for a key frame after the packets before it were dropped, and the
  // decoder skipping pictures no other refers to.
  bool m_awaitKeyFrame = false;
  bool m_skippingNonReference = false;
  // The pts of the last picture that left the decoder (handed off or
  // dropped there); -1 before the first and after a seek.
  int64_t m_lastOutputPts = -1;
  int64_t m_outputPicturesDropped = 0;
  int64_t m_awaitDropped = 0;  // packets dropped while waiting for a key frame
  // Packets or pictures were left out for lateness since the start or the
  // last seek (the drain then takes the last picture handed off as the
  // input's last).
  bool m_videoLeftOut = false;
  // Pictures the render thread dropped as late (render thread only).
  int64_t m_latePicturesDropped = 0;
  // The sound clock the early-picture rule last saw, and since when it has
  // stood at it (render thread only).
  int64_t m_heldAudioUs = -1;
  int64_t m_soundStillSinceUs = 0;
};
