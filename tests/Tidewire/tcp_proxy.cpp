/*
 * Relays TCP connections on loopback to an upstream port. The constructor listens on a port the
 * kernel picks and starts AcceptLoop, which opens one upstream connection per client and starts a
 * Relay thread that copies bytes both ways. Both fds of each pair stay in m_sockets under m_lock
 * while relayed, so DropAll can shut them down, and each relay then closes its own pair. The
 * destructor stops accepting, drops every connection and joins all relay threads.
 */
#include "tcp_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace twtest {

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
  m_stop = true;
  ::shutdown(m_listen, SHUT_RDWR);
  // Joined before m_relays is taken, so no relay thread is added after the swap.
  m_acceptor.join();
  DropAll();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    relays.swap(m_relays);
  }
  for (auto& t : relays) t.join();
  ::close(m_listen);
}

void TcpProxy::DropAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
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
    // If upstream refuses, the client is closed at once and not counted.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    ++m_accepted;
    std::lock_guard<std::mutex> lock(m_lock);
    m_sockets.push_back(client);
    m_sockets.push_back(server);
    // Relay threads stay in m_relays until the destructor joins them.
    m_relays.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void TcpProxy::Relay(int client, int server) {
  char buffer[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open = true;
  while (open && !m_stop.load()) {
    // A 100 ms poll lets the loop see m_stop; timeouts and poll errors just poll again.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-up and error also lead to recv, whose result of 0 or -1 ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The end of either direction, including a DropAll shutdown, closes both sides.
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        sent += w;
      }
    }
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // Each fd leaves m_sockets under m_lock before it is closed, so DropAll never shuts down a
  // closed or reused fd.
  for (int fd : {client, server}) {
    ::shutdown(fd, SHUT_RDWR);
    for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
      if (*it == fd) {
        m_sockets.erase(it);
        break;
      }
    }
    ::close(fd);
  }
}

}  // namespace twtest
