// The order in which a player's locks are taken, and the mutex types that
// keep to it.
//
// Each lock of a player has a rank. A thread may take a lock only while
// every lock it already holds has a lower rank; a recursive lock it already
// holds may be taken again. Ranks follow the lock graph written at the top
// of player/base_player.h: a lock is taken inside another only when its rank
// is higher. Locks of equal rank are never nested, also not those of two
// players (the state locks of two players, for instance).
//
// Builds without NDEBUG (the test and ThreadSanitizer builds) check every
// lock against the locks the calling thread holds and abort on a violation,
// naming both locks; the check needs no second thread to meet the other
// order. Release builds only lock.
#pragma once
#include <mutex>

#include "platform/critical_section.h"

#ifndef QOR_LOCK_ORDER_CHECKS
#ifdef NDEBUG
#define QOR_LOCK_ORDER_CHECKS 0
#else
#define QOR_LOCK_ORDER_CHECKS 1
#endif
#endif

// Outermost first.
enum class QorLockRank : int {
  // The player's state: host callbacks run under it (the audio callback), so
  // whatever a host calls from there is taken inside it.
  kState = 10,
  // Close and the components it frees (reader, decoders, outputs).
  kClose = 20,
  // The texture road: renderer, host texture, drawing.
  kUpdateImage = 30,
  // Seek requests; held while a seek empties the decoder.
  kSeek = 40,
  // Every call into the video decoder.
  kVideoDecoder = 50,
  // A packet queue (video or audio; the two are never nested).
  kPacketQueue = 60,
  // Locks that take no other lock inside: stream records, the variable-speed
  // table, the clocks, the due slot, the finished flag.
  kLeaf = 70,
};

namespace qor_lock_order {

#if QOR_LOCK_ORDER_CHECKS
// Called before blocking on `lock`: aborts when the calling thread holds a
// lock of the same or a higher rank (other than `lock` itself when
// `recursive`).
void BeforeLock(const void* lock, QorLockRank rank, const char* name, bool recursive);
// Records that the calling thread holds `lock` (once more).
void Acquired(const void* lock, QorLockRank rank, const char* name);
// Forgets one hold of `lock` by the calling thread.
void Released(const void* lock);
#endif

}  // namespace qor_lock_order

// A mutex of the player with its rank and a name for the checker's
// messages. Lockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any work with it.
template <typename Mutex, bool Recursive>
class QorRankedMutex {
 public:
  QorRankedMutex(QorLockRank rank, const char* name) : m_rank(rank), m_name(name) {}
  QorRankedMutex(const QorRankedMutex&) = delete;
  QorRankedMutex& operator=(const QorRankedMutex&) = delete;

  void lock() {
#if QOR_LOCK_ORDER_CHECKS
    qor_lock_order::BeforeLock(this, m_rank, m_name, Recursive);
#endif
    m_mutex.lock();
#if QOR_LOCK_ORDER_CHECKS
    qor_lock_order::Acquired(this, m_rank, m_name);
#endif
  }
  // Never blocks, so it cannot close a cycle: no order check.
  bool try_lock() {
    if (!m_mutex.try_lock()) return false;
#if QOR_LOCK_ORDER_CHECKS
    qor_lock_order::Acquired(this, m_rank, m_name);
#endif
    return true;
  }
  void unlock() {
#if QOR_LOCK_ORDER_CHECKS
    qor_lock_order::Released(this);
#endif
    m_mutex.unlock();
  }

 private:
  Mutex m_mutex;
  QorLockRank m_rank;
  const char* m_name;
};

// A plain mutex: the video decoder's and the leaf locks.
using QorMutex = QorRankedMutex<std::mutex, false>;
// The player's critical sections (state, close, update-image, seek and the
// two packet queues): a CRITICAL_SECTION on Windows, a recursive mutex on
// Linux; an owner may take one again.
using QorRecursiveMutex = QorRankedMutex<qor_platform::CriticalSection, true>;
