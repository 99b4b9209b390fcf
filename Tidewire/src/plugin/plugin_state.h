// The plug-in's process-wide objects, made when the library loads: the list
// of textures awaiting deletion, the plug-in's lock, the receiver slot, and
// the engine's interfaces and renderer code.
//
// The plug-in's lock is held by the render event and by the release thread
// for the whole destruction of a receiver; nothing else takes it
// (CopyAudioData keeps its receiver alive through the slot's shared pointer
// instead). The receiver slot has its own small lock, held only to look the
// receiver up or to swap it, never while the receiver works.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unity_plugin.h"

class DecodeUtil;

namespace tidewire {

std::mutex& PluginLock();

// Texture names of destroyed video decoders; touched only with the plug-in's
// lock held. Appended by a decoder's destructor, drained on the render thread.
std::vector<uint32_t>& TexturesAwaitingDeletion();
// Render thread, plug-in's lock held: deletes every listed texture with one
// glDeleteTextures call and empties the list (the list stays when the
// OpenGL entry points are not loaded).
void DrainTexturesAwaitingDeletion();

// The receiver in the slot (shared, so that an export can finish with it
// while a release takes it out), or null.
std::shared_ptr<DecodeUtil> CurrentReceiver();
// Puts `receiver` into an empty slot; false when the slot holds one.
bool PutReceiver(std::shared_ptr<DecodeUtil> receiver);
// Empties the slot and returns what it held.
std::shared_ptr<DecodeUtil> TakeReceiver();
// Release threads under way, so that unloading waits for them.
void ReleaseThreadStarted();
void ReleaseThreadEnded();

// Stored by UnityPluginLoad; null before it.
IUnityInterfaces* EngineInterfaces();
IUnityGraphics* EngineGraphics();
void SetEngineInterfaces(IUnityInterfaces* interfaces, IUnityGraphics* graphics);
// The renderer code read at the last initialize event (4, none, at load and
// after a shutdown event).
int RendererCode();
void SetRendererCode(int code);

}  // namespace tidewire
