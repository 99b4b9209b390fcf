// QorReceiver: the receive-stream API (QORReceiveStream_*), one process-wide
// player without a handle, drawn into a texture of the host's graphics API.
//
// Typical use, on the host's graphics thread:
//   QORReceiveStream_Start("file:///videos/pano.mp4", 10000, NULL, NULL, onState, host);
//   QORReceiveStream_SetVideoTextureForDisplay(texture, 17);   // GL texture name, OpenGL core
//   each host frame: QORReceiveStream_UpdateVideoImage();
//   QORReceiveStream_Stop();
//
// Textures and renderer codes (the engine's UnityGfxRenderer numbers)
// - 8, 11, 17 (OpenGL ES 2, OpenGL ES 3, OpenGL core): `texture` carries the
//   GL texture name in its low 32 bits. Each frame leaves the texture's
//   level 0 holding the picture (GL_RGBA, the picture's size, linear
//   filtering), in the context current on the calling thread: level 0 is
//   specified anew when it does not hold that size and format (the first
//   picture, a new size, a texture the host changed), and otherwise written
//   in place, band by band of converted rows (glTexSubImage2D). The pixel
//   unpack state and the 2D texture binding are left as they were.
// - 2 (Direct3D 11): an ID3D11Texture2D of 32-bit B8G8R8A8 pixels, at least
//   as large as the picture; the picture fills its top-left corner and the
//   rest is black. A DYNAMIC texture (or a STAGING one) with CPU write access
//   is mapped and written directly; any other is updated with
//   UpdateSubresource, one box per band of converted rows.
// - 1 (Direct3D 9): an IDirect3DTexture9 of 32-bit A8R8G8B8 pixels, at least
//   as large as the picture, lockable; the picture fills its top-left corner
//   and the rest of level 0 is black.
// - 18 (Direct3D 12): accepted; nothing is drawn.
// - any other code (4 none, 16 Metal, ...): -1, no renderer.
//
// Threads and blocking
// - Every export may be called from any host thread; the calls that draw
//   (SetVideoTextureForDisplay, UpdateVideoImage) belong on the thread that
//   owns the graphics context or device.
// - QORReceiveStream_Start stops and releases the player that runs (waiting
//   until its threads have ended), then starts a new one; its input is opened
//   on the player's own thread and failures arrive through the state
//   callback. Concurrent starts leave exactly one player running.
// - QORReceiveStream_SetVideoTextureForDisplay never waits: it records the
//   texture and returns. When the video size is already known it binds the
//   renderer to the texture at once and returns that answer; otherwise the
//   first update call after the size is known binds it.
// - QORReceiveStream_UpdateVideoImage never waits for a frame. The player
//   paces the video itself; each call draws the frame that has become due
//   since the last call drawn, if any, and otherwise returns at once having
//   drawn nothing. Call it once per host frame, at any rate: the video plays
//   at its own speed. It returns the renderer's negative Init answer on the
//   call that bound a texture that does not fit the renderer code, else 0.
// - QORReceiveStream_Stop waits until the player's threads have ended (from
//   one of the player's own callbacks it does not wait); a detached thread
//   frees the player once no export call uses it any more.
// - The state callback runs on the player's threads, except the first-frame
//   report (code 100), which runs on the thread that makes the update call,
//   after the player's locks are released: it may call any export, Stop
//   included.
//
// Results: 0 success; -1 no player (before a start, after a stop), invalid
// parameters, or a value not known yet (GetVideoInfo before the video stream
// is read); -10 a null or too long URL; -12 UpdateVideoImage on a player that
// is neither playing nor paused. State codes, states and the callback types
// are those of media_player.h.
#pragma once
#include "QorReceiver/media_player.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the process-wide player for `url` (UTF-8, as MediaPlayer_Create
// takes it), replacing the one that runs. cb0 and cb1 are kept and never
// called (pass NULL). Returns the player's start code: 0, -10 (URL), -1.
QORRECEIVER_API int QORReceiveStream_Start(const char* url, int timeoutMs, void* cb0, void* cb1,
                                           QorStateCallback stateCallback, void* stateUser);
// Stops and releases the player; 0 (also when there is none).
QORRECEIVER_API int QORReceiveStream_Stop(void);
// The video callback of media_player.h, on the player's render thread; it
// gets the frames the render thread takes (the update call takes the
// others). 0; -1 without a player (before a start, after a stop): the
// callback is not kept, so set it after QORReceiveStream_Start.
QORRECEIVER_API int QORReceiveStream_SetVideoDecodeCallback(QorVideoCallback callback, void* userData);
// -1 until the video stream is known (outputs untouched), or for a null output.
QORRECEIVER_API int QORReceiveStream_GetVideoInfo(int* width, int* height, double* fps);
// Makes the renderer for `rendererType` and records `texture` (see above).
// 0; -1 for a null texture or an unknown renderer code; the renderer's
// negative answer for a texture it refuses, when the size is known already.
QORRECEIVER_API int QORReceiveStream_SetVideoTextureForDisplay(void* texture, int rendererType);
// Draws the frame that is due into the texture, if one became due since the
// last call: 0 (also when nothing was due); the renderer's negative answer on
// the call that bound a texture it refuses; -12 when the player is neither
// playing nor paused; -1 without a player.
QORRECEIVER_API int QORReceiveStream_UpdateVideoImage(void);
QORRECEIVER_API int QORReceiveStream_SetLiveMaxDelay(int ms);
// Milliseconds.
QORRECEIVER_API int QORReceiveStream_GetFileDuration(int* ms);
QORRECEIVER_API int QORReceiveStream_GetCurrentPosition(int* ms);
// Microseconds, low 32 bits.
QORRECEIVER_API int QORReceiveStream_GetCurrentDownloadPosition(int* value);
QORRECEIVER_API int QORReceiveStream_GetCurrentState(int* state);
QORRECEIVER_API int QORReceiveStream_Seek(int ms);
QORRECEIVER_API int QORReceiveStream_Pause(void);
QORRECEIVER_API int QORReceiveStream_Resume(void);
// Does nothing on this platform; 0 with a player.
QORRECEIVER_API int QORReceiveStream_PushIOSHomeKey(void);

#ifdef __cplusplus
}  // extern "C"
#endif
