// CMessageQueue: the frame queue between the video decode thread and the
// render side (render thread or the host's texture update call).
//
// The queue never owns what it holds: the player frees the frames left in
// its two queues when it closes. Every operation takes m_mutex for its own
// duration. WaitPop and WaitPopFor block until an item comes, the queue is
// aborted or (WaitPopFor) Wake is called.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

template <typename T>
class CMessageQueue {
 public:
  CMessageQueue() = default;
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  // Appends at the back and wakes one waiter.
  void Push(T item) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(item);
    }
    m_cond.notify_one();
  }

  // The front element, or a value-initialised T (null) when empty. With
  // `order`, also the element's place among every removal from this queue
  // (1, 2, ...): of two consumers, the one with the higher number took the
  // later element.
  T Pop(uint64_t* order = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return TakeFront(order);
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
  }

  // Waits while the queue is empty and not aborted; then the front element,
  // or null when the queue is empty (it was aborted).
  T WaitPop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return !m_queue.empty() || m_abort; });
    return TakeFront(nullptr);
  }

  // As WaitPop, waiting at most `bound`: null when nothing came in time or
  // Wake was called meanwhile.
  template <typename Rep, typename Period>
  T WaitPopFor(std::chrono::duration<Rep, Period> bound, uint64_t* order = nullptr) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t wakes = m_wakes;
    m_cond.wait_for(lock, bound, [&] { return !m_queue.empty() || m_abort || m_wakes != wakes; });
    return TakeFront(order);
  }

  // Waits at most `bound` until the queue holds an item, without taking it;
  // true when it does. Ends early, false, when the queue is aborted or Wake
  // is called.
  template <typename Rep, typename Period>
  bool WaitNotEmptyFor(std::chrono::duration<Rep, Period> bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t wakes = m_wakes;
    m_cond.wait_for(lock, bound, [&] { return !m_queue.empty() || m_abort || m_wakes != wakes; });
    return !m_queue.empty() && !m_abort;
  }

  // Ends every WaitPopFor and WaitNotEmptyFor now (with what the queue holds, or null): the
  // waiter has something else to look at (a stop, the end of the input).
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_wakes;
    }
    m_cond.notify_all();
  }

  bool Aborted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
  }

  // Sets the abort flag (never cleared) and wakes every waiter.
  void Abort() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_abort = true;
    }
    m_cond.notify_all();
  }

 private:
  // The caller holds m_mutex.
  T TakeFront(uint64_t* order) {
    if (m_queue.empty()) return T();
    T item = m_queue.front();
    m_queue.pop_front();
    ++m_removals;
    if (order) *order = m_removals;
    return item;
  }

  std::mutex m_mutex;  // guards m_queue, m_abort, m_removals and m_wakes
  uint64_t m_removals = 0;
  uint64_t m_wakes = 0;
  std::condition_variable m_cond;
  std::deque<T> m_queue;
  bool m_abort = false;
};
