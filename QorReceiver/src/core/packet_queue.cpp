/*
 * Decides and applies the live video drops of a packet queue, and holds its locked operations. The
 * Plan functions look only at the queued packets' key-frame flags, head first. A Locked view
 * collects those flags, applies a plan and frees the packets it names, all under one hold of
 * m_lock. The one-step public methods each wrap a Locked view. Every removal notifies the room
 * signal. Waits watch the m_wakes counter, so a Wake ends them even when nothing is queued.
 */
#include "core/packet_queue.h"

#include <algorithm>

// Example: flags K,P,P,K,P with the head in flight give keep 1. The scan starts at index 1 and
// stops at the key at index 3, so drop is 2 and keyFound is true. With the head idle, the key at
// index 0 stops the scan at once and nothing is dropped.
LiveVideoDrop PlanLiveVideoDrop(const std::vector<bool>& keyFrames, bool headInFlight) {
  LiveVideoDrop plan;
  plan.keep = headInFlight && !keyFrames.empty() ? 1 : 0;
  size_t next = plan.keep;
  while (next < keyFrames.size() && !keyFrames[next]) ++next;
  plan.drop = next - plan.keep;
  plan.keyFound = next < keyFrames.size();
  return plan;
}

LiveVideoDrop PlanLiveVideoDropToNewestKey(const std::vector<bool>& keyFrames, bool headInFlight) {
  LiveVideoDrop plan;
  plan.keep = headInFlight && !keyFrames.empty() ? 1 : 0;
  size_t newest = keyFrames.size();
  // Scans back from the tail but never into the kept head. Flags K,P,K,P,K,P with the head in
  // flight: the key at index 4 gives drop 3. Flags K,P,P: no key lies behind the head, so newest
  // stays at the size, drop is 2 and keyFound is false.
  for (size_t i = keyFrames.size(); i > plan.keep; --i) {
    if (keyFrames[i - 1]) {
      newest = i - 1;
      break;
    }
  }
  plan.drop = newest - plan.keep;
  plan.keyFound = newest < keyFrames.size();
  return plan;
}

LiveVideoDrop PlanLiveVideoCatchUp(const std::vector<bool>& keyFrames, bool headInFlight) {
  LiveVideoDrop plan = PlanLiveVideoDropToNewestKey(keyFrames, headInFlight);
  if (plan.keyFound) return plan;
  // Where the newest-key plan would drop every packet behind the head, this one drops none.
  plan.drop = 0;
  plan.keyFound = true;
  return plan;
}

QorPacketQueue::QorPacketQueue(const char* lockName) : m_lock(QorLockRank::kPacketQueue, lockName) {}

// Takes no lock; whatever is still queued belongs to the queue and is freed here.
QorPacketQueue::~QorPacketQueue() {
  for (QorPacket* packet : m_packets) DeletePacket(packet);
}

QueueView QorPacketQueue::Locked::View() const {
  QueueView view;
  const auto& packets = m_queue.m_packets;
  view.count = packets.size();
  if (!packets.empty()) {
    view.headPts = packets.front()->pts;
    view.tailPts = packets.back()->pts;
  }
  return view;
}

std::vector<int64_t> QorPacketQueue::Locked::Pts() const {
  std::vector<int64_t> pts;
  for (const QorPacket* packet : m_queue.m_packets) pts.push_back(packet->pts);
  return pts;
}

void QorPacketQueue::Locked::Push(QorPacket* packet) {
  m_queue.m_packets.push_back(packet);
  m_queue.m_wake.notify_one();
}

QorPacket* QorPacketQueue::Locked::PopHead() {
  auto& packets = m_queue.m_packets;
  if (packets.empty()) return nullptr;
  QorPacket* packet = packets.front();
  packets.pop_front();
  Removed();
  return packet;
}

void QorPacketQueue::Locked::Clean() {
  for (QorPacket* packet : m_queue.m_packets) DeletePacket(packet);
  m_queue.m_packets.clear();
  Removed();
}

// The room signal is notified once for the whole drop. It is not notified when n is zero or the
// queue was already empty.
void QorPacketQueue::Locked::Drop(size_t n) {
  auto& packets = m_queue.m_packets;
  const bool any = n > 0 && !packets.empty();
  while (n > 0 && !packets.empty()) {
    DeletePacket(packets.front());
    packets.pop_front();
    --n;
  }
  if (any) Removed();
}

bool QorPacketQueue::Locked::Remove(QorPacket* packet) {
  auto& packets = m_queue.m_packets;
  // Linear search by pointer identity; a packet a clean-up or drop removed meanwhile is not found.
  auto it = std::find(packets.begin(), packets.end(), packet);
  if (it == packets.end()) return false;
  packets.erase(it);
  DeletePacket(packet);
  Removed();
  return true;
}

std::vector<bool> QorPacketQueue::Locked::KeyFrames() const {
  std::vector<bool> keyFrames;
  keyFrames.reserve(m_queue.m_packets.size());
  for (const QorPacket* queued : m_queue.m_packets) keyFrames.push_back(queued->keyFrame == 1);
  return keyFrames;
}

LiveVideoDrop QorPacketQueue::Locked::Apply(const LiveVideoDrop& plan) {
  auto& packets = m_queue.m_packets;
  // A plan's keep + drop never exceeds the number of flags it was given, taken from this queue
  // under the same hold, so both iterators stay in range.
  auto first = packets.begin() + static_cast<long>(plan.keep);
  auto last = first + static_cast<long>(plan.drop);
  for (auto it = first; it != last; ++it) DeletePacket(*it);
  packets.erase(first, last);
  if (plan.drop > 0) Removed();
  return plan;
}

LiveVideoDrop QorPacketQueue::Locked::DropToKeyFrame(bool headInFlight) {
  return Apply(PlanLiveVideoDrop(KeyFrames(), headInFlight));
}

LiveVideoDrop QorPacketQueue::Locked::DropToNewestKeyFrame(bool headInFlight) {
  return Apply(PlanLiveVideoDropToNewestKey(KeyFrames(), headInFlight));
}

LiveVideoDrop QorPacketQueue::Locked::CatchUpToNewestKeyFrame(bool headInFlight, int64_t* keyPts) {
  LiveVideoDrop plan = Apply(PlanLiveVideoCatchUp(KeyFrames(), headInFlight));
  // After the erase, the packet at index keep is the newest key frame the plan cut to.
  if (plan.drop > 0) *keyPts = m_queue.m_packets[plan.keep]->pts;
  return plan;
}

void QorPacketQueue::Push(QorPacket* packet) { Lock().Push(packet); }

size_t QorPacketQueue::Size() { return Lock().Size(); }

bool QorPacketQueue::Empty() { return Lock().Empty(); }

QueueView QorPacketQueue::View() { return Lock().View(); }

void QorPacketQueue::Clean() { Lock().Clean(); }

void QorPacketQueue::Drop(size_t n) { Lock().Drop(n); }

bool QorPacketQueue::Remove(QorPacket* packet) { return Lock().Remove(packet); }

bool QorPacketQueue::WaitForPacket(std::chrono::microseconds bound) {
  std::unique_lock<QorRecursiveMutex> hold(m_lock);
  const uint64_t wakes = m_wakes;
  // The snapshot of m_wakes makes a Wake during the wait end it, even with no packet. An abort
  // also ends the wait and makes the answer false, even when packets remain queued.
  m_wake.wait_for(hold, bound, [&] { return m_aborted || !m_packets.empty() || m_wakes != wakes; });
  return !m_aborted && !m_packets.empty();
}

void QorPacketQueue::Wake() {
  std::lock_guard<QorRecursiveMutex> hold(m_lock);
  ++m_wakes;
  m_wake.notify_all();
}

void QorPacketQueue::Abort() {
  std::lock_guard<QorRecursiveMutex> hold(m_lock);
  m_aborted = true;
  m_wake.notify_all();
}

bool QorPacketQueue::Aborted() {
  std::lock_guard<QorRecursiveMutex> hold(m_lock);
  return m_aborted;
}
