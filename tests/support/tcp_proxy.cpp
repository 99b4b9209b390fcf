/*
 * Runs a loopback TCP relay. The constructor binds a kernel-chosen port and starts an acceptor
 * thread, which connects each client to the upstream port and starts one Relay thread per pair.
 * Each Relay polls both sockets and copies bytes either way, reading the shared stall flag and the
 * rate cap every round; Resume and the destructor change state under m_lock and wake waiters
 * through m_resumed. m_sockets lists the open relayed sockets for DropAll, and the destructor ends
 * the acceptor, drops every connection and joins all threads.
 */
#include "qortest/tcp_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qortest {

namespace {

// Bounds how late a relay notices a stall, a rate change or the stop flag.
constexpr int kPollMs = 20;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SendAll(int fd, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE; partial sends are
    // resumed, and an error or a zero-byte send returns false.
    ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The address is zeroed, so the port is 0 and the kernel picks one, which getsockname then reads
// back.
TcpProxy::TcpProxy(int upstreamPort) : m_upstreamPort(upstreamPort) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(m_listen, 16);
  socklen_t length = sizeof addr;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the lock so a relay between its stall check and its wait cannot miss the wake-up
    // that follows.
    m_stop = true;
  }
  m_resumed.notify_all();
  ::shutdown(m_listen, SHUT_RDWR);
  m_acceptor.join();
  // Shutting the sockets down makes each relay's poll and recv report end of stream, so the joins
  // below finish.
  DropAll();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Swapped out under the lock, then joined without it, because each relay takes m_lock on its
    // way out.
    relays.swap(m_relays);
  }
  for (auto& t : relays) t.join();
  ::close(m_listen);
}

// No lock is needed here: relays read the flag on every round, and only the wake-up in Resume has
// to be ordered against waiters.
void TcpProxy::Stall() { m_stalled = true; }

void TcpProxy::Resume() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stalled = false;
  }
  m_resumed.notify_all();
}

// A negative rate is treated as 0, meaning no cap.
void TcpProxy::CapRate(int64_t bytesPerSecond) { m_rate = std::max<int64_t>(bytesPerSecond, 0); }

void TcpProxy::DropAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  // shutdown rather than close: each relay thread still owns its fds and closes them itself once
  // it sees the end.
  for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
}

bool TcpProxy::WaitWhileStalled() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_resumed.wait(lock, [this] { return !m_stalled.load() || m_stop.load(); });
  return !m_stop.load();
}

void TcpProxy::AcceptLoop() {
  while (!m_stop.load()) {
    int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (m_stop.load()) return;
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
    // A blocking connect; when upstream refuses, the client is closed at once and not counted.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    ++m_accepted;
    std::lock_guard<std::mutex> lock(m_lock);
    m_sockets.push_back(client);
    m_sockets.push_back(server);
    // One thread per connection, kept in m_relays until the destructor joins it.
    m_relays.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void TcpProxy::Relay(int client, int server) {
  std::vector<char> buffer(65536);
  // The cap's allowance: bytes it lets through, counted from `since`.
  int64_t since = NowUs();
  int64_t passed = 0;
  int64_t rateSeen = 0;
  bool open = true;
  while (open && !m_stop.load()) {
    if (m_stalled.load()) {
      if (!WaitWhileStalled()) break;
      // The allowance restarts after a stall, so time spent stalled is not credited as a burst.
      since = NowUs();
      passed = 0;
    }
    const int64_t rate = m_rate.load();
    // A changed rate also restarts the allowance, counting from the new rate.
    if (rate != rateSeen) {
      rateSeen = rate;
      since = NowUs();
      passed = 0;
    }
    // What the server may send now under the cap.
    size_t allowance = buffer.size();
    if (rate > 0) {
      // Example: rate 100000 B/s, 30 ms since `since`, 1000 bytes passed gives 30000 * 100000 /
      // 1000000 - 1000 = 2000 bytes allowed now.
      int64_t due = (NowUs() - since) * rate / 1000000 - passed;
      // A server that was quiet earns no burst beyond one buffer.
      if (due > static_cast<int64_t>(buffer.size())) {
        // The excess is counted as passed and so forgotten; a due of 100000 becomes 65536 with
        // 34464 added to passed.
        passed += due - static_cast<int64_t>(buffer.size());
        due = static_cast<int64_t>(buffer.size());
      }
      allowance = static_cast<size_t>(std::max<int64_t>(due, 0));
    }
    // The client side is always polled, while the server side is polled only when the cap allows
    // some bytes, so unread data waits in the kernel.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(allowance > 0 ? POLLIN : 0), 0}};
    if (::poll(fds, 2, kPollMs) <= 0) continue;
    // A stall that began during poll skips the reads, leaving the bytes in the sockets' buffers.
    if (m_stalled.load()) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t room = i == 1 ? allowance : buffer.size();
      ssize_t n = ::recv(fds[i].fd, buffer.data(), room, 0);
      // End of stream, a receive error or a failed send on either side ends the relay for both
      // directions.
      if (n <= 0 || !SendAll(fds[1 - i].fd, buffer.data(), static_cast<size_t>(n))) {
        open = false;
        break;
      }
      // Only bytes from the server to the client count against the cap.
      if (i == 1) passed += n;
    }
  }
  std::lock_guard<std::mutex> lock(m_lock);
  for (int fd : {client, server}) {
    ::shutdown(fd, SHUT_RDWR);
    // Each fd is taken out of m_sockets before it is closed, all under the lock, so DropAll never
    // shuts down a number that a later socket reuses.
    for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
      if (*it == fd) {
        m_sockets.erase(it);
        break;
      }
    }
    ::close(fd);
  }
}

}  // namespace qortest
