// The plug-in's process-wide objects, made when the library loads: the list
// of textures awaiting deletion, the plug-in's lock, the receiver slot, the
// release threads, and the engine's interfaces and renderer code.
//
// The plug-in's lock is held by the render event for the whole of its work
// and by a release thread only while it takes the receiver out of the slot;
// nothing else takes it. The receiver is destroyed after the lock is let go,
// so a render event during a release finds the slot empty and returns at
// once. CopyAudioData and the script-thread exports keep their receiver
// alive through the slot's shared pointer instead of the lock, and the
// release thread waits for them (they never block). The receiver slot and
// the texture list each have their own small lock, held only to look up, swap
// or append, never while anything else is done; both are taken after the
// plug-in's lock and never the other way round.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "opengl/textures_awaiting_deletion.h"
#include "Tidewire/unity_plugin.h"

class DecodeUtil;

namespace tidewire {

std::mutex& PluginLock();

// The shared owner of a new receiver for the slot. When the last user lets
// it go, the receiver is not destroyed on that user's thread (the host's
// audio or script thread) but handed to DestroyWhenUnused.
std::shared_ptr<DecodeUtil> ShareReceiver(std::unique_ptr<DecodeUtil> receiver);
// Release thread (or the library's unload): lets go of `receiver`, waits on
// a condition variable until no export uses it any more (they never block)
// and destroys it on this thread.
void DestroyWhenUnused(std::shared_ptr<DecodeUtil> receiver);

// The receiver in the slot (shared, so that an export can finish with it
// while a release takes it out), or null.
std::shared_ptr<DecodeUtil> CurrentReceiver();
// Puts `receiver` into an empty slot; false when the slot holds one.
bool PutReceiver(std::shared_ptr<DecodeUtil> receiver);
// Empties the slot and returns what it held.
std::shared_ptr<DecodeUtil> TakeReceiver();

// Runs `work` on a release thread of its own and returns at once; release
// threads that have finished are joined first (a join of a thread that has
// done its work). False when no thread could be started. The library's
// unload joins every release thread still running before its code goes.
bool StartReleaseThread(void (*work)());

// Stored by UnityPluginLoad; null before it.
IUnityInterfaces* EngineInterfaces();
IUnityGraphics* EngineGraphics();
void SetEngineInterfaces(IUnityInterfaces* interfaces, IUnityGraphics* graphics);
// The renderer code read at the last initialize event (4, none, at load and
// after a shutdown event).
int RendererCode();
void SetRendererCode(int code);

}  // namespace tidewire
