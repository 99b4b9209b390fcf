// QorReceiver: the media player core's handle API (MediaPlayer_*).
//
// A host runs any number of players at once, each behind an opaque handle
// made by MediaPlayer_Create and freed by MediaPlayer_Stop.
//
// Handles
// - A handle names one player from a successful MediaPlayer_Create until
//   MediaPlayer_Stop. Every export checks it against the library's live
//   players: a null handle, one never made and one already stopped are
//   refused with -10 (MediaPlayer_Stop: 0 and nothing done) and never
//   followed, so a second stop (an explicit one, then a finalizer's) is
//   harmless. A handle is never given out again, also after its player has
//   been freed.
// - Any export may run on any thread while another thread stops the same
//   handle: a call that got in first works on the live player, which is
//   freed only after that call has returned; a call that comes after the
//   stop began is refused.
//
// Threads and blocking
// - Every export may be called from any host thread.
// - MediaPlayer_Create returns once the player's receive thread has started;
//   opening the input happens on that thread. Failures found there arrive
//   through the state callback.
// - MediaPlayer_Stop blocks until the player's receive thread has joined its
//   worker threads and closed its reader, decoders and outputs, also when the
//   player has already ended by itself; a detached release thread then
//   deletes the player. A reader waiting for a server is interrupted, so the
//   stop takes a few hundred milliseconds, not the reader's time-out. Called
//   from inside one of the player's callbacks (any of them, on whichever
//   thread it runs), it does not wait: the player winds down when the
//   callback returns and the release thread frees it.
// - Callbacks run on the player's threads: video on the render thread, audio
//   on the audio decode thread (while the player's state lock is held), the
//   state callback on whichever player thread meets the event, last-pts on
//   the receive, video decode or render thread, SEI on the SEI task's thread.
//   Data pointers handed to a callback are valid only during the call. No
//   callback comes after MediaPlayer_Stop has returned (unless it was called
//   from inside one of the player's callbacks, where it does not wait).
//
// Types across the boundary: texts handed in (the URL, a "file://" path
// too, and the variable-speed message) are UTF-8; FFmpeg opens file paths
// through their UTF-16 form on Windows, so any name opens. No text is handed
// out. The flags of MediaPlayer_Create are single bytes (0 or 1).
//
// Times handed to callbacks are the low 32 bits of microsecond values; the
// position and duration getters report milliseconds, the download position
// microseconds cut to 32 bits.
//
// Results: 0 success; -10 invalid parameters (a handle that is not live,
// a null or too long URL or variable-speed message, bad stub arguments);
// -1 a player that is not ready or a value that is not known yet.
//
// Codes reported through the state callback as (state, code): 100 first
// frame drawn into the host texture, 101 play finished; -1 no video stream
// or a generic reader/decoder failure, -6 no audio decoder, -7 no video
// decoder, -8 no audio output, -10 invalid H.264 parameter sets, -16 live
// network too poor, -20 no AAC encoder, -21 variable-speed message not
// understood; other negative values are the reader's, the demux loop's or
// FFmpeg's own codes (-2 input not opened, -9 end of input, -11 read
// failure, -18 display size changed, -19 video codec changed).
//
// Live inputs across an outage: a live player whose read times out reports
// (1, -11) once and reconnects, pausing 0.5 s and then longer, up to 5 s,
// between attempts, and reports each failed attempt as (1, -16); it stays
// in state 1 and plays again by itself once the server answers with the same
// stream. It stops itself (and reports the code) only for a stream that came
// back changed (-9 or -18 picture size, -18 bit rate, -19 codec).
// MediaPlayer_Stop ends a reconnecting player at once.
//
// Settings: https inputs verify the server's certificate against the system
// store (/etc/ssl/certs/ca-certificates.crt); the environment variable
// QOR_TLS_VERIFY=0 turns the check off for servers with private certificates.
//
// Player states (MediaPlayer_GetCurrentState): 0 ready, 1 playing,
// 2 stopped (tearing down), 4 paused.
#pragma once
#include <stdint.h>

#if defined(QORRECEIVER_BUILD)
#define QORRECEIVER_API __attribute__((visibility("default")))
#else
#define QORRECEIVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QOR_RECEIVE_STATE_READY = 0,
  QOR_RECEIVE_STATE_PLAYING = 1,
  QOR_RECEIVE_STATE_STOPPED = 2,
  QOR_RECEIVE_STATE_PAUSED = 4
};

enum {
  QOR_CODE_FIRST_FRAME = 100,
  QOR_CODE_PLAY_FINISHED = 101,
  QOR_ERR_GENERIC = -1,
  QOR_ERR_OPEN_INPUT = -2,
  QOR_ERR_AUDIO_DECODER = -6,
  QOR_ERR_VIDEO_DECODER = -7,
  QOR_ERR_AUDIO_RENDER = -8,
  QOR_ERR_INVALID_PARAMS = -10,
  QOR_ERR_NETWORK = -16,
  QOR_ERR_AUDIO_ENCODER = -20,
  QOR_ERR_VARIABLE_MSG = -21
};

typedef void (*QorStateCallback)(void* stateUser, int sdkObject, int state, int code);
typedef void (*QorVideoCallback)(void* userData, int sdkObject, uint8_t* data, int format, int width, int height,
                                 int pts, int variablePts);
typedef void (*QorAudioCallback)(void* userData, int sdkObject, uint8_t* data, int size, int pts, int variablePts);
typedef void (*QorLastPtsCallback)(void* userData, int sdkObject, int pts, int variablePts);
typedef void (*QorSeiCallback)(void* userData, int sdkObject, const uint8_t* data, int size);

// Makes, configures and starts a player for `url` ("file://<path>", http(s),
// rtmp, rtsp, or "<ipv4>:<port>" for the camera's raw TCP stream).
// timeoutMs: the reader's time-out (whole seconds are used). variableMsg:
// the variable-speed JSON message or null. userData goes to the video, audio,
// last-pts and SEI callbacks; stateUser to the state callback. noAudioOutput:
// no sound device output; isResample: the audio callback gets AAC re-encoded
// audio; isExport: frames are handed on without pacing. On success writes the
// handle into *ppOutPlayer and returns 0; on failure returns the code and
// leaves *ppOutPlayer untouched.
QORRECEIVER_API int MediaPlayer_Create(void** ppOutPlayer, const char* url, int timeoutMs,
                                       QorStateCallback stateCallback, void* stateUser,
                                       QorVideoCallback videoCallback, QorAudioCallback audioCallback,
                                       QorLastPtsCallback lastPtsCallback, QorSeiCallback seiCallback,
                                       const char* variableMsg, void* userData, uint8_t noAudioOutput,
                                       int sdkObject, uint8_t isResample, uint8_t isExport);

// -1 (outputs 0, 0, 0.0) until the receive thread knows the video stream.
QORRECEIVER_API int MediaPlayer_GetVideoInfo(void* player, int* width, int* height, double* fps);
// Zeros until the audio stream is known; 0.
QORRECEIVER_API int MediaPlayer_GetAudioInfo(void* player, int* samplerate, int* channels, int* bits);
// The codec code (0 H.264, 1 HEVC, 100 AAC, 101 MP3, 102 AC3), -1 while unknown.
QORRECEIVER_API int MediaPlayer_GetVideoCodeId(void* player);
QORRECEIVER_API int MediaPlayer_GetAudioCodeId(void* player);
// No Android surface on this platform: -1.
QORRECEIVER_API int MediaPlayer_SetAndroidSurfaceForVideoDecoder(void* player, void* surface);
// Replaces the variable-speed ranges: 0 taken (an empty message removes
// them); -1 not a message of ranges; -21 more than 4096 ranges or more than
// 1 MiB of text, refused at once. A refused message leaves the ranges in
// force as they were.
QORRECEIVER_API int MediaPlayer_UpdateVariableMsg(void* player, const char* msg);
QORRECEIVER_API int MediaPlayer_setCutLastPts(void* player, int64_t pts);
// Stops and frees the player (see above). A null handle, and one that is
// not live (stopped already, or never made), return 0 and do nothing.
QORRECEIVER_API int MediaPlayer_Stop(void* player);
QORRECEIVER_API int MediaPlayer_SetLiveMaxDelay(void* player, int ms);
// The getters below return -1 for a null output pointer.
QORRECEIVER_API int MediaPlayer_GetFileDuration(void* player, int* ms);
QORRECEIVER_API int MediaPlayer_GetCurrentPosition(void* player, int* ms);
QORRECEIVER_API int MediaPlayer_GetCurrentDownloadPosition(void* player, int* value);
QORRECEIVER_API int MediaPlayer_GetCurrentState(void* player, int* state);
// Queues a seek (file and progressive players serve it); negative ms ignored.
QORRECEIVER_API int MediaPlayer_Seek(void* player, int ms);
QORRECEIVER_API int MediaPlayer_Pause(void* player);
QORRECEIVER_API int MediaPlayer_Resume(void* player);
// Does nothing on this platform; 0.
QORRECEIVER_API int MediaPlayer_PushIOSHomeKey(void* player);

#ifdef __cplusplus
}  // extern "C"

// The two hardware-decoder-info stubs carry the toolchain's decorated names
// (declared as C++ functions on purpose). Nothing is read or written:
// -1 for acceptable arguments (non-null pointers, size >= 100), else -10.
QORRECEIVER_API int MediaPlayer_GetHardwareDecoderInfo(char* buffer, int size);
QORRECEIVER_API int MediaPlayer_SetHardwareDecoderInfo(void* object, char* buffer, int size);
#endif
