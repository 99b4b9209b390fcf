// The player object: start, the receive thread's Process and its teardown,
// stop, getters, seek, pause and resume.
#include "player/base_player.h"

#include <atomic>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "core/components.h"
#include "tamrel_logger.h"

namespace {
// Process-wide: FFmpeg is initialised once and never uninitialised.
std::once_flag g_ffmpegOnce;

// FFmpeg keeps its log callback for the whole process, and a host may unload
// this library and go on using FFmpeg. When the library goes (its static
// objects are destroyed: dlclose, FreeLibrary or the process's exit), FFmpeg
// gets its default callback back, unless another library or the host
// installed its own since. Plain values only: the players are gone by then.
struct FfmpegLogHook {
  std::atomic<bool> installed{false};  // set once, by InitFfmpeg
  ~FfmpegLogHook() {
    if (installed.load()) ffp_log_put_back();
  }
};
FfmpegLogHook g_ffmpegLogHook;

// Closes a component the player owns, frees it and forgets it, so a second
// Close finds nothing; a component never made is passed over.
template <typename Component>
void CloseComponent(Component*& component) {
  if (!component) return;
  component->Close();
  delete component;
  component = nullptr;
}
}  // namespace

void InitFfmpeg() {
  TAMREL_LOG(TAMREL_LOG_INFO, "InitFfmpeg", "init ffmpeg library\n");
  std::call_once(g_ffmpegOnce, [] {
    avformat_network_init();
    av_log_set_callback(ffp_log_callback);
    g_ffmpegLogHook.installed = true;
  });
}

CQorBasePlayer::CQorBasePlayer() {
  m_playback.SetChangeHook([this] { WakeWorkers(); });
  m_videoPacketQueue.SetRoomSignal(&m_wake);
  m_audioPacketQueue.SetRoomSignal(&m_wake);
  m_seek.SetChangeSignal(&m_wake);
}

void CQorBasePlayer::WakeWorkers() {
  m_videoPacketQueue.Wake();
  m_audioPacketQueue.Wake();
  m_framePool.Wake();
  m_wake.Wake();
}

CQorBasePlayer::~CQorBasePlayer() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::~CQorBasePlayer", "~CQorBasePlayer()");
  if (m_sei_func.valid()) m_sei_func.wait();
  // A host may replace the variable-speed table after Close has freed it.
  clearVariableMsg();
  // Process emptied the packet queues (the queues free what a player that
  // never started holds) and Close freed the frames.
  // A texture given after Close installed a renderer that nothing else frees.
  std::lock_guard<QorRecursiveMutex> lock(m_texture.Lock());
  m_texture.Close();
}

int CQorBasePlayer::Start(const char* url, const char* variableMsg, int timeoutMs, void* cb0, void* cb1,
                          QorStateCallback stateCallback, void* stateUser) {
  static const char kFunc[] = "CQorBasePlayer::Start";
  if (!url || ::strnlen(url, kUrlCapacity) >= static_cast<size_t>(kUrlCapacity)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "url is invalid, it is NULL or too long");
    return QOR_ERR_INVALID_PARAMS;
  }
  if (variableMsg && ::strnlen(variableMsg, kUrlCapacity) >= static_cast<size_t>(kUrlCapacity)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "variableMsg is invalid, it is too long");
    return QOR_ERR_INVALID_PARAMS;
  }
  // The ready check comes before anything of the player is touched: a player
  // that is playing keeps its variable-speed message.
  int state = m_playback.Get();
  if (state != QOR_RECEIVE_STATE_READY) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "receiver is not ready state, can't start now, please try later[%d]", state);
    return QOR_ERR_GENERIC;
  }
  m_speed.SetMessage(variableMsg);

  InitFfmpeg();

  m_callbacks.stateCallback = stateCallback;
  m_callbacks.stateUser = stateUser;
  m_input.timeout = timeoutMs / 1000;

  QorUrlKind kind = ClassifyUrl(url);
  m_input.scheme = kind.scheme;
  std::strncpy(m_input.url, url + kind.pathOffset, kUrlCapacity - 1);

  // The receive thread of an earlier run has passed Close (the state is
  // ready again) and ends at once.
  if (m_receiveThread) {
    JoinThread(m_receiveThread);
    m_receiveThread = nullptr;
  }
  m_playback.MarkRunning();
  m_playback.Apply(QorStateEvent::kStart);
  m_receiveThread = StartThread("ReceiveProcessThread", ProcessThread, this);
  if (!m_receiveThread) {
    m_playback.Apply(QorStateEvent::kStartFailed);
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "create process thread failed");
    return QOR_ERR_GENERIC;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create process thread success");
  return 0;
}

int CQorBasePlayer::ProcessThread(void* player) { return static_cast<CQorBasePlayer*>(player)->Process(); }

QorThreadRecord* CQorBasePlayer::StartWorker(const char* name, QorThreadProc procedure) {
  return StartThread(name, procedure, this);
}

void CQorBasePlayer::NotifyState(int code) {
  QorStateCallback callback = m_callbacks.stateCallback.load();
  int state = m_playback.Get();
  if (!callback || state == QOR_RECEIVE_STATE_STOPPED) return;
  {
    // The first-frame report runs on the host thread that makes the update
    // call: a stop from inside it must not wait for the receive thread, which
    // waits for that call to leave.
    ScopedWorkerArgument inCallback(this);
    callback(m_callbacks.stateUser.load(), m_callbacks.sdkObject, state, code);
  }
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::NotifyState", "[%p]player callback: object:%lld state=%d, err=%d",
             static_cast<void*>(this), static_cast<long long>(m_callbacks.sdkObject), state, code);
}

void CQorBasePlayer::InterruptReader() {
  // Close deletes the reader under this lock; Prepare makes it under it.
  std::lock_guard<QorRecursiveMutex> lock(m_closeLock);
  if (m_reader) m_reader->Interrupt();
}

int CQorBasePlayer::FindStreams(IQorReader* reader, int* videoIndex, QorStreamInfo* video, int* audioIndex,
                                QorStreamInfo* audio) {
  *videoIndex = -1;
  *audioIndex = -1;
  int count = reader->GetStreamCount();
  for (int index = 0; index < count; ++index) {
    QorStreamInfo info;
    int r = reader->GetStreamInfo(&info, index);
    if (r < 0) return r;
    if (info.type == QOR_STREAM_VIDEO && *videoIndex < 0) {
      *video = info;
      *videoIndex = index;
    } else if (info.type == QOR_STREAM_AUDIO && *audioIndex < 0) {
      *audio = info;
      *audioIndex = index;
    }
  }
  return count;
}

int CQorBasePlayer::Prepare(int& videoIndex, int& audioIndex) {
  static const char kFunc[] = "CQorBasePlayer::Process";
  m_seek.SetTarget(0);
  {
    // Stop reaches the reader under this lock to interrupt it; a stop that
    // came before the reader existed interrupts it here.
    std::lock_guard<QorRecursiveMutex> lock(m_closeLock);
    m_reader = m_input.scheme != QOR_SCHEME_TCP ? CreateFFReader() : CreateTCPReader();
    if (m_reader && m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) m_reader->Interrupt();
  }
  m_clock.SetLastVideoPts(-1);
  m_clock.SetDecodedLastPts(-1);
  if (!m_reader) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no reader for this input: scheme=%d", m_input.scheme);
    return QOR_ERR_GENERIC;
  }
  int r = m_reader->Open(m_input.url, m_input.timeout);
  if (r < 0) return r;

  if (m_reader->GetStreamCount() < 1) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find a video stream.\n");
    return QOR_ERR_GENERIC;
  }
  QorStreamInfo video;
  QorStreamInfo audio;
  r = FindStreams(m_reader, &videoIndex, &video, &audioIndex, &audio);
  if (r < 0) return r;
  if (videoIndex >= 0 && video.fps < 1.0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "stInfo.fps error\n");
    video.fps = 30.0;
  }
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    if (videoIndex >= 0) m_streams.video = video;
    if (audioIndex >= 0) m_streams.audio = audio;
  }
  if (videoIndex < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find a video stream.\n");
    return QOR_ERR_GENERIC;
  }
  if (audioIndex < 0) TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find an audio stream.\n");
  m_liveInput = InputPlaysLive(video.totalDuration);

  if (!m_videoDecoder) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create video decoder");
    IQorDecoder* decoder =
        CreateVideoDecoder(static_cast<int>(video.codecId), static_cast<int>(video.width),
                           static_cast<int>(video.height), video.fps, video.extradata, video.extradataSize);
    if (!decoder) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "create video decoder failed: decoderID=%d",
                 static_cast<int>(video.codecId));
      return QOR_ERR_VIDEO_DECODER;
    }
    std::lock_guard<QorRecursiveMutex> lock(m_closeLock);
    m_videoDecoder = decoder;
  }

  if (audioIndex >= 0 && !m_audioDecoder) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create audio decoder");
    if (m_isResample && audio.channels == 2) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Current m_audioStreamInfo.channels :%d .Don't need resample\n",
                 static_cast<int>(audio.channels));
      m_isResample = false;
    }
    if (CreateAudioDecoder() < 0 || !m_audioDecoder) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "create audio decoder failed: decoderId=%d",
                 static_cast<int>(audio.codecId));
      return QOR_ERR_AUDIO_DECODER;
    }
  }

  if (audioIndex >= 0 && !m_audioRender) {
    // Made whether or not m_noAudioOutput is set; the maker brings up the
    // sound system it plays through.
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create audio render");
    IQorAudioRender* render = CreateSDLAudioRender();
    if (!render || render->Init(static_cast<int>(audio.samplerate), static_cast<int>(audio.channels), 16) < 0) {
      delete render;
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "create audio render failed");
      return QOR_ERR_AUDIO_RENDER;
    }
    m_audioRender = render;
  }

  if (m_isResample && audioIndex >= 0 && !m_audioEncoder) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create audio encoder");
    if (CreateAudioEncoder() < 0 || !m_audioEncoder) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "create audio encoder failed");
      return QOR_ERR_AUDIO_ENCODER;
    }
  }

  if (!parseVariableMsg(m_speed.Message(), video.totalDuration)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "parseVariableMsg failed");
    return QOR_ERR_VARIABLE_MSG;
  }

  if (m_videoDecoder) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create video decode thread");
    m_workers.video = StartWorker("video_decode_thread", VideoDecoding);
    if (!m_workers.video) return QOR_ERR_GENERIC;
  }
  if (m_audioDecoder) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "create audio decode thread");
    m_hasAudio = 1;
    m_workers.audio = StartWorker("audio_decode_thread", AudioDecoding);
    if (!m_workers.audio) return QOR_ERR_GENERIC;
  }
  m_workers.render = StartWorker("render_thread", Rendering);
  if (!m_workers.render) return QOR_ERR_GENERIC;
  return 0;
}

int CQorBasePlayer::Process() {
  static const char kFunc[] = "CQorBasePlayer::Process";
  int videoIndex = -1;
  int audioIndex = -1;
  int r = Prepare(videoIndex, audioIndex);
  if (r >= 0) r = DemuxProcess(m_reader, videoIndex, audioIndex);

  // Exit path, always reached.
  if (m_playback.Get() == QOR_RECEIVE_STATE_STOPPED) {
    r = 0;
  } else if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "m_eState = %d, errCode = %d", m_playback.Get(), r);
    NotifyState(r);
  }
  m_playback.Apply(QorStateEvent::kReceiveExit);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "wait for thread exit...");
  JoinThread(m_workers.video);
  m_workers.video = nullptr;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video thread over");
  JoinThread(m_workers.audio);
  m_workers.audio = nullptr;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio thread over");
  JoinThread(m_workers.render);
  m_workers.render = nullptr;

  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Clean Video Packet Queue...");
  CleanPacketQueue(m_videoPacketQueue);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "Clean Audio Packet Queue...");
  CleanPacketQueue(m_audioPacketQueue);
  Close();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "[%p]receive thread exit[%d]", static_cast<void*>(this), r);
  // Last touch of the player by this thread before Stop may return.
  m_playback.MarkFinished();
  return r;
}

void CQorBasePlayer::Close() {
  static const char kFunc[] = "CQorBasePlayer::Close";
  {
  std::lock_guard<QorRecursiveMutex> closeLock(m_closeLock);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close player");
  m_framePool.Abort();

  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close reader");
  CloseComponent(m_reader);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close video render");
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close audio render");
  CloseComponent(m_audioRender);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close audio decoder");
  CloseComponent(m_audioDecoder);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close audio encoder");
  CloseComponent(m_audioEncoder);
  {
    std::lock_guard<QorRecursiveMutex> imageLock(m_texture.Lock());
    m_texture.Close();
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close video decoder");
    CloseComponent(m_videoDecoder);
    m_framePool.FreeAll();
  }

  clearVariableMsg();
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    m_streams.video = QorStreamInfo();
    m_streams.audio = QorStreamInfo();
  }
  m_hasAudio = 0;
  m_playback.SetStartDelayRule(false);
  m_clock.Reset();
  m_seek.Complete();
  }

  // Ready once the close lock is released: the state lock is never taken
  // inside it (see the lock order).
  m_playback.Apply(QorStateEvent::kClose);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "close player finish: state=%d", m_playback.Get());
}

int CQorBasePlayer::Stop() {
  static const char kFunc[] = "CQorBasePlayer::Stop";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "stop receiver");
  // Test and set in one step: a worker's own stop cannot slip in between.
  int state = QOR_RECEIVE_STATE_READY;
  const bool stopping = m_playback.Apply(QorStateEvent::kStop, &state);
  if (state == QOR_RECEIVE_STATE_STOPPED) {
    // A worker ended the play; its receive thread may still be closing.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "stop receiver:receiver is stopping by itself");
  } else if (state == QOR_RECEIVE_STATE_READY) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "m_eState is RECEIVE_STATE_READY");
  }
  if (stopping) {
    m_playback.StopRequested();
    // Close deletes the decoder under this lock.
    std::lock_guard<QorRecursiveMutex> lock(m_closeLock);
    if (m_videoDecoder) m_videoDecoder->Interrupt();
    // A reader waiting for its input gives up now rather than at its time-out.
    if (m_reader) m_reader->Interrupt();
  }
  // Whatever state the player reached by itself, Stop returns once its
  // receive thread has finished (a player never started has none).
  if (!m_receiveThread) return 0;
  if (IsOwnThread()) {
    // A host callback on one of this player's threads: waiting here would
    // wait for ourselves. The threads end once the callback returns.
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "stop from the player's own thread: not waiting");
    return 0;
  }
  if (!m_playback.Finished()) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "wait receiver finish");
    m_playback.WaitFinished();
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "stop receiver finish");
  return 0;
}

void CQorBasePlayer::Clear() {
  Stop();
  if (m_receiveThread) {
    TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Clear", "wait for receive thread exit");
    JoinThread(m_receiveThread);
    m_receiveThread = nullptr;
  }
}

int CQorBasePlayer::SetVideoDecodeCallback(QorVideoCallback callback, void* userData) {
  m_callbacks.userData = userData;
  m_callbacks.videoCallback = callback;
  return 0;
}

int CQorBasePlayer::SetAudioDecodeCallback(QorAudioCallback callback, void* user) {
  // The audio callback gets m_userData, like the others; `user` is not kept.
  m_callbacks.audioCallback = callback;
  return 0;
}

int CQorBasePlayer::SetSeiCallback(QorSeiCallback callback) {
  m_callbacks.seiCallback = callback;
  return 0;
}

int CQorBasePlayer::SetSdkObject(int sdkObject) {
  m_callbacks.sdkObject = sdkObject;
  return 0;
}

int CQorBasePlayer::SetLastPtsCallback(QorLastPtsCallback callback) {
  m_callbacks.lastPtsCallback = callback;
  return 0;
}

int CQorBasePlayer::GetVideoInfo(int* width, int* height, double* fps) {
  std::lock_guard<QorMutex> lock(m_streams.lock);
  if (static_cast<int>(m_streams.video.width) < 1) return -1;
  if (width) *width = static_cast<int>(m_streams.video.width);
  if (height) *height = static_cast<int>(m_streams.video.height);
  if (fps) *fps = m_streams.video.fps;
  return 0;
}

int CQorBasePlayer::GetAudioInfo(int* samplerate, int* channels, int* bits) {
  std::lock_guard<QorMutex> lock(m_streams.lock);
  if (samplerate) *samplerate = static_cast<int>(m_streams.audio.samplerate);
  if (channels) *channels = static_cast<int>(m_streams.audio.channels);
  if (bits) *bits = static_cast<int>(m_streams.audio.bits);
  return 0;
}

int CQorBasePlayer::GetVideoCodeId() {
  std::lock_guard<QorMutex> lock(m_streams.lock);
  if (static_cast<int>(m_streams.video.width) < 1) return -1;
  return static_cast<int>(m_streams.video.codecId);
}

int CQorBasePlayer::GetAudioCodeId() {
  std::lock_guard<QorMutex> lock(m_streams.lock);
  if (static_cast<int>(m_streams.audio.channels) < 1) return -1;
  return static_cast<int>(m_streams.audio.codecId);
}

int CQorBasePlayer::UpdateVariableMsg(const char* msg) {
  int64_t duration;
  {
    std::lock_guard<QorMutex> lock(m_streams.lock);
    duration = m_streams.video.totalDuration;
  }
  VariableMsgVerdict verdict = VariableMsgVerdict::kAccepted;
  if (!parseVariableMsg(msg, duration, &verdict)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorBasePlayer::UpdateVariableMsg", "parseVariableMsg failed");
    return verdict == VariableMsgVerdict::kTooLarge ? QOR_ERR_VARIABLE_MSG : -1;
  }
  return 0;
}

int CQorBasePlayer::setCutLastPts(int64_t pts) {
  m_speed.SetCutLastPts(pts);
  return 0;
}

int CQorBasePlayer::GetFileDuration(int* ms) {
  if (!ms) return 0;
  std::lock_guard<QorMutex> lock(m_streams.lock);
  *ms = static_cast<int>(m_streams.video.totalDuration / 1000);
  return 0;
}

int CQorBasePlayer::GetCurrentPosition(int* ms) {
  if (ms) *ms = static_cast<int>(m_clock.VideoPts() / 1000);
  return 0;
}

int CQorBasePlayer::GetCurrentDownloadPosition(int* value) {
  // Microseconds, low 32 bits (the host's contract).
  if (value) *value = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(m_clock.DownloadPosition())));
  return 0;
}

int CQorBasePlayer::GetCurrentState(int* state) {
  if (state) *state = m_playback.Get();
  return 0;
}

int CQorBasePlayer::Seek(int ms) {
  if (ms < 0) return 0;
  int64_t us = static_cast<int64_t>(ms) * 1000;
  m_seek.Request(us);
  WakeWorkers();
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Seek", "user seek player: %lld ", static_cast<long long>(us));
  return 0;
}

int CQorBasePlayer::Pause() {
  m_playback.Apply(QorStateEvent::kPause);
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Pause", "current state:%d", m_playback.Get());
  return 0;
}

int CQorBasePlayer::Resume() {
  m_playback.Apply(QorStateEvent::kResume);
  return 0;
}

int CQorBasePlayer::SetLiveMaxDelay(int ms) { return 0; }

int CQorBasePlayer::PushIOSHomeKey() { return 0; }

int CQorBasePlayer::RenderVideoFrame(QorFrame* frame) {
  // Called by the texture update call with m_updateImageLock held; the
  // renderer's Draw result, 0 without a renderer.
  return m_texture.Draw(frame);
}
