#include "core/lock_order.h"

#if QOR_LOCK_ORDER_CHECKS
#include <cstdio>
#include <cstdlib>

namespace qor_lock_order {
namespace {

struct Held {
  const void* lock;
  QorLockRank rank;
  const char* name;
  int depth;  // holds of a recursive lock
};

// The locks the calling thread holds, in the order it took them. A thread
// of the player holds a handful at most.
constexpr int kMaxHeld = 32;
struct HeldLocks {
  Held entries[kMaxHeld];
  int count = 0;
};
thread_local HeldLocks t_held;

[[noreturn]] void Violation(const char* what, const char* name, QorLockRank rank, const Held& held) {
  std::fprintf(stderr, "lock order violation: %s %s (rank %d) while holding %s (rank %d)\n", what, name,
               static_cast<int>(rank), held.name, static_cast<int>(held.rank));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void BeforeLock(const void* lock, QorLockRank rank, const char* name, bool recursive) {
  for (int i = 0; i < t_held.count; ++i) {
    const Held& held = t_held.entries[i];
    if (held.lock == lock) {
      if (recursive) return;  // taken again by its owner
      Violation("taking again", name, rank, held);
    }
  }
  for (int i = 0; i < t_held.count; ++i) {
    const Held& held = t_held.entries[i];
    if (held.rank >= rank) Violation("taking", name, rank, held);
  }
}

void Acquired(const void* lock, QorLockRank rank, const char* name) {
  for (int i = 0; i < t_held.count; ++i) {
    if (t_held.entries[i].lock == lock) {
      ++t_held.entries[i].depth;
      return;
    }
  }
  if (t_held.count == kMaxHeld) {
    std::fprintf(stderr, "lock order: more than %d locks held by one thread (taking %s)\n", kMaxHeld, name);
    std::abort();
  }
  t_held.entries[t_held.count++] = Held{lock, rank, name, 1};
}

void Released(const void* lock) {
  for (int i = t_held.count - 1; i >= 0; --i) {
    if (t_held.entries[i].lock != lock) continue;
    if (--t_held.entries[i].depth > 0) return;
    // Locks may be released in any order (a unique_lock let go early).
    for (int j = i; j + 1 < t_held.count; ++j) t_held.entries[j] = t_held.entries[j + 1];
    --t_held.count;
    return;
  }
}

}  // namespace qor_lock_order
#endif
