// QorHostCallbacks: the host's callbacks of one player and the values it
// gets back with them (once the player's m_stateCallback, m_stateUser,
// m_videoDecodeCallback, m_userData, m_jSdkObject, m_audioDecodeCallback,
// m_seiCallback, m_lastPtsCallback).
//
// Written by host threads through the setters (and Start for the state
// callback), before or right after Start; read by the player's threads
// whenever they call the host, without a lock: each pointer is an atomic
// and read once per call. sdkObject is set before Start and read only.
// Every callback but the state callback receives userData.
#pragma once
#include <atomic>

#include "QorReceiver/media_player.h"

struct QorHostCallbacks {
  std::atomic<QorStateCallback> stateCallback{nullptr};
  std::atomic<void*> stateUser{nullptr};
  std::atomic<QorVideoCallback> videoCallback{nullptr};
  std::atomic<void*> userData{nullptr};
  int sdkObject = 0;  // the host's object id, echoed in every callback
  std::atomic<QorAudioCallback> audioCallback{nullptr};
  std::atomic<QorSeiCallback> seiCallback{nullptr};
  std::atomic<QorLastPtsCallback> lastPtsCallback{nullptr};
};
