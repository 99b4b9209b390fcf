// Temporary: the plug-in's list of textures awaiting deletion as the
// decoders use it, until the plug-in's own process-wide objects are merged in.
// Both calls are made with the plug-in lock held.
#pragma once
#include <vector>

namespace tidewire {

inline std::vector<unsigned int>& TexturesAwaitingDeletion() {
  static std::vector<unsigned int> list;
  return list;
}

}  // namespace tidewire
