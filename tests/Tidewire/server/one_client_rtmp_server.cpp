/*
 * Serves one RTMP player at a time over loopback: an accept thread peeks at each connection's
 * first handshake bytes to tell its client kind, then queues or refuses it, while a serving thread
 * takes queued connections one by one under m_lock and m_wake. Each served connection runs the
 * plain handshake, answers connect, createStream and play, then sends the program head at once and
 * each timeline tag when NowMs reaches its time. ChunkReader rebuilds the player's messages from
 * its chunk stream, Chunks writes outgoing ones, and Connection wraps the non-blocking socket so
 * every wait also ends on the shared stop flag.
 */
#include "one_client_rtmp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace twserver {
namespace {

// Size of C1, S1, S2 and C2 in the RTMP handshake; C0 and S0 add one byte each.
constexpr size_t kHandshakeSize = 1536;
constexpr int kSetupBoundMs = 10000;   // handshake to play
constexpr int kSendStallMs = 20000;    // a player that reads nothing for this long is dropped
// Every wait is cut into slices this long, so a stop flag that has been set is seen within about
// this time.
constexpr int kPollSliceMs = 50;
// Stream id given in answer to createStream; all media and onStatus messages are sent on it.
constexpr uint32_t kMediaStreamId = 1;
// Outgoing chunk stream ids: protocol control on 2, command answers on 3, then one for each tag
// kind; all are below 64, so the one-byte basic header written by Chunks holds them.
constexpr int kCsidControl = 2;
constexpr int kCsidCommand = 3;
constexpr int kCsidAudio = 4;
constexpr int kCsidScript = 5;
constexpr int kCsidVideo = 6;
// Largest message length ChunkReader accepts (16 MiB); a header that announces more makes Take
// fail and ends the connection.
constexpr uint32_t kMaxMessage = 16u << 20;

// Monotonic microseconds, used for every deadline and for NowMs.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PutBe(Bytes& out, uint32_t value, int bytes) { tidewire_pub::PutBe(out, value, bytes); }

// AMF0 values as the answers need them.
void AmfString(Bytes& out, const std::string& text) {
  // AMF0 string: marker 0x02, a 16-bit big-endian length, then the bytes.
  out.push_back(0x02);
  PutBe(out, static_cast<uint32_t>(text.size()), 2);
  out.insert(out.end(), text.begin(), text.end());
}
void AmfNumber(Bytes& out, double value) {
  // AMF0 number: marker 0x00, then the IEEE 754 double's bits, most significant byte first; for
  // example 1.0 gives 00 3F F0 00 00 00 00 00 00.
  out.push_back(0x00);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
void AmfNull(Bytes& out) { out.push_back(0x05); }
// An object property name is a length-prefixed string without the 0x02 marker.
void AmfKey(Bytes& out, const std::string& key) {
  PutBe(out, static_cast<uint32_t>(key.size()), 2);
  out.insert(out.end(), key.begin(), key.end());
}
void AmfObjectEnd(Bytes& out) {
  // An empty key followed by 0x09 closes an AMF0 object.
  PutBe(out, 0, 2);
  out.push_back(0x09);
}

// Builds an AMF0 command body: name, transaction id, a null command object, then an object (marker
// 0x03) with level, code and description. The play answers use it for their onStatus messages.
Bytes Status(const char* name, double transaction, const char* code, const char* description) {
  Bytes body;
  AmfString(body, name);
  AmfNumber(body, transaction);
  AmfNull(body);
  body.push_back(0x03);
  AmfKey(body, "level");
  AmfString(body, "status");
  AmfKey(body, "code");
  AmfString(body, code);
  AmfKey(body, "description");
  AmfString(body, description);
  AmfObjectEnd(body);
  return body;
}

// A command's name and transaction id (AMF0, or AMF3's form of it: one zero
// byte first); false when the body does not start that way.
bool ReadCommand(const Bytes& body, bool amf3, std::string* name, double* transaction) {
  // In AMF3 form the first byte is skipped without being checked, so the AMF0 string marker is
  // expected at offset 1.
  size_t p = amf3 ? 1 : 0;
  if (body.size() < p + 3 || body[p] != 0x02) return false;
  // The length is 16-bit big-endian; for example bytes 00 07 give 7 for "connect".
  const size_t length = (size_t{body[p + 1]} << 8) | body[p + 2];
  p += 3;
  if (body.size() < p + length) return false;
  name->assign(reinterpret_cast<const char*>(body.data() + p), length);
  p += length;
  *transaction = 0;
  // The transaction stays 0 when no number follows the name; otherwise a 0x00 marker and eight
  // bytes are read as a big-endian double.
  if (body.size() >= p + 9 && body[p] == 0x00) {
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = (bits << 8) | body[p + i];
    std::memcpy(transaction, &bits, sizeof bits);
  }
  return true;
}

// One reassembled RTMP message: its type id, message stream id and whole payload.
struct Message {
  uint32_t type = 0;
  uint32_t streamId = 0;
  Bytes body;
};

// The messages a player sends, taken from its chunk stream as bytes come.
class ChunkReader {
 public:
  // Takes every whole chunk at the start of `buffer`; false on a fault
  // (a message longer than any player sends).
  bool Take(Bytes& buffer, std::vector<Message>* out) {
    // p marks the end of the last fully consumed chunk, and q walks the chunk being parsed. On any
    // break only the bytes before p are erased, so a chunk that has not fully arrived waits for
    // more input.
    size_t p = 0;
    while (true) {
      size_t q = p;
      if (buffer.size() < q + 1) break;
      // The top two bits of the basic header give the header format 0 to 3, and the low six give
      // the chunk stream id; ids 0 and 1 announce the two-byte and three-byte forms.
      const int fmt = buffer[q] >> 6;
      uint32_t csid = buffer[q] & 0x3F;
      ++q;
      if (csid == 0) {
        if (buffer.size() < q + 1) break;
        csid = 64 + buffer[q];
        q += 1;
      } else if (csid == 1) {
        if (buffer.size() < q + 2) break;
        // The three-byte form stores the id little-endian; for example bytes 10 02 give 64 + 16 +
        // 512 = 592.
        csid = 64 + buffer[q] + 256u * buffer[q + 1];
        q += 2;
      }
      // Message header sizes for formats 0 to 3; any field that is left out is taken from this
      // chunk stream's previous chunk.
      static const size_t kHeader[4] = {11, 7, 3, 0};
      if (buffer.size() < q + kHeader[fmt]) break;
      // Works on a copy of the stream's state, so a chunk that is not complete leaves the state
      // unchanged; the copy is stored back only once the chunk has been consumed.
      Stream s = m_streams[csid];
      const uint8_t* h = buffer.data() + q;
      uint32_t time = s.time;
      bool extended = s.extended;
      if (fmt <= 2) {
        time = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
        // 0xFFFFFF in the 24-bit field means a four-byte extended timestamp follows; format 3
        // chunks inherit this flag.
        extended = time == 0xFFFFFF;
      }
      if (fmt <= 1) {
        s.length = (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
        s.type = h[6];
      }
      // The message stream id is the only little-endian field of the header.
      if (fmt == 0) s.streamId = uint32_t{h[7]} | (uint32_t{h[8]} << 8) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 24);
      q += kHeader[fmt];
      if (extended) {
        if (buffer.size() < q + 4) break;
        // The extended timestamp is skipped, because Message does not keep message times.
        q += 4;
      }
      s.time = time;
      s.extended = extended;
      if (s.length > kMaxMessage) return false;
      // Reads at most one chunk of payload; for example a 300-byte message at the default chunk
      // size of 128 arrives as 128, 128, then 44 bytes.
      const size_t want = std::min<size_t>(m_chunkSize, s.length - s.partial.size());
      if (buffer.size() < q + want) break;
      s.partial.insert(s.partial.end(), buffer.begin() + static_cast<long>(q), buffer.begin() + static_cast<long>(q + want));
      q += want;
      // A message is complete once partial reaches the announced length; the swap leaves partial
      // empty for the next message on this chunk stream.
      if (s.partial.size() == s.length) {
        Message m;
        m.type = s.type;
        m.streamId = s.streamId;
        m.body.swap(s.partial);
        // Set Chunk Size (type 1) changes the size for every chunk parsed after it, even later in
        // this same buffer; the top bit is masked off and zero is ignored.
        if (m.type == 1 && m.body.size() >= 4) {
          const uint32_t size = ((uint32_t{m.body[0]} << 24) | (uint32_t{m.body[1]} << 16) |
                                 (uint32_t{m.body[2]} << 8) | m.body[3]) & 0x7FFFFFFF;
          if (size > 0) m_chunkSize = size;
        }
        out->push_back(std::move(m));
      }
      m_streams[csid] = std::move(s);
      p = q;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(p));
    return true;
  }

 private:
  struct Stream {
    uint32_t time = 0, length = 0, type = 0, streamId = 0;
    bool extended = false;
    Bytes partial;
  };
  std::map<uint32_t, Stream> m_streams;
  // The RTMP default chunk size, used until the player sends Set Chunk Size.
  uint32_t m_chunkSize = 128;
};

// One player's socket (non-blocking), read and written under the server's
// stop flag.
class Connection {
 public:
  // Non-blocking, so recv and send return instead of blocking past the stop checks; TCP_NODELAY
  // sends small answers without delay.
  Connection(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // Waits up to `ms` for bytes and appends what came; false when the player
  // closed or the server stops.
  bool Receive(int ms) {
    pollfd pfd{m_fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, ms);
    // Stop is checked after poll, so a socket that Stop has shut down ends the wait as a failure.
    if (m_stop.load()) return false;
    // A timeout returns true with nothing appended; only a poll error returns false here.
    if (r <= 0) return r == 0;
    uint8_t chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    // A recv result of 0 means the player closed; EAGAIN and EINTR count as no data yet.
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    in.insert(in.end(), chunk, chunk + n);
    return true;
  }
  // Keeps receiving until `in` holds at least n bytes; returns false at the deadline, on close or
  // on stop.
  bool ReceiveAtLeast(size_t n, int64_t deadlineUs) {
    while (in.size() < n) {
      if (SteadyUs() > deadlineUs || !Receive(kPollSliceMs)) return false;
    }
    return true;
  }
  bool Send(const Bytes& bytes) {
    size_t sent = 0;
    // The stall clock restarts on every partial send, so only kSendStallMs with no progress at all
    // drops the player; a slow transfer that keeps moving is not dropped.
    int64_t stalledSince = SteadyUs();
    while (sent < bytes.size()) {
      if (m_stop.load()) return false;
      const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        stalledSince = SteadyUs();
        continue;
      }
      // EAGAIN means the socket buffer is full, so the loop waits up to one slice for room.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (SteadyUs() - stalledSince > int64_t{kSendStallMs} * 1000) return false;
      pollfd pfd{m_fd, POLLOUT, 0};
      ::poll(&pfd, 1, kPollSliceMs);
    }
    return true;
  }
  // Bytes received but not yet consumed; the handshake code and ChunkReader erase them from the
  // front.
  Bytes in;

 private:
  int m_fd;
  const std::atomic<bool>& m_stop;
};

// One message as chunks: a full header first, then continuation chunks.
Bytes Chunks(int csid, uint32_t type, uint32_t streamId, uint32_t time, const Bytes& body, size_t chunkSize) {
  Bytes out;
  // Reserve estimate: up to 16 header bytes plus five per continuation chunk (basic header and
  // extended timestamp).
  out.reserve(body.size() + 16 + body.size() / chunkSize * 5);
  // Times at or above 0xFFFFFF go into a four-byte extended field, and every continuation chunk
  // repeats it.
  const bool extended = time >= 0xFFFFFF;
  // The format 0 basic header is the csid byte itself, so csid must be from 2 to 63.
  out.push_back(static_cast<uint8_t>(csid));
  PutBe(out, extended ? 0xFFFFFF : time, 3);
  PutBe(out, static_cast<uint32_t>(body.size()), 3);
  out.push_back(static_cast<uint8_t>(type));
  // The message stream id is written little-endian, as RTMP defines it.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(streamId >> (8 * i)));
  if (extended) PutBe(out, time, 4);
  // The p == 0 condition lets an empty body still produce its single header chunk, and the break
  // below then ends the loop. For example, a 10000-byte body at chunk size 4096 gives payloads of
  // 4096, 4096 and 1808 bytes, the last two behind 0xC0|csid format 3 headers.
  for (size_t p = 0; p < body.size() || p == 0; p += chunkSize) {
    if (p > 0) {
      out.push_back(static_cast<uint8_t>(0xC0 | csid));
      if (extended) PutBe(out, time, 4);
    }
    const size_t n = std::min(chunkSize, body.size() - p);
    out.insert(out.end(), body.begin() + static_cast<long>(p), body.begin() + static_cast<long>(p + n));
    if (body.empty()) break;
  }
  return out;
}

// A protocol control message on chunk stream 2 and stream 0, its body built big-endian from
// (value, byte count) pairs. Each body is at most five bytes, so one 128-byte chunk holds it.
Bytes Control(uint32_t type, std::initializer_list<std::pair<uint32_t, int>> fields) {
  Bytes body;
  for (const auto& [value, bytes] : fields) PutBe(body, value, bytes);
  return Chunks(kCsidControl, type, 0, 0, body, 128);
}

}  // namespace

ClientKind ClientKindOfHandshake(const uint8_t* c0c1, size_t size) {
  // Nine bytes cover C0 (1), C1's time (4) and its version field (4); fewer leave the kind
  // unknown.
  if (size < 9) return ClientKind::kAny;
  const uint8_t* version = c0c1 + 5;  // C1: time (4 bytes), then the version field
  if (version[0] == 0 && version[1] == 0 && version[2] == 0 && version[3] == 0) return ClientKind::kLibrtmp;
  return ClientKind::kFFmpeg;
}

const char* ClientKindName(ClientKind kind) {
  switch (kind) {
    case ClientKind::kLibrtmp:
      return "librtmp";
    case ClientKind::kFFmpeg:
      return "ffmpeg";
    default:
      return "any";
  }
}

OneClientRtmpServer::~OneClientRtmpServer() { Stop(); }

bool OneClientRtmpServer::Start(OneClientServerOptions options, std::string* error) {
  // Stop runs first, so calling Start again releases the previous socket and threads.
  Stop();
  if (!options.program.Valid()) {
    if (error) *error = "the program has no tags";
    return false;
  }
  m_options = std::move(options);
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (error) *error = std::string("listen: ") + std::strerror(errno);
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
    return false;
  }
  m_port = ntohs(addr.sin_port);
  m_stop = false;
  // The zero of stream time, from which every player's timeline is measured.
  m_startUs = SteadyUs();
  // The threads start only after m_stop is cleared, since both loops exit as soon as they see it
  // set.
  m_acceptor = std::thread([this] { AcceptLoop(); });
  m_server = std::thread([this] { ServeLoop(); });
  return true;
}

void OneClientRtmpServer::Stop() {
  // Nothing to do when the server was never started or is already stopped.
  if (m_listen < 0) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    // Shutting down the served socket wakes Serve's poll. This happens under m_lock because
    // ServeLoop closes that fd under the same lock, so a closed or reused fd is never shut down.
    if (m_serving >= 0) ::shutdown(m_serving, SHUT_RDWR);
  }
  // Wakes TakeNext so the serving thread sees the stop.
  m_wake.notify_all();
  ::shutdown(m_listen, SHUT_RDWR);
  // Both threads are joined before the listen socket and pending fds are closed, so neither thread
  // still uses them.
  if (m_acceptor.joinable()) m_acceptor.join();
  if (m_server.joinable()) m_server.join();
  ::close(m_listen);
  m_listen = -1;
  std::lock_guard<std::mutex> lock(m_lock);
  // Queued connections that were never served are closed here; AcceptLoop has ended, so nothing
  // adds to the list.
  for (const Pending& p : m_pending) ::close(p.fd);
  m_pending.clear();
}

std::string OneClientRtmpServer::Url(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + stream;
}

std::vector<ClientKind> OneClientRtmpServer::Served() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_served;
}

int64_t OneClientRtmpServer::NowMs() const { return (SteadyUs() - m_startUs) / 1000; }

void OneClientRtmpServer::AcceptLoop() {
  while (!Stopping()) {
    // Fails once Stop shuts down the listen socket, and the stop check then ends the loop.
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (Stopping()) return;
      continue;
    }
    // The handshake's first bytes, left in the socket for the serving.
    uint8_t head[9] = {};
    ssize_t got = 0;
    // Polls for up to 5000 ms until nine bytes are visible; MSG_PEEK leaves them in the socket, so
    // Serve still reads them as the handshake.
    for (int waited = 0; waited < 5000 && got < 9 && !Stopping(); waited += kPollSliceMs) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, kPollSliceMs) > 0) {
        got = ::recv(fd, head, sizeof head, MSG_PEEK);
        if (got <= 0) break;
      }
    }
    // If nothing was received the size is 0, which gives kAny.
    const ClientKind kind = ClientKindOfHandshake(head, got > 0 ? static_cast<size_t>(got) : 0);
    std::lock_guard<std::mutex> lock(m_lock);
    // A queued connection also counts as busy, so under kRefuse at most one connection is queued
    // or served at once.
    const bool busy = m_serving >= 0 || !m_pending.empty();
    // notYet marks a connection of the wrong kind while the first kind is still awaited; under
    // kQueue it is queued anyway and TakeNext skips it.
    const bool notYet = m_options.first != ClientKind::kAny && !m_firstServed && kind != m_options.first;
    if (m_options.busy == OneClientServerOptions::Busy::kRefuse && (busy || notYet)) {
      ::close(fd);
      ++m_refused;
      continue;
    }
    // Under kQueue every accepted connection is queued, busy or not; its handshake stays
    // unanswered until Serve takes it.
    m_pending.push_back({fd, kind});
    m_wake.notify_all();
  }
}

// Takes the oldest queued connection, skipping others until one of the required first kind has
// been served; blocks on m_wake while no connection fits.
bool OneClientRtmpServer::TakeNext(Pending* next) {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!Stopping()) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (m_options.first != ClientKind::kAny && !m_firstServed && it->kind != m_options.first) continue;
      *next = *it;
      m_pending.erase(it);
      // From here on, connections of any kind are taken in arrival order.
      m_firstServed = true;
      // m_serving marks the server busy for AcceptLoop and lets Stop shut the socket down.
      m_serving = next->fd;
      m_served.push_back(next->kind);
      return true;
    }
    m_wake.wait(lock);
  }
  return false;
}

void OneClientRtmpServer::ServeLoop() {
  Pending next{};
  while (TakeNext(&next)) {
    Serve(next.fd);
    // Lingering keeps m_serving set, so AcceptLoop still counts the server as busy after the
    // player is gone.
    for (int waited = 0; waited < m_options.lingerMs && !Stopping(); waited += kPollSliceMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
    std::lock_guard<std::mutex> lock(m_lock);
    // The fd is cleared and closed together under m_lock, so Stop never shuts down an fd that is
    // already closed.
    m_serving = -1;
    ::close(next.fd);
  }
}

void OneClientRtmpServer::Serve(int fd) {
  Connection c(fd, m_stop);
  // One deadline covers the whole handshake and the commands up to play.
  const int64_t setupDeadline = SteadyUs() + int64_t{kSetupBoundMs} * 1000;
  // Handshake: C0 C1 -> S0 S1 S2 (S2 echoes C1; S1's version field is zero,
  // so clients take the plain handshake), then C2.
  if (!c.ReceiveAtLeast(1 + kHandshakeSize, setupDeadline) || c.in[0] != 3) return;
  // The reply is built as one 3073-byte buffer: S0, then S1 whose last 1528 bytes are filler
  // derived from the index, then S2.
  Bytes reply;
  reply.push_back(3);
  PutBe(reply, 0, 4);
  PutBe(reply, 0, 4);
  for (size_t i = 8; i < kHandshakeSize; ++i) reply.push_back(static_cast<uint8_t>(i * 7 + 13));
  reply.insert(reply.end(), c.in.begin() + 1, c.in.begin() + 1 + kHandshakeSize);
  // C0 and C1 are dropped once echoed; any bytes the player sent after them stay in `in`.
  c.in.erase(c.in.begin(), c.in.begin() + 1 + kHandshakeSize);
  if (!c.Send(reply) || !c.ReceiveAtLeast(kHandshakeSize, setupDeadline)) return;
  // C2 is read and discarded without being checked; anything after it belongs to the chunk stream.
  c.in.erase(c.in.begin(), c.in.begin() + kHandshakeSize);

  // The outgoing chunk size, announced to the player by Set Chunk Size in the answer to connect.
  const size_t chunk = static_cast<size_t>(m_options.outChunkSize);
  ChunkReader reader;
  std::vector<Message> messages;
  // Commands until play.
  bool playing = false;
  while (!playing) {
    // Take runs before the first receive because the bytes after C2 may already hold the connect
    // command.
    if (!reader.Take(c.in, &messages)) return;
    for (const Message& m : messages) {
      std::string name;
      double transaction = 0;
      // Only command messages are handled: type 20 (AMF0) and type 17 (AMF3). Other messages, and
      // commands this loop does not name, are skipped.
      if ((m.type != 20 && m.type != 17) || !ReadCommand(m.body, m.type == 17, &name, &transaction)) continue;
      if (name == "connect") {
        // Window Acknowledgement Size (type 5), Set Peer Bandwidth (type 6) and Set Chunk Size
        // (type 1) come before the _result, so the player already uses the new chunk size when it
        // parses the answer that follows, which is chunked at that size.
        Bytes out = Control(5, {{2500000, 4}});
        Bytes more = Control(6, {{2500000, 4}, {2, 1}});
        out.insert(out.end(), more.begin(), more.end());
        more = Control(1, {{static_cast<uint32_t>(chunk), 4}});
        out.insert(out.end(), more.begin(), more.end());
        Bytes result;
        // The _result carries the transaction id from connect, a properties object, and an
        // information object with the success code.
        AmfString(result, "_result");
        AmfNumber(result, transaction);
        result.push_back(0x03);
        AmfKey(result, "fmsVer");
        AmfString(result, "FMS/3,0,1,123");
        AmfKey(result, "capabilities");
        AmfNumber(result, 31);
        AmfObjectEnd(result);
        result.push_back(0x03);
        AmfKey(result, "level");
        AmfString(result, "status");
        AmfKey(result, "code");
        AmfString(result, "NetConnection.Connect.Success");
        AmfKey(result, "description");
        AmfString(result, "Connection succeeded.");
        AmfKey(result, "objectEncoding");
        AmfNumber(result, 0);
        AmfObjectEnd(result);
        more = Chunks(kCsidCommand, 20, 0, 0, result, chunk);
        out.insert(out.end(), more.begin(), more.end());
        if (!c.Send(out)) return;
      } else if (name == "createStream") {
        Bytes result;
        AmfString(result, "_result");
        AmfNumber(result, transaction);
        AmfNull(result);
        // The new stream's id is always 1, whatever the player asked for.
        AmfNumber(result, kMediaStreamId);
        if (!c.Send(Chunks(kCsidCommand, 20, 0, 0, result, chunk))) return;
      } else if (name == "play") {
        // User Control message (type 4): the event type in the first two bytes, then the stream
        // id.
        Bytes out = Control(4, {{0, 2}, {kMediaStreamId, 4}});  // stream begin
        Bytes more = Chunks(kCsidScript, 20, kMediaStreamId, 0,
                            Status("onStatus", 0, "NetStream.Play.Reset", "Playing and resetting."), chunk);
        out.insert(out.end(), more.begin(), more.end());
        more = Chunks(kCsidScript, 20, kMediaStreamId, 0, Status("onStatus", 0, "NetStream.Play.Start", "Started playing."),
                      chunk);
        out.insert(out.end(), more.begin(), more.end());
        if (!c.Send(out)) return;
        // Commands that come after play in this same batch are still handled before the loop
        // exits.
        playing = true;
      }
    }
    messages.clear();
    // Waits one slice for more bytes; a close, a stop or passing the setup deadline ends the
    // connection before play is answered.
    if (!playing && (SteadyUs() > setupDeadline || !c.Receive(kPollSliceMs))) return;
  }
  // Counted once the play answers are sent, before any media.
  ++m_played;

  // The program from where the timeline stands: the head at once, then each
  // tag when its time has come.
  const LiveProgram& program = m_options.program;
  // Due times from timeline.TimeMs() are compared with NowMs below, so both count stream time
  // since Start.
  PlayerTimeline timeline(program, NowMs());
  auto send = [&](const ProgramTag& tag, int64_t timeMs, bool head) {
    // Tags of any other type go on command chunk stream 3.
    int csid = kCsidCommand;
    uint32_t streamId = kMediaStreamId;
    if (tag.type == tidewire_pub::kTagAudio) csid = kCsidAudio;
    if (tag.type == tidewire_pub::kTagVideo) csid = kCsidVideo;
    if (tag.type == tidewire_pub::kTagScript) csid = kCsidScript;
    // Types 1 to 6 are RTMP protocol control and user control messages, so they go on chunk stream
    // 2 with stream id 0.
    if (tag.type >= 1 && tag.type <= 6) {
      csid = kCsidControl;
      streamId = 0;
    }
    // Sent as the 32-bit RTMP timestamp; Chunks puts times of 0xFFFFFF ms or more into the
    // extended field.
    const uint32_t time = static_cast<uint32_t>(timeMs);
    if (!c.Send(Chunks(csid, static_cast<uint32_t>(tag.type), streamId, time, tag.body, chunk))) return false;
    ++m_tagsSent;
    if (tag.marked) ++m_markedSent;
    // Raises m_newestVideo only to a larger time: a failed compare_exchange_weak reloads newest
    // and retries until the stored value is already at least timeMs. Head tags never change it.
    if (tag.type == tidewire_pub::kTagVideo && !head) {
      int64_t newest = m_newestVideo.load();
      while (timeMs > newest && !m_newestVideo.compare_exchange_weak(newest, timeMs)) {
      }
    }
    return true;
  };
  for (const ProgramTag& tag : program.head) {
    // Every head tag is stamped with the timeline's current time.
    if (!send(tag, timeline.TimeMs(), true)) return;
  }
  while (!Stopping()) {
    const int64_t due = timeline.TimeMs();
    // Until the tag is due, the loop reads in slices no longer than the time left; for example 120
    // ms left gives waits of 50, 50 and 20. This notices a player that has closed and drains its
    // messages.
    for (int64_t now = NowMs(); now < due; now = NowMs()) {
      if (!c.Receive(static_cast<int>(std::min<int64_t>(due - now, kPollSliceMs)))) return;
      // Player messages are still parsed, so a Set Chunk Size keeps later chunks in step, and then
      // dropped.
      if (!reader.Take(c.in, &messages)) return;
      messages.clear();  // acknowledgements, buffer lengths, other commands
    }
    // A tag whose time has already passed is sent at once, stamped with its due time rather than
    // the time it was sent.
    if (!send(timeline.Tag(), due, false)) return;
    timeline.Advance();
  }
}

}  // namespace twserver
