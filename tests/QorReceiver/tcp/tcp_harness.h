// What the raw TCP suites share: the camera's stream made by the ffmpeg
// command line, ffmpeg's framemd5 of it, and a camera played by
// tcp_sender.py on 127.0.0.1 (stopped by its process id), whose list of sent
// messages is the oracle for what a reader must take.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "md5_hex.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace tcptest {

// H.264 Annex-B as the camera sends it: no B-frames, a key frame every 25
// frames with the SPS and PPS repeated before it, 25 fps, access-unit
// delimiters to cut at. 320x180 is coded as 320x192 with a cropping window.
// `variant` names further encoder arguments, part of the fixture's name.
std::string CameraStream(const std::string& size, double seconds, const std::string& variant = "",
                         const std::vector<std::string>& extraArgs = {});
// md5 of every picture ffmpeg decodes from `path` (framemd5), in order.
std::vector<std::string> FrameMd5(const std::string& path);
using qortest_md5::Md5Hex;

struct SentMessage {
  int connection;
  int64_t index;  // position among all messages sent (the sender's frame counter)
  int64_t pts;    // as written in the header (signed 32-bit)
  bool key;
  int64_t length;
  std::string md5;
};

struct SenderOptions {
  std::string fault = "none";  // see tcp_sender.py
  int at = 5;
  int64_t size = 0;
  double pause = 2.0;
  int64_t startPts = 0;
  int loops = 1;
  double rateFps = 0;  // 0: as fast as the socket takes it
  bool serveAgain = false;
};

class CameraSender {
 public:
  // Starts the sender on a free port and waits until it listens.
  bool Start(const std::string& stream, const SenderOptions& options);
  void Stop() { m_child.Stop(500); }
  int Port() const { return m_port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Messages sent so far, and the faults placed ("<connection> <kind>").
  std::vector<SentMessage> Sent();
  std::vector<std::string> Faults();
  // What a reader must have taken: per connection, the messages sent before
  // a fault that breaks the connection, all of them otherwise.
  std::vector<SentMessage> Deliverable();

 private:
  std::vector<SentMessage> Parse(bool deliverableOnly);

  qortest::TempDir m_dir{"tcp_sender"};
  qortest::Child m_child;
  int m_port = 0;
};

// A TCP server on 127.0.0.1 that lets the kernel accept connections and
// never sends a byte: a camera that is there but silent.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // True once a connection waits to be accepted.
  bool HasConnection() const;

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace tcptest
