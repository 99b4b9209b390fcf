// IQorPlayer: what the host APIs (the MediaPlayer_* handle exports and the
// single-instance receive-stream exports) call on a player.
#pragma once
#include <cstdint>

#include "QorReceiver/media_player.h"

class IQorPlayer {
 public:
  virtual ~IQorPlayer() = default;
  // Starts the receive thread for `url`: 0; -10 null or too long URL or
  // variable-speed message; -1 the player is not ready (or no thread).
  // cb0 and cb1 are accepted and not used.
  virtual int Start(const char* url, const char* variableMsg, int timeoutMs, void* cb0, void* cb1,
                    QorStateCallback stateCallback, void* stateUser) = 0;
  virtual int SetVideoDecodeCallback(QorVideoCallback callback, void* userData) = 0;
  virtual int SetAudioDecodeCallback(QorAudioCallback callback, void* user) = 0;
  virtual int SetSeiCallback(QorSeiCallback callback) = 0;
  virtual int SetSdkObject(int sdkObject) = 0;
  virtual int SetLastPtsCallback(QorLastPtsCallback callback) = 0;
  virtual int GetVideoInfo(int* width, int* height, double* fps) = 0;
  virtual int GetAudioInfo(int* samplerate, int* channels, int* bits) = 0;
  virtual int GetVideoCodeId() = 0;
  virtual int GetAudioCodeId() = 0;
  virtual int SetVideoTextureForDisplay(void* texture, int rendererType) = 0;
  virtual int UpdateVideoImage() = 0;
  virtual int UpdateVariableMsg(const char* msg) = 0;
  virtual int setCutLastPts(int64_t pts) = 0;
  virtual int Stop() = 0;
  virtual int GetFileDuration(int* ms) = 0;
  virtual int GetCurrentPosition(int* ms) = 0;
  virtual int GetCurrentDownloadPosition(int* value) = 0;
  virtual int GetCurrentState(int* state) = 0;
  virtual int Seek(int ms) = 0;
  virtual int Pause() = 0;
  virtual int Resume() = 0;
  virtual int SetLiveMaxDelay(int ms) = 0;
  virtual int PushIOSHomeKey() = 0;
};
