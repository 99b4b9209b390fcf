// Linux form of the socket layer.
#include "platform/socket.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"

namespace qor_platform {
namespace {
// Narrows a Socket back to the int descriptor the POSIX calls take.
int Fd(Socket s) { return static_cast<int>(s); }
}  // namespace

bool InitSockets() { return true; }

Socket OpenTcpSocket(int family, bool nonBlocking) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes; the blocking mode is set in the same
  // call.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

bool SetNonBlocking(Socket s, bool nonBlocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL, 0);
  if (flags < 0) return false;
  // Changes only O_NONBLOCK, keeping the other status flags just read.
  return ::fcntl(Fd(s), F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

void SetSocketTimeouts(Socket s, int ms) {
  // Splits milliseconds into seconds and microseconds, e.g. 2500 gives {2, 500000}; setsockopt
  // failures are ignored.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetNoDelay(Socket s) {
  int on = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ConnectSocket(Socket s, const sockaddr* address, size_t length) {
  // A non-blocking socket usually answers EINPROGRESS here; PendingSocketError gives the outcome
  // later.
  return ::connect(Fd(s), address, static_cast<socklen_t>(length)) == 0 ? 0 : errno;
}

int PendingSocketError(Socket s) {
  int error = 0;
  socklen_t length = sizeof error;
  // A failed getsockopt reports its own errno instead of the socket's pending error.
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

long ReceiveSocket(Socket s, void* buffer, size_t size) { return static_cast<long>(::recv(Fd(s), buffer, size, 0)); }

void ShutdownSocket(Socket s) {
  if (s != kNoSocket) ::shutdown(Fd(s), SHUT_RDWR);
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(Fd(s));
}

Socket ShutdownHandleOf(Socket s) {
  // The duplicate is close-on-exec; shutting it down ends the shared connection, while closing the
  // original leaves this descriptor number taken.
  const int fd = ::fcntl(Fd(s), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : fd;
}

void ReleaseShutdownHandle(Socket handle) { CloseSocket(handle); }

int SocketError() { return errno; }
std::string SocketErrorText(int code) { return SystemErrorText(code); }
bool IsConnectInProgress(int code) { return code == EINPROGRESS; }
bool IsConnectionRefused(int code) { return code == ECONNREFUSED; }
bool IsRetryLater(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
  pollfd fds[8];
  // More than eight entries are refused with -1 before any poll.
  if (count > 8) return -1;
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{Fd(entries[i].socket), entries[i].events, 0};
  const int r = ::poll(fds, count, timeoutMs);
  // On time-out or failure every revents is zeroed, so no flags the caller left behind survive.
  for (size_t i = 0; i < count; ++i) entries[i].revents = r > 0 ? fds[i].revents : 0;
  return r;
}

SocketWaker::~SocketWaker() { CloseSocket(m_handle); }

bool SocketWaker::Init() {
  if (m_handle == kNoSocket) {
    // A non-blocking eventfd counting from zero; calling Init again keeps the first descriptor.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) m_handle = fd;
  }
  return m_handle != kNoSocket;
}

void SocketWaker::Wake() {
  if (m_handle == kNoSocket) return;
  uint64_t one = 1;
  // Each Wake adds one to the counter and nothing here reads it back, so the handle stays
  // readable.
  ssize_t written = ::write(Fd(m_handle), &one, sizeof one);
  (void)written;  // a full counter is still readable, which is all that matters
}

}  // namespace qor_platform
