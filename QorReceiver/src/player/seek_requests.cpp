/*
 * Seek targets queued by a host thread and consumed by the receive thread; each method holds
 * m_seekLock for its whole body.
 */
#include "player/seek_requests.h"

void QorSeekRequests::Request(int64_t targetUs) {
  std::lock_guard<QorRecursiveMutex> lock(m_seekLock);
  m_seekQueue.push_back(targetUs);
}

bool QorSeekRequests::HasRequest() {
  std::lock_guard<QorRecursiveMutex> lock(m_seekLock);
  return !m_seekQueue.empty();
}

std::vector<int64_t> QorSeekRequests::Requests() {
  std::lock_guard<QorRecursiveMutex> lock(m_seekLock);
  return std::vector<int64_t>(m_seekQueue.begin(), m_seekQueue.end());
}

bool QorSeekRequests::Newest(int64_t* targetUs) {
  std::lock_guard<QorRecursiveMutex> lock(m_seekLock);
  // Discards all but the newest request, which stays queued until it is served: {1000, 5000}
  // becomes {5000} and 5000 is answered.
  if (m_seekQueue.empty()) return false;
  while (m_seekQueue.size() > 1) m_seekQueue.pop_front();
  *targetUs = m_seekQueue.front();
  return true;
}

void QorSeekRequests::DropOldest() {
  std::lock_guard<QorRecursiveMutex> lock(m_seekLock);
  if (!m_seekQueue.empty()) m_seekQueue.pop_front();
}
