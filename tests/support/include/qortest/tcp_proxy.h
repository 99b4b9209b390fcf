// A TCP relay on 127.0.0.1 between a client under test and a server, with
// the faults of a real network that a test switches on and off while both
// ends stay up:
// - Stall: nothing is forwarded either way, on the open connections and on
//   new ones (the kernel still completes their handshake), as a Wi-Fi
//   dropout looks to both ends. Bytes wait in the sockets' buffers, and the
//   senders are held by TCP once those are full; after Resume they flow on.
// - CapRate: the server's bytes reach each client at most at this rate (a
//   link slower than the stream); 0 lifts the cap.
// - DropAll: every relayed connection is closed.
// Linux only (the tests that take it start their servers on the host).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qortest {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return m_port; }
  // Connections accepted from clients so far.
  int Accepted() const { return m_accepted.load(); }

  void Stall();
  void Resume();
  bool Stalled() const { return m_stalled.load(); }
  void CapRate(int64_t bytesPerSecond);
  // Closes every relayed connection; new ones are accepted again.
  void DropAll();

 private:
  void AcceptLoop();
  void Relay(int client, int server);
  // Blocks while stalled (or until the proxy goes); false once it goes.
  bool WaitWhileStalled();

  int m_upstreamPort;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_stalled{false};
  std::atomic<int64_t> m_rate{0};  // bytes a second to each client; 0: no cap
  std::atomic<int> m_accepted{0};
  std::thread m_acceptor;
  std::mutex m_lock;  // guards m_sockets, m_relays; m_resumed waits under it
  std::condition_variable m_resumed;
  std::vector<int> m_sockets;
  std::vector<std::thread> m_relays;
};

}  // namespace qortest
