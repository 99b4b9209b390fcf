// CQorTCPReader: the reader of the camera's raw TCP stream ("a.b.c.d:port",
// port 6666 when none is given). Driven by the live player.
//
// The stream carries no description but its parameter sets: Open waits,
// over at most 100 messages, for one that begins with the SPS and the PPS,
// and describes one H.264 stream from them (the picture size the decoder
// delivers, the SPS's whole-number frame rate, the two sets as extradata).
// That message is the first packet Read hands out.
//
// Reconnection: a Read that finds no message within the time-out returns
// -11; the Read that follows two such reads in a row closes the connection
// and opens it again (the live player keeps reading across -11 so that this
// happens). A stream that comes back with another picture size gives -18.
//
// Threads: Open, Read and Close run on the player's receive thread;
// Interrupt may come from any thread (the player's Stop) and makes every
// wait of this reader return at once, for good.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/component_interfaces.h"
#include "reader/tcp_client.h"

class CQorTCPReader : public CQorReaderBase {
 public:
  CQorTCPReader();
  ~CQorTCPReader() override;  // closes a connection left open
  CQorTCPReader(const CQorTCPReader&) = delete;
  CQorTCPReader& operator=(const CQorTCPReader&) = delete;

  // 0 described (1 stream), or 100 messages without parameter sets (0
  // streams); -2 bad address, no socket or no connection; -11 no message
  // within the time-out. The time-out is in seconds, at least 1.
  int Open(const char* url, int timeoutSeconds) override;
  // 0 packet filled (stream 0, Annex-B, the header's key flag and its pts
  // on a 64-bit timeline); QOR_READ_AFTER_GAP filled, and a message too
  // large to take was skipped before it; -10 null packet; -1 no connection;
  // -11 no message within the time-out or the connection has ended; -18 the
  // stream came back from a reconnect with another picture size; the
  // reconnecting Open's negative result.
  int Read(QorPacket* packet) override;
  int Close() override;
  int Interrupt() override;

 private:
  // Makes the client and connects it (no description yet); 0 or -2.
  int Connect(const char* address);
  int WaitForParameterSets();
  // Releases the client (joins its read thread); receive thread only.
  void CloseClient();

  // Guards the m_client pointer against Interrupt from another thread; the
  // receive thread alone replaces it, and uses it without the lock.
  std::mutex m_clientLock;
  std::unique_ptr<UserProtocolVideo> m_client;
  std::atomic<bool> m_interrupted{false};

  // The message whose parameter sets described the stream; the next Read
  // hands it out.
  std::vector<uint8_t> m_pendingFirst;
  int64_t m_pendingPts = 0;
  bool m_hasPending = false;

  // Seconds of consecutive reads without a message; above m_nTimeout the
  // next Read reconnects.
  int m_timeoutAccount = 0;
  // A reconnect has connected and its description is still to come.
  bool m_awaitingDescription = false;
  // Picture size of the first description; a reconnect must find the same.
  uint32_t m_firstWidth = 0;
  uint32_t m_firstHeight = 0;
};
