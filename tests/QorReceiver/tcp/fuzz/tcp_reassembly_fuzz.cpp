// libFuzzer target of the raw TCP client's message cutting: any bytes as
// what the camera sends, handed to the read thread's buffer step in receives
// of a size the input chooses, with a reader that holds up to a number of
// messages (the input chooses it too) before it hands the oldest back, so
// the ring's slots fill, wait and are reused. What comes out must be what an
// independent walk of the same bytes finds: every complete message with its
// header, its payload, its pts on the 64-bit timeline and whether a message
// was skipped before it, in order, and nothing else; the cutting never stops
// for a slot while the reader holds none.
//
// Input: byte 0 the receive size, byte 1 how many messages the reader holds,
// the rest the bytes of the connection.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "reader/tcp_client.h"
#include "reader/tcp_protocol.h"
#include "tamrel_logger.h"

// The buffer step of UserProtocolVideo::rev_thread, without the socket.
class UserProtocolVideoFeed {
 public:
  explicit UserProtocolVideoFeed(UserProtocolVideo& client) : m_client(client) {}

  // Bytes of one receive into the receive buffer.
  void Receive(const uint8_t* bytes, size_t n) {
    std::memcpy(m_client.m_recvBuf.get(), bytes, n);
    m_client.m_filled = n;
    m_client.m_parsed = 0;
  }
  // Whether the read thread would go on cutting before its next receive.
  bool Pending() const {
    return !m_client.ReceiverEnded() &&
           (m_client.m_parsed < m_client.m_filled || m_client.m_phase == UserProtocolVideo::Phase::kSlot);
  }
  // False when the next message waits for a slot.
  bool Cut() { return m_client.parse_from_buf(); }

 private:
  UserProtocolVideo& m_client;
};

namespace {

constexpr size_t kReceiveBufferBytes = 256 * 1024;  // the client's receive buffer

struct Expected {
  UserProtocolHeader header;
  int64_t pts;
  const uint8_t* payload;
  bool afterGap;
};

// The messages in `stream` by the protocol's rules alone.
std::vector<Expected> WalkMessages(const uint8_t* stream, size_t size) {
  std::vector<Expected> out;
  size_t pos = 0;
  bool gap = false;
  bool started = false;
  int32_t lastRaw = 0;
  int64_t timeline = 0;
  auto be32 = [&](size_t at) {
    return (uint32_t{stream[at]} << 24) | (uint32_t{stream[at + 1]} << 16) | (uint32_t{stream[at + 2]} << 8) |
           stream[at + 3];
  };
  while (size - pos >= kUserProtocolHeaderSize) {
    UserProtocolHeader h;
    h.magic = be32(pos);
    h.keyFrame = static_cast<uint16_t>((stream[pos + 4] << 8) | stream[pos + 5]);
    h.reserved = static_cast<uint16_t>((stream[pos + 6] << 8) | stream[pos + 7]);
    h.pts = static_cast<int32_t>(be32(pos + 8));
    h.length = be32(pos + 12);
    pos += kUserProtocolHeaderSize;
    if (h.magic != kStreamMarker) break;  // out of step: the connection ends
    if (h.length == 0) continue;
    if (h.length >= kRefusedTcpLength) break;
    if (h.length > kMaxTcpMessageBytes) {
      if (size - pos < h.length) break;
      pos += h.length;
      gap = true;
      continue;
    }
    if (size - pos < h.length) break;  // still coming when the bytes end
    if (!started) {
      timeline = h.pts;
      started = true;
    } else {
      timeline += static_cast<int32_t>(static_cast<uint32_t>(h.pts) - static_cast<uint32_t>(lastRaw));
    }
    lastRaw = h.pts;
    out.push_back({h, timeline, stream + pos, gap});
    gap = false;
    pos += h.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Broken streams are logged.
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  // 1 to 64 bytes, times 1, 16, 256 or 4096.
  const size_t receive = (1 + (data[0] & 0x3F)) << (4 * (data[0] >> 6));
  const size_t holdLimit = data[1] % (UserProtocolVideo::kSlotCount + 8);
  const uint8_t* stream = data + 2;
  const size_t streamSize = size - 2;
  const std::vector<Expected> expected = WalkMessages(stream, streamSize);

  UserProtocolVideo client;
  if (!client.Init()) __builtin_trap();
  UserProtocolVideoFeed feed(client);
  std::deque<TcpMessage*> held;
  size_t delivered = 0;

  auto takeQueued = [&] {
    while (TcpMessage* message = client.read_packet(0)) {
      if (delivered >= expected.size()) __builtin_trap();
      const Expected& e = expected[delivered++];
      if (std::memcmp(&message->header, &e.header, sizeof e.header) != 0 || message->pts != e.pts ||
          message->length != e.header.length || message->length > message->capacity ||
          message->afterGap != e.afterGap || std::memcmp(message->data.get(), e.payload, e.header.length) != 0)
        __builtin_trap();
      held.push_back(message);
    }
  };
  auto handBack = [&](size_t keep) {
    while (held.size() > keep) {
      client.ReturnMessage(held.front());
      held.pop_front();
    }
  };

  size_t pos = 0;
  while (pos < streamSize && !client.ReceiverEnded()) {
    const size_t n = std::min({receive, streamSize - pos, kReceiveBufferBytes});
    feed.Receive(stream + pos, n);
    pos += n;
    while (feed.Pending()) {
      if (feed.Cut()) {
        takeQueued();
        handBack(holdLimit);
        continue;
      }
      // Every slot waits for the reader: it must be holding one to give back.
      takeQueued();
      if (held.empty()) __builtin_trap();
      handBack(held.size() - 1);
    }
  }
  takeQueued();
  if (delivered != expected.size()) __builtin_trap();
  handBack(0);
  return 0;
}
