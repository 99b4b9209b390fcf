// Direct3D 9 objects of a renderer are given back on the thread that draws
// with them (the host's graphics thread): a Direct3D 9 device made without
// D3DCREATE_MULTITHREADED takes no call from two threads at once, and a
// renderer may be closed on the player's receive thread while the host
// draws. Objects left so wait in a process-wide list (its own lock, a leaf)
// until that thread calls into a Direct3D 9 renderer or makes a texture or
// update call of the receive-stream exports.
#pragma once
#include <thread>
#include <vector>

#include "platform/d3d9.h"

class D3d9ObjectsOfThread {
 public:
  // Null is passed over.
  void Add(IUnknown* object) {
    if (object) m_objects.push_back(object);
  }
  // Releases them now on `thread` (or when no thread ever drew with them),
  // else leaves them for that thread.
  void ReleaseOrLeaveFor(std::thread::id thread);

 private:
  std::vector<IUnknown*> m_objects;
};

// Releases what was left for the calling thread.
void ReleaseD3d9ObjectsOfThisThread();
// Objects waiting for their thread (tests).
size_t D3d9ObjectsWaiting();
