// libTidewire.so: the live-stream receiver plug-in of the engine.
//
// One receiver at a time reads an rtmp, rtsp, http or https stream (the
// camera's live format with up to four video sub-streams, or anything
// FFmpeg reads), decodes every video sub-stream on a thread of its own,
// uploads the frames into Y, U and V textures on the engine's render thread
// and hands decoded audio to the host when it pulls.
//
// Who calls what, on which thread:
//   engine, loading thread   UnityPluginLoad, UnityPluginUnload
//   engine, render thread    the function GetRenderEventFunc returns, with
//                            kUpdateTextureEvent once per frame and the
//                            OpenGL context current; every OpenGL call of the
//                            plug-in happens inside it
//   host, audio thread       CopyAudioData
//   host, script thread      everything else
//
// The plug-in's lock is held by the render event for the whole of its work
// and by a release only while it takes the receiver out of its slot; no
// other export takes it, and none of the script-thread exports blocks.
// Release returns at once; a thread of the plug-in takes the receiver out
// under the lock (from then on a render event finds no receiver and returns
// at once, and Init succeeds again), lets the lock go, waits until no export
// call still uses the old receiver (none blocks) and tears it down outside
// the lock: the render thread never waits for the teardown's joins.
// CopyAudioData takes no lock and never waits for a render event: it keeps
// the receiver alive for its own call. After UnityPluginUnload and the last
// release, the library may be unloaded while FFmpeg and librtmp stay in the
// process: what the plug-in changed in them (FFmpeg's log callback,
// librtmp's log output and level) is put back when the library goes.
//
// Callbacks run on the receiver's read thread, except the texture callback,
// which runs on the sub-stream's decode thread. No lock of the plug-in is
// held during a callback: it may call any export (Release included). It
// should return promptly: reading (or that sub-stream's decoding) waits for
// it, and so does the teardown of a released receiver. No callback comes
// once a released receiver's teardown has ended. Data pointers given to a
// callback point into the receiver's buffers and are valid only during the
// call.
//
// Without a receiver every stream export is harmless: setters do nothing,
// getters return 0 or false, outputs are written as each export tells.
// Null output pointers are skipped.
//
// Types across the boundary: every bool (the flag of Init, PauseCallback's
// argument, IsDecoding's result) is one byte, C's _Bool: a returned bool
// sets only the low byte of the return register, so read one byte (in C#,
// MarshalAs(UnmanagedType.U1)). Texts handed in (the URL) are UTF-8; file
// paths in a URL are opened by FFmpeg, through UTF-16 on Windows. No text is
// handed out. The engine's interface types are in Tidewire/unity_plugin.h,
// beside this header.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "Tidewire/unity_plugin.h"

#if defined(TIDEWIRE_BUILD)
#define TIDEWIRE_API __attribute__((visibility("default")))
#else
#define TIDEWIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The state GetState reports.
enum TidewireState {
  TIDEWIRE_STATE_ENDED = 0,       // the stream ended for good (a file's end, the camera server's end of stream)
  TIDEWIRE_STATE_CONNECTING = 1,  // connecting, or connecting again (see GetState)
  TIDEWIRE_STATE_RECEIVING = 2    // data flowing
};

// The error GetState reports (and clears): the last failure of the
// receiver's reading, 0 when none came since the last GetState. While the
// state is 1 the receiver goes on connecting by itself. Values not listed
// are the RTMP client's own read failures (camera road; -1 for most).
enum TidewireError {
  TIDEWIRE_ERROR_NONE = 0,
  // FFmpeg road: the stream opened but its streams cannot be read (no stream
  // information, no bitstream filter for its video); camera road: a read
  // the RTMP client failed.
  TIDEWIRE_ERROR_OPEN_FAILED = -1,
  // Camera road: the RTMP client could not be made.
  TIDEWIRE_ERROR_NO_CLIENT = -2,
  // FFmpeg road: a live input ended (the server stopped the stream); connecting again.
  TIDEWIRE_ERROR_INPUT_ENDED = -9,
  // FFmpeg road: a read failed or timed out; connecting again.
  TIDEWIRE_ERROR_READ_FAILED = -11,
  // The stream could not be opened, or the camera's connection dropped.
  TIDEWIRE_ERROR_CONNECTION_LOST = -14,
  // FFmpeg road: the picture's display size or the video bit rate changed.
  TIDEWIRE_ERROR_DISPLAY_CHANGED = -18,
  // FFmpeg road: a second video stream of another codec.
  TIDEWIRE_ERROR_CODEC_CHANGED = -19,
  // Camera road: a read without a connection.
  TIDEWIRE_ERROR_NOT_OPEN = -25,
  // The stream ended (state 0), or on the FFmpeg road its audio time ran backwards.
  TIDEWIRE_ERROR_STREAM_END = -28,
  // Camera road, connecting: the URL was refused, the connection or the
  // stream could not be set up, the connection attempt was stopped by a
  // release; reading: nothing came for 5 s (the connection is closed).
  TIDEWIRE_ERROR_RTMP_SETUP_URL = -31,
  TIDEWIRE_ERROR_RTMP_CONNECT = -32,
  TIDEWIRE_ERROR_RTMP_CONNECT_STREAM = -33,
  TIDEWIRE_ERROR_RTMP_INTERRUPTED = -34,
  TIDEWIRE_ERROR_RTMP_READ_TIMED_OUT = -35
};

// When the video sub-streams are known, and again whenever the decoded
// pictures change size: the camera's extra information (null and 0 when the
// stream has none), the sub-stream count and the picture size of one
// sub-stream.
typedef void (*StreamInfoCallback)(const uint8_t* data, int size, int decoderCount, int width, int height);
// Once per sub-stream before its decoder opens, and again when its pictures
// change size (new textures of the new size; the host's own textures with the
// size it should hand new ones of): the sub-stream's index and picture size,
// 0, and its Y, U and V texture handles (the OpenGL names in the low 32 bits).
// On the sub-stream's decode thread.
typedef void (*TextureCallback)(int index, int width, int height, int reserved, uint64_t textureY,
                                uint64_t textureU, uint64_t textureV);
// Once per receiver: the stream's audio sample rate and channel count; the
// sound CopyAudioData hands over is at this rate.
typedef void (*AudioConfigCallback)(int sampleRate, int channels);
// Once per receiver: the camera's watermark bytes.
typedef void (*WatermarkCallback)(const uint8_t* data, int size);
// Whenever the camera's stitch distance changes by more than 0.001.
typedef void (*StitchDistanceCallback)(float distance);
// Whenever the camera sends its end-of-sequence mark: paused or resumed.
typedef void (*PauseCallback)(bool paused);
// For every command the camera sends.
typedef void (*OnCommandCallback)(const uint8_t* data, int size);
// For every key frame that carries the 76-byte user record; size is 76.
typedef void (*DiyDataCallback)(const uint8_t* record, int size);

// Engine: stores the registry, registers the graphics-device handler and runs
// it once for a device that already exists. A null registry is refused
// (logged, nothing stored).
TIDEWIRE_API void UnityPluginLoad(IUnityInterfaces* interfaces);
// Engine: unregisters the device handler. The receiver is not touched.
TIDEWIRE_API void UnityPluginUnload(void);
// The render-event function; the host hands it to the engine's plug-in event
// call with kUpdateTextureEvent every frame.
TIDEWIRE_API UnityRenderingEvent GetRenderEventFunc(void);

// Makes the receiver for `url` (UTF-8) and starts reading: 0. -1 when a
// receiver already exists (also one whose Release has not yet been taken up)
// or the url is null. The int, bool and final pointer are reserved.
// Callbacks may be null.
TIDEWIRE_API int Init(const char* url, int reserved, bool reservedFlag, StreamInfoCallback streamInfo,
                      TextureCallback texture, AudioConfigCallback audioConfig, WatermarkCallback watermark,
                      StitchDistanceCallback stitchDistance, PauseCallback pause, void* reservedPointer);
// Stored in the receiver; nothing without one.
TIDEWIRE_API void SetOnCommandCallback(OnCommandCallback callback);
TIDEWIRE_API void SetDiyDataCallback(DiyDataCallback callback);
// Hands the decoder of sub-stream `index` textures of the host's (they become
// the plug-in's: it deletes them when the receiver goes). Ignored for an index
// outside the receiver's sub-streams or one without a decoder yet.
TIDEWIRE_API void SetTextureIdFromUnity(int index, uint64_t textureY, uint64_t textureU, uint64_t textureV);
// Host audio thread: fills `count` floats for `channels` output channels,
// interleaved, at the sample rate the audio-config callback reported, or
// leaves the buffer untouched when the receiver has not enough audio yet (no
// audio stream, no video frame shown yet, fewer samples queued than asked).
// A host with the stream's channel count gets them as they are (FFmpeg's
// order: FL FR FC LFE BL BR for 5.1); a host with fewer gets libswresample's
// downmix (a stereo stream on a mono host: the mean of left and right; 5.1 on
// stereo: centre and surrounds folded in at -3 dB, normalised); a host with
// more gets the stream's channels first (a mono stream feeds both of the
// first two) and silence in the rest. A null buffer with a count of at least
// 1 throws every queued value away. Never waits for a render event.
TIDEWIRE_API void CopyAudioData(float* buffer, int count, int channels);
// Writes 0 to both, then the receiver's state (TidewireState) and its last
// error (TidewireError), which is cleared by this read. State 1: connecting, connecting again after the
// connection failed, timed out or (on a live stream) ended, or, on the
// FFmpeg road, nothing has arrived for 2 s while the connection stands (the
// camera road's reads time out after 5 s); 2: data flowing; 0: the
// stream ended for good (a file's end, or the camera server's end of
// stream). Both roads connect again by themselves while the state is 1.
TIDEWIRE_API void GetState(int* state, int* error);
// Writes 0 to queueSize; with a video decoder, sub-stream 0's queued packets
// and the frames shown; with an audio decoder, its queued samples. Outputs not
// written keep the caller's values.
TIDEWIRE_API void GetDebugInfo(int* queueSize, int* framesShown, int* audioSamples);
// Input rate of the last closed window of just over a second, bytes/s; 0
// without a receiver.
TIDEWIRE_API int GetCurrentStreamBitrate(void);
// 7 (H.264) until the decoders exist, then 7 or 12 (HEVC); 0 without a
// receiver.
TIDEWIRE_API int GetCurrentVideoCodeId(void);
// True when every sub-stream uploaded a frame since the last call (each
// decoder's flag is read and cleared); true with no decoders yet; false
// without a receiver. One byte (see above).
TIDEWIRE_API bool IsDecoding(void);
// Returns at once; a thread of the plug-in takes the receiver out under the
// plug-in's lock (from then on Init succeeds again) and destroys it outside
// the lock, once no export call uses it any more (see above).
TIDEWIRE_API void Release(void);

#ifdef __cplusplus
}
#endif
