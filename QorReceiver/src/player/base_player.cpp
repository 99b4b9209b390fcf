// The player object: start, the receive thread's Process and its teardown,
// stop, getters, seek, pause and resume.
#include "player/base_player.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "core/components.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

#define PLAYER_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

namespace {
// Process-wide: FFmpeg is initialised once and never uninitialised.
std::once_flag g_ffmpegOnce;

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
  PLAYER_LOG(TAMREL_LOG_INFO, "InitFfmpeg", "init ffmpeg library\n");
  std::call_once(g_ffmpegOnce, [] {
    avformat_network_init();
    av_log_set_callback(ffp_log_callback);
  });
}

CQorBasePlayer::CQorBasePlayer() = default;

CQorBasePlayer::~CQorBasePlayer() {
  PLAYER_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::~CQorBasePlayer", "~CQorBasePlayer()");
  if (m_sei_func.valid()) m_sei_func.wait();
  // A host may replace the variable-speed table after Close has freed it.
  clearVariableMsg();
  // Process emptied the packet queues and Close freed the frames; a player
  // that never started holds none.
  CleanPacketQueue(m_videoPacketQueue);
  CleanPacketQueue(m_audioPacketQueue);
  while (QorFrame* frame = m_freeRenderFrame.Pop()) DeleteFrame(frame);
  while (QorFrame* frame = m_showRenderFrame.Pop()) DeleteFrame(frame);
  // A texture given after Close installed a renderer that nothing else frees.
  std::lock_guard<std::recursive_mutex> lock(m_updateImageLock);
  CloseComponent(m_videoRender);
}

int CQorBasePlayer::Start(const char* url, const char* variableMsg, int timeoutMs, void* cb0, void* cb1,
                          QorStateCallback stateCallback, void* stateUser) {
  static const char kFunc[] = "CQorBasePlayer::Start";
  if (!url || ::strnlen(url, kUrlCapacity) >= static_cast<size_t>(kUrlCapacity)) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "url is invalid, it is NULL or too long");
    return QOR_ERR_INVALID_PARAMS;
  }
  if (variableMsg && ::strnlen(variableMsg, kUrlCapacity) >= static_cast<size_t>(kUrlCapacity)) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "variableMsg is invalid, it is too long");
    return QOR_ERR_INVALID_PARAMS;
  }
  // The ready check comes before anything of the player is touched: a player
  // that is playing keeps its variable-speed message.
  int state = m_eState.load();
  if (state != QOR_RECEIVE_STATE_READY) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "receiver is not ready state, can't start now, please try later[%d]", state);
    return QOR_ERR_GENERIC;
  }
  if (variableMsg) {
    std::strncpy(m_variableMsg, variableMsg, kUrlCapacity - 1);
  } else {
    m_variableMsg[0] = '\0';
  }

  InitFfmpeg();

  m_stateCallback = stateCallback;
  m_stateUser = stateUser;
  m_timeout = timeoutMs / 1000;

  QorUrlKind kind = ClassifyUrl(url);
  m_scheme = kind.scheme;
  std::strncpy(m_url, url + kind.pathOffset, kUrlCapacity - 1);

  // The receive thread of an earlier run has passed Close (the state is
  // ready again) and ends at once.
  if (m_receiveThread) {
    JoinThread(m_receiveThread);
    m_receiveThread = nullptr;
  }
  m_receiveFinished = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_eState = QOR_RECEIVE_STATE_PLAYING;
  }
  m_receiveThread = StartThread("ReceiveProcessThread", ProcessThread, this);
  if (!m_receiveThread) {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_eState = QOR_RECEIVE_STATE_READY;
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "create process thread failed");
    return QOR_ERR_GENERIC;
  }
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create process thread success");
  return 0;
}

int CQorBasePlayer::ProcessThread(void* player) { return static_cast<CQorBasePlayer*>(player)->Process(); }

QorThreadRecord* CQorBasePlayer::StartWorker(const char* name, QorThreadProc procedure) {
  return StartThread(name, procedure, this);
}

void CQorBasePlayer::NotifyState(int code) {
  QorStateCallback callback = m_stateCallback.load();
  int state = m_eState.load();
  if (!callback || state == QOR_RECEIVE_STATE_STOPPED) return;
  {
    // The first-frame report runs on the host thread that makes the update
    // call: a stop from inside it must not wait for the receive thread, which
    // waits for that call to leave.
    ScopedWorkerArgument inCallback(this);
    callback(m_stateUser.load(), m_jSdkObject, state, code);
  }
  PLAYER_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::NotifyState", "[%p]player callback: object:%lld state=%d, err=%d",
             static_cast<void*>(this), static_cast<long long>(m_jSdkObject), state, code);
}

void CQorBasePlayer::InterruptReader() {
  // Close deletes the reader under this lock; Prepare makes it under it.
  std::lock_guard<std::recursive_mutex> lock(m_closeLock);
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
  m_seekPosition = 0;
  {
    // Stop reaches the reader under this lock to interrupt it; a stop that
    // came before the reader existed interrupts it here.
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    m_reader = m_scheme != QOR_SCHEME_TCP ? CreateFFReader() : CreateTCPReader();
    if (m_reader && m_eState.load() == QOR_RECEIVE_STATE_STOPPED) m_reader->Interrupt();
  }
  m_lastVideoPts = -1;
  m_decVideoLastPts = -1;
  if (!m_reader) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "no reader for this input: scheme=%d", m_scheme);
    return QOR_ERR_GENERIC;
  }
  int r = m_reader->Open(m_url, m_timeout);
  if (r < 0) return r;

  if (m_reader->GetStreamCount() < 1) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "can't find a video stream.\n");
    return QOR_ERR_GENERIC;
  }
  QorStreamInfo video;
  QorStreamInfo audio;
  r = FindStreams(m_reader, &videoIndex, &video, &audioIndex, &audio);
  if (r < 0) return r;
  if (videoIndex >= 0 && video.fps < 1.0) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "stInfo.fps error\n");
    video.fps = 30.0;
  }
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    if (videoIndex >= 0) m_videoStreamInfo = video;
    if (audioIndex >= 0) m_audioStreamInfo = audio;
  }
  if (videoIndex < 0) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "can't find a video stream.\n");
    return QOR_ERR_GENERIC;
  }
  if (audioIndex < 0) PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "can't find an audio stream.\n");

  if (!m_videoDecoder) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create video decoder");
    IQorDecoder* decoder =
        CreateVideoDecoder(static_cast<int>(video.codecId), static_cast<int>(video.width),
                           static_cast<int>(video.height), video.fps, video.extradata, video.extradataSize);
    if (!decoder) {
      PLAYER_LOG(TAMREL_LOG_WARNING, kFunc, "create video decoder failed: decoderID=%d",
                 static_cast<int>(video.codecId));
      return QOR_ERR_VIDEO_DECODER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    m_videoDecoder = decoder;
  }

  if (audioIndex >= 0 && !m_audioDecoder) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create audio decoder");
    if (m_isResample && audio.channels == 2) {
      PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "Current m_audioStreamInfo.channels :%d .Don't need resample\n",
                 static_cast<int>(audio.channels));
      m_isResample = false;
    }
    if (CreateAudioDecoder() < 0 || !m_audioDecoder) {
      PLAYER_LOG(TAMREL_LOG_WARNING, kFunc, "create audio decoder failed: decoderId=%d",
                 static_cast<int>(audio.codecId));
      return QOR_ERR_AUDIO_DECODER;
    }
  }

  if (audioIndex >= 0 && !m_audioRender) {
    // Made whether or not m_noAudioOutput is set; the maker brings up the
    // sound system it plays through.
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create audio render");
    IQorAudioRender* render = CreateSDLAudioRender();
    if (!render || render->Init(static_cast<int>(audio.samplerate), static_cast<int>(audio.channels), 16) < 0) {
      delete render;
      PLAYER_LOG(TAMREL_LOG_WARNING, kFunc, "create audio render failed");
      return QOR_ERR_AUDIO_RENDER;
    }
    m_audioRender = render;
  }

  if (m_isResample && audioIndex >= 0 && !m_audioEncoder) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create audio encoder");
    if (CreateAudioEncoder() < 0 || !m_audioEncoder) {
      PLAYER_LOG(TAMREL_LOG_WARNING, kFunc, "create audio encoder failed");
      return QOR_ERR_AUDIO_ENCODER;
    }
  }

  if (!parseVariableMsg(m_variableMsg, video.totalDuration)) {
    PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "parseVariableMsg failed");
    return QOR_ERR_VARIABLE_MSG;
  }

  if (m_videoDecoder) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create video decode thread");
    m_videoDecodeThread = StartWorker("video_decode_thread", VideoDecoding);
    if (!m_videoDecodeThread) return QOR_ERR_GENERIC;
  }
  if (m_audioDecoder) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "create audio decode thread");
    m_hasAudio = 1;
    m_audioDecodeThread = StartWorker("audio_decode_thread", AudioDecoding);
    if (!m_audioDecodeThread) return QOR_ERR_GENERIC;
  }
  m_renderThread = StartWorker("render_thread", Rendering);
  if (!m_renderThread) return QOR_ERR_GENERIC;
  return 0;
}

int CQorBasePlayer::Process() {
  static const char kFunc[] = "CQorBasePlayer::Process";
  int videoIndex = -1;
  int audioIndex = -1;
  int r = Prepare(videoIndex, audioIndex);
  if (r >= 0) r = DemuxProcess(m_reader, videoIndex, audioIndex);

  // Exit path, always reached.
  if (m_eState.load() == QOR_RECEIVE_STATE_STOPPED) {
    r = 0;
  } else if (r < 0) {
    PLAYER_LOG(TAMREL_LOG_WARNING, kFunc, "m_eState = %d, errCode = %d", m_eState.load(), r);
    NotifyState(r);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_eState = QOR_RECEIVE_STATE_STOPPED;
  }
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "wait for thread exit...");
  JoinThread(m_videoDecodeThread);
  m_videoDecodeThread = nullptr;
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "video thread over");
  JoinThread(m_audioDecodeThread);
  m_audioDecodeThread = nullptr;
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "audio thread over");
  JoinThread(m_renderThread);
  m_renderThread = nullptr;

  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "Clean Video Packet Queue...");
  {
    std::lock_guard<std::recursive_mutex> lock(m_videoPacketLock);
    CleanPacketQueue(m_videoPacketQueue);
  }
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "Clean Audio Packet Queue...");
  {
    std::lock_guard<std::recursive_mutex> lock(m_audioPacketLock);
    CleanPacketQueue(m_audioPacketQueue);
  }
  Close();
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "[%p]receive thread exit[%d]", static_cast<void*>(this), r);
  // Last touch of the player by this thread before Stop may return.
  m_receiveFinished = true;
  return r;
}

void CQorBasePlayer::Close() {
  static const char kFunc[] = "CQorBasePlayer::Close";
  std::lock_guard<std::recursive_mutex> closeLock(m_closeLock);
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close player");
  m_freeRenderFrame.Abort();
  m_showRenderFrame.Abort();

  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close reader");
  CloseComponent(m_reader);
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close video render");
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close audio render");
  CloseComponent(m_audioRender);
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close audio decoder");
  CloseComponent(m_audioDecoder);
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close audio encoder");
  CloseComponent(m_audioEncoder);
  {
    std::lock_guard<std::recursive_mutex> imageLock(m_updateImageLock);
    CloseComponent(m_videoRender);
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close video decoder");
    CloseComponent(m_videoDecoder);
    while (QorFrame* frame = m_freeRenderFrame.Pop()) DeleteFrame(frame);
    while (QorFrame* frame = m_showRenderFrame.Pop()) DeleteFrame(frame);
  }

  clearVariableMsg();
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    m_videoStreamInfo = QorStreamInfo();
    m_audioStreamInfo = QorStreamInfo();
  }
  m_hasAudio = 0;
  m_reduceStartDelay = 0;
  m_downloadPosition = 0;
  m_nCurrentVideoPts = 0;
  m_nCurrentVariablePts = 0;
  m_nCurrentAudioPts = 0;
  m_bHasSeekPosition = false;
  m_seekPosition = 0;

  std::lock_guard<std::recursive_mutex> stateLock(m_stateLock);
  m_eState = QOR_RECEIVE_STATE_READY;
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "close player finish: state=%d", m_eState.load());
}

int CQorBasePlayer::Stop() {
  static const char kFunc[] = "CQorBasePlayer::Stop";
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "stop receiver");
  bool stopping = false;
  {
    // Test and set in one step: a worker's own stop cannot slip in between.
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    int state = m_eState.load();
    if (state == QOR_RECEIVE_STATE_STOPPED) {
      // A worker ended the play; its receive thread may still be closing.
      PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "stop receiver:receiver is stopping by itself");
    } else if (state == QOR_RECEIVE_STATE_READY) {
      PLAYER_LOG(TAMREL_LOG_ERROR, kFunc, "m_eState is RECEIVE_STATE_READY");
    } else {
      m_eState = QOR_RECEIVE_STATE_STOPPED;
      stopping = true;
    }
  }
  if (stopping) {
    m_readEnd = false;
    m_decEnd = false;
    // Close deletes the decoder under this lock.
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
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
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "stop from the player's own thread: not waiting");
    return 0;
  }
  if (!m_receiveFinished.load()) {
    PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "wait receiver finish");
    while (!m_receiveFinished.load()) qor_platform::SleepMs(1);
  }
  PLAYER_LOG(TAMREL_LOG_INFO, kFunc, "stop receiver finish");
  return 0;
}

void CQorBasePlayer::Clear() {
  Stop();
  if (m_receiveThread) {
    PLAYER_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Clear", "wait for receive thread exit");
    JoinThread(m_receiveThread);
    m_receiveThread = nullptr;
  }
}

int CQorBasePlayer::SetVideoDecodeCallback(QorVideoCallback callback, void* userData) {
  m_userData = userData;
  m_videoDecodeCallback = callback;
  return 0;
}

int CQorBasePlayer::SetAudioDecodeCallback(QorAudioCallback callback, void* user) {
  // The audio callback gets m_userData, like the others; `user` is not kept.
  m_audioDecodeCallback = callback;
  return 0;
}

int CQorBasePlayer::SetSeiCallback(QorSeiCallback callback) {
  m_seiCallback = callback;
  return 0;
}

int CQorBasePlayer::SetSdkObject(int sdkObject) {
  m_jSdkObject = sdkObject;
  return 0;
}

int CQorBasePlayer::SetLastPtsCallback(QorLastPtsCallback callback) {
  m_lastPtsCallback = callback;
  return 0;
}

int CQorBasePlayer::GetVideoInfo(int* width, int* height, double* fps) {
  std::lock_guard<std::mutex> lock(m_streamInfoLock);
  if (static_cast<int>(m_videoStreamInfo.width) < 1) return -1;
  if (width) *width = static_cast<int>(m_videoStreamInfo.width);
  if (height) *height = static_cast<int>(m_videoStreamInfo.height);
  if (fps) *fps = m_videoStreamInfo.fps;
  return 0;
}

int CQorBasePlayer::GetAudioInfo(int* samplerate, int* channels, int* bits) {
  std::lock_guard<std::mutex> lock(m_streamInfoLock);
  if (samplerate) *samplerate = static_cast<int>(m_audioStreamInfo.samplerate);
  if (channels) *channels = static_cast<int>(m_audioStreamInfo.channels);
  if (bits) *bits = static_cast<int>(m_audioStreamInfo.bits);
  return 0;
}

int CQorBasePlayer::GetVideoCodeId() {
  std::lock_guard<std::mutex> lock(m_streamInfoLock);
  if (static_cast<int>(m_videoStreamInfo.width) < 1) return -1;
  return static_cast<int>(m_videoStreamInfo.codecId);
}

int CQorBasePlayer::GetAudioCodeId() {
  std::lock_guard<std::mutex> lock(m_streamInfoLock);
  if (static_cast<int>(m_audioStreamInfo.channels) < 1) return -1;
  return static_cast<int>(m_audioStreamInfo.codecId);
}

int CQorBasePlayer::UpdateVariableMsg(const char* msg) {
  int64_t duration;
  {
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    duration = m_videoStreamInfo.totalDuration;
  }
  VariableMsgVerdict verdict = VariableMsgVerdict::kAccepted;
  if (!parseVariableMsg(msg, duration, &verdict)) {
    PLAYER_LOG(TAMREL_LOG_ERROR, "CQorBasePlayer::UpdateVariableMsg", "parseVariableMsg failed");
    return verdict == VariableMsgVerdict::kTooLarge ? QOR_ERR_VARIABLE_MSG : -1;
  }
  return 0;
}

int CQorBasePlayer::setCutLastPts(int64_t pts) {
  m_cutLastPts = pts;
  return 0;
}

int CQorBasePlayer::GetFileDuration(int* ms) {
  if (!ms) return 0;
  std::lock_guard<std::mutex> lock(m_streamInfoLock);
  *ms = static_cast<int>(m_videoStreamInfo.totalDuration / 1000);
  return 0;
}

int CQorBasePlayer::GetCurrentPosition(int* ms) {
  if (ms) *ms = static_cast<int>(m_nCurrentVideoPts.load() / 1000);
  return 0;
}

int CQorBasePlayer::GetCurrentDownloadPosition(int* value) {
  // Microseconds, low 32 bits (the host's contract).
  if (value) *value = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(m_downloadPosition.load())));
  return 0;
}

int CQorBasePlayer::GetCurrentState(int* state) {
  if (state) *state = m_eState.load();
  return 0;
}

int CQorBasePlayer::Seek(int ms) {
  if (ms < 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_seekLock);
  int64_t us = static_cast<int64_t>(ms) * 1000;
  m_seekQueue.push_back(us);
  PLAYER_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Seek", "user seek player: %lld ", static_cast<long long>(us));
  return 0;
}

int CQorBasePlayer::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_stateLock);
  if (m_eState.load() == QOR_RECEIVE_STATE_PLAYING) m_eState = QOR_RECEIVE_STATE_PAUSED;
  PLAYER_LOG(TAMREL_LOG_INFO, "CQorBasePlayer::Pause", "current state:%d", m_eState.load());
  return 0;
}

int CQorBasePlayer::Resume() {
  std::lock_guard<std::recursive_mutex> lock(m_stateLock);
  if (m_eState.load() == QOR_RECEIVE_STATE_PAUSED) m_eState = QOR_RECEIVE_STATE_PLAYING;
  return 0;
}

int CQorBasePlayer::SetLiveMaxDelay(int ms) { return 0; }

int CQorBasePlayer::PushIOSHomeKey() { return 0; }

void CQorBasePlayer::NoteCurrentFrame(const QorFrame* frame, uint64_t order) {
  std::lock_guard<std::mutex> lock(m_positionLock);
  if (order <= m_positionOrder) return;  // a frame that left the queue later is noted already
  m_positionOrder = order;
  m_nCurrentVideoPts = frame->pts;
  m_nCurrentVariablePts = frame->variablepts;
}

int CQorBasePlayer::RenderVideoFrame(QorFrame* frame) {
  // Called by the texture update call with m_updateImageLock held; the
  // renderer's Draw result, 0 without a renderer.
  if (frame && m_videoRender) return m_videoRender->Draw(frame->data, frame->format);
  return 0;
}
