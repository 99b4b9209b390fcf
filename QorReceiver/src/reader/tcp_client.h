// UserProtocolVideo: the raw TCP camera client. Owns the socket and the
// "read thread", which cuts the byte stream into messages (tcp_protocol.h)
// and queues them in a ring of 50 slots for the reader (CQorTCPReader).
//
// Threads
// - the player's receive thread: start_ipc_stream, read_packet,
//   ReturnMessage, release_socket (through the reader's Open, Read, Close);
// - the "read thread": rev_thread, the only one that touches the socket's
//   bytes, the receive buffer and the parse state;
// - any thread: Interrupt (the player's Stop), which wakes every wait of
//   both threads for good.
//
// A slot is written by the read thread only while it is consumed (free);
// queued, and then held by the reader until ReturnMessage, it is never
// written: when all 50 wait, the read thread stops receiving until the reader
// hands one back (the camera is slowed by TCP, nothing is overwritten).
// A camera faster than the player fills the queue again and again, for
// milliseconds each time, for as long as it sends: the queue becoming full
// and the reader catching up are each warned at most once a second, with how
// often they happened and how many messages were held back since the line
// before (core/repeat_warning.h).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/repeat_warning.h"
#include "core/thread_record.h"
#include "platform/socket.h"
#include "reader/tcp_protocol.h"

// One received message.
struct TcpMessage {
  UserProtocolHeader header;
  int64_t pts = 0;  // the header's pts on the 64-bit timeline
  std::unique_ptr<uint8_t[]> data;
  uint32_t capacity = 0;  // bytes allocated in data; grows up to kMaxTcpMessageBytes
  uint32_t length = 0;    // payload bytes
  // A message was skipped right before this one (too large to take): what
  // this one refers to may be missing.
  bool afterGap = false;
  bool consumed = true;   // guarded by UserProtocolVideo::m_lock
};

class UserProtocolVideo {
 public:
  static constexpr int kSlotCount = 50;
  static constexpr int kWaitSeconds = 3;  // connect wait and each receive wait

  UserProtocolVideo();
  ~UserProtocolVideo();  // release_socket
  UserProtocolVideo(const UserProtocolVideo&) = delete;
  UserProtocolVideo& operator=(const UserProtocolVideo&) = delete;

  // False when the wake-up or the receive buffer cannot be made.
  bool Init();
  // Connects to host:port (dotted IPv4) within the 3 s wait, trying again
  // while the camera refuses (a camera restarting its server comes back
  // within the wait), then starts the read thread. 0, or -1 when the
  // connection failed, -2 when no socket could be made.
  int start_ipc_stream(const std::string& host, uint16_t port);
  // The oldest queued message, waiting up to timeoutSeconds for one. Null
  // when none came, when the read thread has ended (a closed or broken
  // connection) and nothing is queued, or after Interrupt. The message is the
  // caller's until ReturnMessage.
  TcpMessage* read_packet(int timeoutSeconds);
  void ReturnMessage(TcpMessage* message);
  // Stops the read thread (shutdown wakes it at once), joins it and closes
  // the socket. Idempotent.
  void release_socket();
  // Wakes the connect wait, the read thread and read_packet; every later
  // wait returns at once.
  void Interrupt();

  bool ReceiverEnded() const { return m_receiverEnded.load(); }

 private:
  // The fuzz target of the message cutting (tests/QorReceiver/tcp/fuzz)
  // fills the receive buffer and runs parse_from_buf without a socket.
  friend class UserProtocolVideoFeed;

  enum class Phase { kHeader, kSlot, kPayload, kSkip };
  enum class SlotResult { kReady, kWaitForReader, kWaitForMemory, kSkip };

  static int ThreadMain(void* client);
  void rev_thread();
  // Parses the received bytes not parsed yet; false when the next message
  // needs a slot and none is free (the caller waits for one).
  bool parse_from_buf();
  // Prepares the slot at m_nextSlot for a payload of `length` bytes. It
  // waits while that slot is still the reader's, or while the grown slots
  // would exceed their budget; kSkip when memory cannot be had at all.
  SlotResult AcquireSlot(uint32_t length);
  // Hands the complete payload in the slot at m_nextSlot to the reader.
  void QueueMessage();
  void EndReceiver();
  // Waits up to `ms` for the wake-up; true when it fired.
  bool WaitWake(int ms);
  void Wake();

  // Guards m_queue and every slot's `consumed`; m_messageReady and
  // m_slotFreed are waited on under it.
  std::mutex m_lock;
  std::condition_variable m_messageReady;  // a message queued, the receiver ended, or Interrupt
  std::condition_variable m_slotFreed;     // a slot handed back, or a stop
  std::deque<TcpMessage*> m_queue;         // oldest first
  TcpMessage m_slots[kSlotCount];
  // The queue is full: from the first message that found every slot taken
  // until the reader has emptied the queue; the messages held back meanwhile.
  bool m_queueFull = false;
  int64_t m_heldBack = 0;
  // Lines about the queue becoming full and about the reader catching up.
  RepeatWarning m_fullWarning;
  RepeatWarning m_caughtUpWarning;

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_receiverEnded{false};
  std::atomic<bool> m_interrupted{false};
  qor_platform::Socket m_sock = qor_platform::kNoSocket;  // receive thread: made by start_ipc_stream, closed by release_socket
  qor_platform::SocketWaker m_wake;  // readable once Interrupt or release_socket fired
  QorThreadRecord* m_thread = nullptr;

  // Read thread only.
  std::unique_ptr<uint8_t[]> m_recvBuf;
  size_t m_filled = 0;  // bytes in m_recvBuf
  size_t m_parsed = 0;  // bytes of m_recvBuf already parsed
  Phase m_phase = Phase::kHeader;
  uint8_t m_headerBytes[kUserProtocolHeaderSize] = {};
  size_t m_headerFilled = 0;
  UserProtocolHeader m_header;
  uint32_t m_payloadFilled = 0;
  uint64_t m_skipRemaining = 0;
  int m_nextSlot = 0;
  uint64_t m_slotBytes = 0;  // capacity of all slots together
  bool m_messageHeld = false;    // the message being cut has waited for a slot
  bool m_skippedSinceQueued = false;  // a message was skipped after the last one queued
  bool m_waitForMemory = false;  // the last AcquireSlot waits for queued messages to drain
  PtsUnwrapper m_pts;
};
