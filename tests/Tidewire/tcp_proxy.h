// A TCP relay on 127.0.0.1 between a client under test and a server, whose
// connections a test can cut (a network drop) while both ends stay up.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace twtest {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  int Port() const { return m_port; }
  // Closes every relayed connection; new ones are accepted again.
  void DropAll();
  int Accepted() const { return m_accepted.load(); }

 private:
  void AcceptLoop();
  void Relay(int client, int server);

  int m_upstreamPort;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_acceptor;
  std::mutex m_lock;  // guards m_sockets, m_relays
  std::vector<int> m_sockets;
  std::vector<std::thread> m_relays;
};

}  // namespace twtest
