// Worker threads of the player core. Every worker runs through a
// QorThreadRecord holding its name ("ReceiveProcessThread",
// "video_decode_thread", "audio_decode_thread", "render_thread", "convert thread",
// "release_thread", "read thread"), its procedure and argument. The name is
// kept in the record only; the operating system's thread stays unnamed.
// On Windows the thread comes from the C runtime's _beginthreadex.
#pragma once
#include "platform/native_thread.h"

using QorThreadProc = int (*)(void* argument);

struct QorThreadRecord {
  qor_platform::NativeThread handle;
  const char* name = nullptr;  // a string literal
  QorThreadProc procedure = nullptr;
  void* argument = nullptr;
};

// Starts procedure(argument) on a new thread (default stack). The record
// belongs to the caller until JoinThread. Null when the thread cannot start.
QorThreadRecord* StartThread(const char* name, QorThreadProc procedure, void* argument);

// Waits for the thread without a time limit, then frees the record. Null is
// ignored. Never call it from the thread itself.
void JoinThread(QorThreadRecord* record);

// Starts procedure(argument) on a detached thread that owns its record and
// frees it when the procedure returns (release threads, which nobody joins).
// Returns false when the thread cannot start (the record is freed).
bool StartDetachedThread(const char* name, QorThreadProc procedure, void* argument);

// The argument of the worker (started by StartThread) that is running on the
// calling thread; null on any other thread, detached ones included. A player
// passes itself as the argument of its workers, so this tells whether a call
// comes from one of its own threads (a host callback).
void* CurrentWorkerArgument();

// Makes CurrentWorkerArgument() answer `argument` on the calling thread while
// the object lives, and the previous answer afterwards: for a thread that is
// not a worker but runs a player's callback (the SEI task, a host thread
// inside a state report), so that a stop from that callback is known as one
// from the player's own thread.
class ScopedWorkerArgument {
 public:
  explicit ScopedWorkerArgument(void* argument);
  ~ScopedWorkerArgument();
  ScopedWorkerArgument(const ScopedWorkerArgument&) = delete;
  ScopedWorkerArgument& operator=(const ScopedWorkerArgument&) = delete;

 private:
  void* m_previous;
};
