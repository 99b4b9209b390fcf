// QorSignal: an event count the player's workers wait on when what they wait
// for is spread over several owners (room in either packet queue, a change of
// the player's state). A waiter takes a ticket, looks at what it waits for,
// and waits only while nothing has happened since its ticket, so an event
// between its look and its wait is never missed.
//
// Two kinds of events: Notify counts one small step (a packet left a queue),
// and a waiter may ask for several before it wakes (one waiter counts steps:
// the demux loop); Wake ends every wait at once (a stop, a seek, a state
// change).
//
// Lock: m_mutex guards the two counts; it is a leaf (nothing is taken inside
// it), so any thread may notify while it holds other locks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class QorSignal {
 public:
  struct Ticket {
    uint64_t steps = 0;
    uint64_t wakes = 0;
  };
  Ticket Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_steps, m_wakes};
  }
  // One step: wakes the waiter once its count of steps is reached (and not
  // before: a wake-up that only finds its count short is a context switch
  // for nothing).
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_steps;
      if (m_wakeAt != 0 && m_steps < m_wakeAt) return;
    }
    m_cond.notify_all();
  }
  // Ends every wait.
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_wakes;
    }
    m_cond.notify_all();
  }
  // Waits until Wake is called after the ticket was taken, or `bound` has
  // passed; steps do not end it. For a loop that waits on the player's state
  // (paused, the end reported), which only a wake changes. True unless the
  // bound ended it.
  bool WaitForWake(const Ticket& ticket, std::chrono::microseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, bound, [&] { return m_wakes != ticket.wakes; });
  }
  // Waits until `steps` steps (at least 1) have been notified since the
  // ticket, Wake was called, or `bound` has passed; true unless the bound
  // ended it.
  bool WaitFor(const Ticket& ticket, uint64_t steps, std::chrono::microseconds bound) {
    if (steps < 1) steps = 1;
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t wakeAt = ticket.steps + steps;
    if (m_wakeAt == 0 || wakeAt < m_wakeAt) m_wakeAt = wakeAt;
    const bool woken =
        m_cond.wait_for(lock, bound, [&] { return m_wakes != ticket.wakes || m_steps - ticket.steps >= steps; });
    if (m_wakeAt == wakeAt) m_wakeAt = 0;  // back to waking at every step
    return woken;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  uint64_t m_steps = 0;
  uint64_t m_wakes = 0;
  // Steps are notified from this count on: the earliest a waiter asked for
  // (0 while nobody waits for steps). Meant for one waiter counting steps
  // (the demux loop); a second one would wake at the first's count.
  uint64_t m_wakeAt = 0;
};
