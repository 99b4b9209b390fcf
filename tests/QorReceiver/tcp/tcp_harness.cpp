/*
 * Runs the Python camera sender as a child process and reads back the dump it writes. It also
 * builds H.264 fixtures with ffmpeg and provides a loopback server that accepts connections and
 * never sends. Start must succeed before Sent, Deliverable or Faults are called, since all three
 * parse the sent.txt dump the sender writes. Parse walks that dump in written order, so a breaking
 * fault affects only its connection's messages listed after it.
 */
#include "tcp_harness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/wait.h"

namespace tcptest {

std::string CameraStream(const std::string& size, double seconds, const std::string& variant,
                         const std::vector<std::string>& extraArgs) {
  std::ostringstream name;
  // The name carries the size, the length and the variant, so fixtures built with different
  // parameters don't share a file.
  name << "tcp_cam_" << size << "_" << seconds << "s" << (variant.empty() ? "" : "_" + variant) << ".h264";
  // No B-frames and a key frame every 25 frames, one per second at 25 fps. repeat-headers puts the
  // SPS and PPS before each key frame.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds),
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25", "-x264-params",
                                   "aud=1:repeat-headers=1:scenecut=0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Extra options come before the raw H.264 output format.
  args.insert(args.end(), {"-f", "h264"});
  return qortest::MediaFixture(name.str(), args);
}

std::vector<std::string> FrameMd5(const std::string& path) {
  qortest::RunResult r = qortest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "framemd5",
                                       "-pix_fmt", "yuv420p", "-"});
  std::vector<std::string> sums;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with '#' are comments. The checksum is the last comma-separated field, with
    // its leading spaces removed.
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string sum = line.substr(comma + 1);
    sum.erase(0, sum.find_first_not_of(' '));
    sums.push_back(sum);
  }
  return sums;
}


bool CameraSender::Start(const std::string& stream, const SenderOptions& o) {
  m_port = qortest::FreePort();
  std::string ready = m_dir / "ready";
  std::vector<std::string> argv = {"python3", qortest::SourceDir() + "/tests/QorReceiver/tcp/tcp_sender.py",
                                   "--port", std::to_string(m_port), "--stream", stream, "--fault", o.fault,
                                   "--at", std::to_string(o.at), "--size", std::to_string(o.size),
                                   "--pause", std::to_string(o.pause), "--start-pts", std::to_string(o.startPts),
                                   "--loops", std::to_string(o.loops), "--rate-fps", std::to_string(o.rateFps),
                                   "--dump", m_dir / "sent.txt", "--ready", ready};
  if (o.serveAgain) argv.push_back("--serve-again");
  if (!m_child.Start(argv, m_dir / "sender.log")) return false;
  // The wait ends when the ready file appears or the child exits, and the second check tells these
  // two apart.
  bool listening = qortest::WaitUntil([&] { return qortest::FileExists(ready) || !m_child.Running(); },
                                      std::chrono::seconds(120));
  if (!listening || !qortest::FileExists(ready)) {
    ADD_FAILURE() << "sender did not start: " << qortest::ReadFile(m_dir / "sender.log");
    return false;
  }
  return true;
}

std::vector<SentMessage> CameraSender::Sent() { return Parse(false); }

std::vector<SentMessage> CameraSender::Deliverable() { return Parse(true); }

std::vector<std::string> CameraSender::Faults() {
  std::vector<std::string> faults;
  std::istringstream in(qortest::ReadFile(m_dir / "sent.txt"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("fault ", 0) == 0) faults.push_back(line.substr(6));
  return faults;
}

std::vector<SentMessage> CameraSender::Parse(bool deliverableOnly) {
  // The dump lists messages and faults in the order they were written; after
  // a fault that breaks its connection, that connection delivers nothing.
  std::vector<SentMessage> out;
  std::istringstream in(qortest::ReadFile(m_dir / "sent.txt"));
  std::string line;
  int broken = -1;
  int64_t index = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (line.rfind("fault ", 0) == 0) {
      std::string word, kind;
      int connection = -1;
      fields >> word >> connection >> kind;
      // Only zero, toolarge, big and oversizeframe leave their connection usable. Any other fault
      // marks the connection, and its messages read after this line are left out of Deliverable
      // until another breaking fault replaces the mark.
      if (kind != "zero" && kind != "toolarge" && kind != "big" && kind != "oversizeframe") broken = connection;
      continue;
    }
    SentMessage m{};
    int key = 0;
    if (!(fields >> m.connection >> m.pts >> key >> m.length >> m.md5)) continue;
    m.key = key != 0;
    // The index counts every message line, delivered or not, so it follows the sender's frame
    // counter. Lines that fail to parse get no index.
    m.index = index++;
    if (!deliverableOnly || m.connection != broken) out.push_back(m);
  }
  return out;
}

SilentServer::SilentServer() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is bound with port 0, so the system picks a free port, which getsockname reads
  // back into the same address.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listening socket";
    return;
  }
  m_port = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SilentServer::HasConnection() const {
  pollfd fd{m_fd, POLLIN, 0};
  // A zero time-out makes poll return at once. A listening socket is readable when a connection is
  // waiting to be accepted.
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace tcptest
