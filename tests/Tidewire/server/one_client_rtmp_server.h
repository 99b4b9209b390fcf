// A small RTMP server as a camera embeds one: it serves one player at a time
// on 127.0.0.1 and plays every player the same live program (live_program.h)
// from where its running timeline stands. Written from the RTMP protocol:
// the plain handshake, the connect / createStream / play answers, then the
// program's tags as RTMP messages of stream 1. Everything else a player sends
// (acknowledgements, buffer lengths, other commands) is read and passed over.
//
// A connection made while another is served waits unanswered until that one
// ends (Busy::kQueue: the TCP connection stands, the handshake is not
// answered), or is closed at once (Busy::kRefuse). Which of two players that
// connect together is served first can be fixed by the client kind, told from
// the first bytes of its handshake, so a test can take both orders.
//
// Runs its own threads; every method may be called from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_program.h"

namespace twserver {

// The RTMP client behind a connection, from the version field of its
// handshake: librtmp sends zeros there, FFmpeg's client its own version.
enum class ClientKind { kAny, kLibrtmp, kFFmpeg };
ClientKind ClientKindOfHandshake(const uint8_t* c0c1, size_t size);
const char* ClientKindName(ClientKind kind);

struct OneClientServerOptions {
  LiveProgram program;
  enum class Busy { kQueue, kRefuse };
  Busy busy = Busy::kQueue;
  // The first player served is one of this kind: connections of another kind
  // wait for it (kQueue) or are closed until it has come (kRefuse).
  ClientKind first = ClientKind::kAny;
  int outChunkSize = 4096;
  // How long after a player's connection has ended the server still counts
  // as busy (a slow embedded server takes the close in late).
  int lingerMs = 0;
};

class OneClientRtmpServer {
 public:
  OneClientRtmpServer() = default;
  ~OneClientRtmpServer();
  OneClientRtmpServer(const OneClientRtmpServer&) = delete;
  OneClientRtmpServer& operator=(const OneClientRtmpServer&) = delete;

  // Listens on a free port of 127.0.0.1 and starts the program's timeline.
  bool Start(OneClientServerOptions options, std::string* error = nullptr);
  // Closes every connection and ends the threads.
  void Stop();

  int Port() const { return m_port; }
  // rtmp://127.0.0.1:<port>/live/<stream> (any application and stream name
  // are served the one program).
  std::string Url(const std::string& stream = "camera") const;

  // Connections served (handshake answered), in order, by client kind.
  std::vector<ClientKind> Served() const;
  int Refused() const { return m_refused.load(); }
  // Connections that reached play and were sent media.
  int Played() const { return m_played.load(); }
  // Tags and messages of the program sent over all connections.
  int64_t TagsSent() const { return m_tagsSent.load(); }
  int64_t MarkedSent() const { return m_markedSent.load(); }
  // Stream time of the newest video tag of the loop (not of the head) sent
  // to a player, -1 before any.
  int64_t NewestVideoSentMs() const { return m_newestVideo.load(); }
  // Stream time now: milliseconds since Start.
  int64_t NowMs() const;

 private:
  struct Pending {
    int fd;
    ClientKind kind;
  };
  void AcceptLoop();
  void ServeLoop();
  void Serve(int fd);
  bool TakeNext(Pending* next);
  bool Stopping() const { return m_stop.load(); }

  OneClientServerOptions m_options;
  int m_listen = -1;
  int m_port = 0;
  int64_t m_startUs = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_refused{0};
  std::atomic<int> m_played{0};
  std::atomic<int64_t> m_tagsSent{0};
  std::atomic<int64_t> m_markedSent{0};
  std::atomic<int64_t> m_newestVideo{-1};

  mutable std::mutex m_lock;  // guards everything below
  std::condition_variable m_wake;
  std::deque<Pending> m_pending;  // accepted, unanswered
  int m_serving = -1;             // the connection being served, or -1
  bool m_firstServed = false;
  std::vector<ClientKind> m_served;

  std::thread m_acceptor;
  std::thread m_server;
};

}  // namespace twserver
