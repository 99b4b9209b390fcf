/*
 * Connects a TCP socket to a camera, then runs a read thread that receives into a 256 KiB buffer,
 * cuts the bytes into messages by their 16-byte headers and copies each payload into the next slot
 * of a ring of kSlotCount slots. read_packet hands queued slots to the caller, and ReturnMessage
 * marks them free again. m_lock guards the queue, every slot's consumed flag and the
 * full/caught-up bookkeeping, and both condition variables wait under it. Init must run before
 * start_ipc_stream. release_socket stops and joins the read thread before it closes the socket.
 */
#include "reader/tcp_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "tamrel_logger.h"

namespace {

// Bytes taken from the socket per receive call.
constexpr size_t kRecvBufferBytes = 256 * 1024;
// Slots grown for large messages together hold at most this much; beyond
// it, idle slots give their memory back first, and the read thread waits
// for the reader when that is not enough.
constexpr uint64_t kSlotBudgetBytes = 256ull << 20;
// Pause between two connect attempts while the camera refuses.
constexpr int kConnectRetryMs = 100;
// How often the read thread looks at its flags while all slots wait.
constexpr auto kSlotWaitStep = std::chrono::milliseconds(100);

// Uses the steady clock, so changes to the wall clock do not move the connect deadline. The
// warnings multiply the result by 1000 to pass microseconds.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only kRefused leads to another connect attempt; kFailed ends start_ipc_stream.
enum class ConnectResult { kConnected, kRefused, kFailed };

}  // namespace

UserProtocolVideo::UserProtocolVideo() = default;

UserProtocolVideo::~UserProtocolVideo() { release_socket(); }

// Both allocations are nothrow, so a failure shows as a false return. start_ipc_stream polls
// m_wake.Handle() and rev_thread writes into m_recvBuf, so both need this call first.
bool UserProtocolVideo::Init() {
  m_recvBuf.reset(new (std::nothrow) uint8_t[kRecvBufferBytes]);
  return m_wake.Init() && m_recvBuf;
}

void UserProtocolVideo::Wake() { m_wake.Wake(); }

bool UserProtocolVideo::WaitWake(int ms) { return m_wake.Wait(ms); }

void UserProtocolVideo::Interrupt() {
  // The flag is set before any wake or notify, so every woken wait sees it in its test.
  m_interrupted = true;
  Wake();
  {
    // Taking and releasing the lock between setting the flag and notifying means that a waiter
    // which tested its predicate under the lock is already waiting when notified, so the
    // notification is not lost.
    std::lock_guard<std::mutex> lock(m_lock);
  }
  m_messageReady.notify_all();
  m_slotFreed.notify_all();
}

int UserProtocolVideo::start_ipc_stream(const std::string& host, uint16_t port) {
  static const char kFunc[] = "UserProtocolVideo::start_ipc_stream";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "not a dotted IPv4 address: %s", host.c_str());
    return -1;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "init socket");
  // One deadline covers every attempt: the retries share the 3 s and do not get 3 s each.
  const int64_t deadline = NowMs() + kWaitSeconds * 1000;
  for (;;) {
    // init_socket: no descriptor limit applies, the waits use poll.
    m_sock = qor_platform::OpenTcpSocket(AF_INET, true);
    if (m_sock == qor_platform::kNoSocket) {
      TAMREL_LOG(TAMREL_LOG_ERROR, "UserProtocolVideo::init_socket", "socket error:%s m_sock_client:%d\n",
                 qor_platform::SocketErrorText(qor_platform::SocketError()).c_str(), -1);
      TAMREL_LOG(TAMREL_LOG_ERROR, "UserProtocolVideo::init_socket", "tcp client init fail! \n");
      return -2;
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "connect tcp server,fd:%d", static_cast<int>(m_sock));

    // connect_server
    static const char kConnect[] = "TcpStreamClient::connect_server";
    TAMREL_LOG(TAMREL_LOG_INFO, kConnect, "TcpStreamClient::connect_server() start \n");
    TAMREL_LOG(TAMREL_LOG_INFO, kConnect, "TcpStreamClient::connect_server(): ip= %s, port = %u", host.c_str(),
               static_cast<unsigned>(port));
    ConnectResult result = ConnectResult::kFailed;
    int error = 0;
    // A result for which IsConnectInProgress is true means the connect goes on in the background
    // and is finished by the poll below.
    const int started = qor_platform::ConnectSocket(m_sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (started == 0) {
      result = ConnectResult::kConnected;
    } else if (qor_platform::IsConnectInProgress(started)) {
      // The wake handle is polled together with the socket, so Interrupt or release_socket ends
      // the connect wait at once.
      qor_platform::PollEntry fds[2] = {{m_sock, POLLOUT, 0}, {m_wake.Handle(), POLLIN, 0}};
      // The remaining time is clamped at 0, so an elapsed deadline makes the poll return without
      // waiting.
      int remaining = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
      int r = qor_platform::PollSockets(fds, 2, remaining);
      // Success needs socket events and no wake. PendingSocketError then tells a completed connect
      // (0) from a refusal or another error.
      if (r > 0 && !fds[1].revents && fds[0].revents) {
        error = qor_platform::PendingSocketError(m_sock);
        result = error == 0 ? ConnectResult::kConnected
                            : qor_platform::IsConnectionRefused(error) ? ConnectResult::kRefused : ConnectResult::kFailed;
      } else if (r == 0) {
        TAMREL_LOG(TAMREL_LOG_INFO, kConnect, "select failed \n");
      }
    } else {
      error = started;
      result = qor_platform::IsConnectionRefused(error) ? ConnectResult::kRefused : ConnectResult::kFailed;
    }
    if (result == ConnectResult::kConnected) break;

    // Every failed attempt closes its socket, and each retry opens a fresh one.
    qor_platform::CloseSocket(m_sock);
    m_sock = qor_platform::kNoSocket;
    // A refused connection is tried again while the wait lasts.
    if (result == ConnectResult::kRefused && !m_interrupted.load() && NowMs() + kConnectRetryMs < deadline &&
        !WaitWake(kConnectRetryMs)) {
      continue;
    }
    // error stays 0 after a time-out or a wake, so no socket error text is logged then.
    if (error != 0)
      TAMREL_LOG(TAMREL_LOG_ERROR, kConnect, "connect to %s:%u failed: %s", host.c_str(), static_cast<unsigned>(port),
                 qor_platform::SocketErrorText(error).c_str());
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "tcp client connect server fail! \n");
    return -1;
  }

  // m_running is set before the thread starts, so the first loop test in rev_thread passes. If the
  // thread cannot start, the state is undone and the socket closed.
  m_running = true;
  m_thread = StartThread("read thread", ThreadMain, this);
  if (!m_thread) {
    m_running = false;
    qor_platform::CloseSocket(m_sock);
    m_sock = qor_platform::kNoSocket;
    return -1;
  }
  return 0;
}

// Adapts StartThread's void* entry point to the member function.
int UserProtocolVideo::ThreadMain(void* client) {
  static_cast<UserProtocolVideo*>(client)->rev_thread();
  return 0;
}

void UserProtocolVideo::EndReceiver() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The flag is set under the lock, so a read_packet testing its predicate cannot miss the
    // notify that follows.
    m_receiverEnded = true;
  }
  m_messageReady.notify_all();
}

void UserProtocolVideo::rev_thread() {
  static const char kFunc[] = "UserProtocolVideo::rev_thread";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "UserProtocolVideo::rev_thread() start \n");
  // Every run of the thread starts with an empty buffer.
  m_filled = 0;
  m_parsed = 0;
  while (m_running.load() && !m_receiverEnded.load() && !m_interrupted.load()) {
    // Parsing comes before receiving. kSlot needs another AcquireSlot try even when every byte is
    // parsed, because a message may have been left waiting for a slot.
    if (m_parsed < m_filled || m_phase == Phase::kSlot) {
      if (parse_from_buf()) continue;
      // Every slot waits for the reader: receive nothing until one is back.
      std::unique_lock<std::mutex> lock(m_lock);
      // While waiting for memory, no single slot being freed is the condition: any returned
      // message lets idle slots give memory back. The thread only sleeps one step and then tries
      // again.
      if (m_waitForMemory) {
        m_slotFreed.wait_for(lock, kSlotWaitStep);  // any message handed back may be enough
      } else {
        // The wait is bounded by kSlotWaitStep, so m_receiverEnded, which the predicate does not
        // test, is also seen within 100 ms.
        m_slotFreed.wait_for(lock, kSlotWaitStep, [this] {
          return m_slots[m_nextSlot].consumed || !m_running.load() || m_interrupted.load();
        });
      }
      continue;
    }
    // The buffer is reset only when all of it is parsed and no slot is pending, so no unparsed
    // byte is overwritten.
    m_filled = 0;
    m_parsed = 0;
    qor_platform::PollEntry fds[2] = {{m_sock, POLLIN, 0}, {m_wake.Handle(), POLLIN, 0}};
    int r = qor_platform::PollSockets(fds, 2, kWaitSeconds * 1000);
    if (r < 0) {
      // A poll error that only asks to try again loops. Any other error ends the thread.
      if (qor_platform::IsRetryLater(qor_platform::SocketError())) continue;
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "select Error: %d\n", -1);
      WaitWake(100);
      break;
    }
    // A quiet camera does not end the thread; only the flags or a socket error do.
    if (r == 0) continue;          // nothing within the wait: look at the flags again
    if (fds[1].revents) continue;  // Interrupt or release_socket: the loop test ends it
    if (fds[0].revents & POLLNVAL) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "select return with error: %d", EBADF);
      break;
    }
    long n;
    // The buffer is fully parsed here, so in kPayload the rest of the payload is received straight
    // into the slot. The length asked for stops at the payload's end, so no byte of the next
    // header lands in the slot.
    if (m_phase == Phase::kPayload) {
      // The rest of a payload goes straight into its slot.
      TcpMessage& slot = m_slots[m_nextSlot];
      // AcquireSlot made the capacity at least m_header.length, so this receive stays inside
      // slot.data.
      n = qor_platform::ReceiveSocket(m_sock, slot.data.get() + m_payloadFilled, m_header.length - m_payloadFilled);
      if (n > 0) {
        m_payloadFilled += static_cast<uint32_t>(n);
        if (m_payloadFilled == m_header.length) QueueMessage();
        // m_filled stays 0 here, so the next loop iteration receives again and does not parse.
        continue;
      }
    } else {
      n = qor_platform::ReceiveSocket(m_sock, m_recvBuf.get(), kRecvBufferBytes);
    }
    if (n > 0) {
      m_filled = static_cast<size_t>(n);
    } else if (n == 0) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "the camera closed the connection");
      break;
    } else if (const int error = qor_platform::SocketError(); !qor_platform::IsRetryLater(error)) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "receive failed: %s", qor_platform::SocketErrorText(error).c_str());
      break;
    }
  }
  // Whatever ended the loop, the reader learns that nothing more comes.
  EndReceiver();
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "UserProtocolVideo::rev_thread over! \n");
}

UserProtocolVideo::SlotResult UserProtocolVideo::AcquireSlot(uint32_t length) {
  static const char kFunc[] = "UserProtocolVideo::parse_from_buf";
  // Slots are reused in ring order. The message waits for this one slot even when other slots are
  // free.
  TcpMessage& slot = m_slots[m_nextSlot];
  bool busy;
  bool warn = false;
  RepeatWarning::Tally tally;
  int queued = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    busy = !slot.consumed;
    // Counted once per message, however often it looks for its slot.
    if (busy && !m_messageHeld) {
      m_messageHeld = true;
      ++m_heldBack;
      if (!m_queueFull) {
        m_queueFull = true;
        warn = m_fullWarning.Occur(NowMs() * 1000, &tally);
        queued = static_cast<int>(m_queue.size());
      }
    }
  }
  if (busy) {
    // Cleared so that rev_thread waits on this slot's consumed flag and not by plain steps.
    m_waitForMemory = false;
    if (warn)
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                 "receive data error: there has been over write data: %d messages wait for the reader, receiving "
                 "pauses (the queue became full %lld times since the last line)",
                 queued, static_cast<long long>(tally.times));
    return SlotResult::kWaitForReader;
  }
  m_messageHeld = false;
  m_waitForMemory = false;
  // A slot large enough is reused as it is; slots never shrink here.
  if (slot.capacity >= length) return SlotResult::kReady;

  // Example: a 300 KiB payload gets a 1 MiB slot, while a 5 MiB payload gets exactly 5 MiB.
  uint32_t capacity = std::max(length, kInitialSlotBytes);
  // The budget counts the total as it would be after this slot's capacity is replaced. Example:
  // 250 MiB in use, including this slot's 1 MiB, and an 8 MiB payload give 250 − 1 + 8 = 257 MiB,
  // which is over 256 MiB, so idle slots are shrunk first.
  if (m_slotBytes - slot.capacity + capacity > kSlotBudgetBytes) {
    // Idle slots give back what they grew; the queued ones keep theirs.
    std::lock_guard<std::mutex> lock(m_lock);
    for (TcpMessage& other : m_slots) {
      // Skipped are this slot, queued or held slots (not consumed), and slots at or under 1 MiB,
      // including empty ones. Only grown idle slots are freed.
      if (&other == &slot || !other.consumed || other.capacity <= kInitialSlotBytes) continue;
      m_slotBytes -= other.capacity;
      // A freed slot has capacity 0, so it is allocated again through this path when the ring
      // reaches it.
      other.data.reset();
      other.capacity = 0;
    }
    if (m_slotBytes - slot.capacity + capacity > kSlotBudgetBytes) {
      m_waitForMemory = true;
      // rev_thread sleeps one step and calls again. Returned messages may by then let more idle
      // slots be freed.
      return SlotResult::kWaitForMemory;
    }
  }
  // The new block is allocated before the old one is dropped. If the allocation fails, the slot
  // keeps its old memory and only this message is skipped.
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
  if (!grown) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no memory for a message of %u bytes, skipped", length);
    return SlotResult::kSkip;
  }
  m_slotBytes = m_slotBytes - slot.capacity + capacity;
  slot.data = std::move(grown);
  slot.capacity = capacity;
  return SlotResult::kReady;
}

bool UserProtocolVideo::parse_from_buf() {
  static const char kFunc[] = "UserProtocolVideo::parse_from_buf";
  // Returns false only when AcquireSlot must wait, and true once the buffer is used up or the
  // stream was ended.
  for (;;) {
    // A slot is acquired as soon as the header is complete, even when the header ended the buffer,
    // so the direct receive in rev_thread has a slot ready.
    if (m_phase == Phase::kSlot) {
      SlotResult slot = AcquireSlot(m_header.length);
      if (slot == SlotResult::kWaitForReader || slot == SlotResult::kWaitForMemory) return false;
      if (slot == SlotResult::kSkip) {
        // The payload is still read off the stream, so the next header is found at its boundary.
        m_skipRemaining = m_header.length;
        m_skippedSinceQueued = true;
        m_phase = Phase::kSkip;
      } else {
        m_payloadFilled = 0;
        m_phase = Phase::kPayload;
      }
    }
    if (m_parsed >= m_filled) return true;
    const uint8_t* bytes = m_recvBuf.get() + m_parsed;
    const size_t available = m_filled - m_parsed;

    if (m_phase == Phase::kHeader) {
      // A header can be split across receives; m_headerFilled carries the part already copied.
      // Example: 10 bytes at the end of one buffer and 6 at the start of the next.
      size_t n = std::min(kUserProtocolHeaderSize - m_headerFilled, available);
      std::memcpy(m_headerBytes + m_headerFilled, bytes, n);
      m_headerFilled += n;
      m_parsed += n;
      if (m_headerFilled < kUserProtocolHeaderSize) continue;
      m_headerFilled = 0;
      if (!ReadUserProtocolHeader(m_headerBytes, &m_header)) {
        // Out of step: nothing after this can be cut reliably. The
        // connection ends and the reader connects again.
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "receive data error: no stream marker at a message boundary (%08x)",
                   m_header.magic);
        EndReceiver();
        // True, not false: rev_thread does not wait for a slot, and its loop test sees
        // m_receiverEnded and ends.
        return true;
      }
      switch (ClassifyTcpLength(m_header.length)) {
        case TcpLengthRule::kSkipEmpty:
          // An empty payload stays in kHeader and queues nothing.
          break;
        case TcpLengthRule::kRefuse:
          TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "receive data error: message length %u refused", m_header.length);
          EndReceiver();
          return true;
        case TcpLengthRule::kSkipTooLarge:
          TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "message of %u bytes is larger than %u, skipped", m_header.length,
                     kMaxTcpMessageBytes);
          m_skipRemaining = m_header.length;
          m_skippedSinceQueued = true;
          m_phase = Phase::kSkip;
          break;
        case TcpLengthRule::kAccept:
          m_phase = Phase::kSlot;
          break;
      }
      continue;
    }

    if (m_phase == Phase::kSkip) {
      // The skip length is 64-bit and may be far beyond the buffer, so only the available bytes
      // are dropped each time.
      size_t n = static_cast<size_t>(std::min<uint64_t>(m_skipRemaining, available));
      m_parsed += n;
      m_skipRemaining -= n;
      if (m_skipRemaining == 0) m_phase = Phase::kHeader;
      continue;
    }

    // Payload into the slot.
    TcpMessage& slot = m_slots[m_nextSlot];
    // The copy stops at the payload's end, and the loop then goes on with the next header in the
    // same buffer.
    size_t n = std::min<size_t>(m_header.length - m_payloadFilled, available);
    std::memcpy(slot.data.get() + m_payloadFilled, bytes, n);
    m_payloadFilled += static_cast<uint32_t>(n);
    m_parsed += n;
    if (m_payloadFilled == m_header.length) QueueMessage();
  }
}

void UserProtocolVideo::QueueMessage() {
  TcpMessage& slot = m_slots[m_nextSlot];
  // The slot's fields are written before the lock. The reader pops the slot under the same lock,
  // so it sees them.
  slot.header = m_header;
  slot.length = m_header.length;
  slot.pts = m_pts.Next(m_header.pts);
  slot.afterGap = m_skippedSinceQueued;
  m_skippedSinceQueued = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    slot.consumed = false;
    m_queue.push_back(&slot);
  }
  m_messageReady.notify_one();
  // The ring index wraps: slot 49 is followed by slot 0.
  m_nextSlot = (m_nextSlot + 1) % kSlotCount;
  m_phase = Phase::kHeader;
}

TcpMessage* UserProtocolVideo::read_packet(int timeoutSeconds) {
  static const char kFunc[] = "UserProtocolVideo::read_packet";
  std::unique_lock<std::mutex> lock(m_lock);
  // A negative timeout is clamped to 0, which tests the predicate once without waiting.
  m_messageReady.wait_for(lock, std::chrono::seconds(std::max(timeoutSeconds, 0)), [this] {
    return !m_queue.empty() || m_receiverEnded.load() || m_interrupted.load() || !m_running.load();
  });
  // Queued messages are still handed out after the receiver ended or after Interrupt; null comes
  // only once the queue is empty.
  if (!m_queue.empty()) {
    TcpMessage* message = m_queue.front();
    m_queue.pop_front();
    bool warn = false;
    RepeatWarning::Tally tally;
    // A full period ends only when the queue is fully drained, not when the first slot comes back.
    // The caught-up line carries the messages held back during it.
    if (m_queue.empty() && m_queueFull) {
      m_queueFull = false;
      warn = m_caughtUpWarning.Occur(NowMs() * 1000, &tally, m_heldBack);
      m_heldBack = 0;
    }
    // The lock is released before logging, so the read thread is not blocked on it meanwhile.
    lock.unlock();
    if (warn)
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
                 "the reader has caught up: %lld messages were held back while the queue was full (%lld times "
                 "since the last line)",
                 static_cast<long long>(tally.amount), static_cast<long long>(tally.times));
    return message;
  }
  if (m_interrupted.load()) return nullptr;
  if (m_receiverEnded.load()) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "receive data thread has exit, socket has disconnected");
    return nullptr;
  }
  TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "can't read packet from tcp connect, retry %d times failed",
             timeoutSeconds * 1000 / 30);
  return nullptr;
}

void UserProtocolVideo::ReturnMessage(TcpMessage* message) {
  // A null message is ignored. After this call the read thread may overwrite the slot at any time.
  if (!message) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    message->consumed = true;
  }
  m_slotFreed.notify_one();
}

void UserProtocolVideo::release_socket() {
  static const char kFunc[] = "UserProtocolVideo::release_socket";
  m_running = false;
  // Wake ends the poll waits, and the shutdown ends a receive that is blocked.
  Wake();
  // Wakes a read thread blocked on the socket at once.
  qor_platform::ShutdownSocket(m_sock);
  {
    // The empty critical section has the same reason as in Interrupt: no waiter between its
    // predicate test and its wait misses the notify.
    std::lock_guard<std::mutex> lock(m_lock);
  }
  m_slotFreed.notify_all();
  m_messageReady.notify_all();
  if (m_thread) {
    // The join comes before the socket is closed, so the read thread never uses a closed
    // descriptor.
    JoinThread(m_thread);
    m_thread = nullptr;
  }
  RepeatWarning::Tally full;
  RepeatWarning::Tally caughtUp;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counts not yet logged because of the once-a-second limit are logged here in one line,
    // together with any full period still open.
    full = m_fullWarning.TakePending();
    caughtUp = m_caughtUpWarning.TakePending();
    caughtUp.amount += m_heldBack;
    m_heldBack = 0;
    m_queueFull = false;
  }
  if (full.times > 0 || caughtUp.amount > 0)
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc,
               "closed: since the last lines the queue became full %lld more times and %lld messages were held back",
               static_cast<long long>(full.times), static_cast<long long>(caughtUp.amount));
  // The socket becomes kNoSocket and m_thread null, so a second call finds nothing left to join or
  // close.
  if (m_sock != qor_platform::kNoSocket) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "release_socket fd:%d", static_cast<int>(m_sock));
    qor_platform::CloseSocket(m_sock);
    m_sock = qor_platform::kNoSocket;
  }
}
