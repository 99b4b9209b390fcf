// The list of textures awaiting deletion: texture names of destroyed video
// decoders, deleted later on the engine's render thread (a decoder is
// destroyed on a release thread, where no OpenGL call may be made).
//
// The list is one of the plug-in's process-wide objects, made when the
// library loads and destroyed after every receiver (plugin/plugin_state.cpp
// keeps it with the others, in their order). It has a small lock of its
// own, held only to append or swap.
#pragma once
#include <cstdint>
#include <vector>

namespace tidewire {

// Any thread (a decoder's destructor on the release thread): appends.
void ListTexturesForDeletion(const std::vector<uint32_t>& names);
// Render thread, inside a render event: deletes every listed texture with
// one glDeleteTextures call and empties the list (the list stays when the
// OpenGL entry points are not loaded).
void DrainTexturesAwaitingDeletion();
// What the list holds now (diagnostics and tests).
std::vector<uint32_t> TexturesAwaitingDeletion();
// Tests: empties the list without deleting (names of another, gone context).
void ForgetTexturesAwaitingDeletion();

}  // namespace tidewire
