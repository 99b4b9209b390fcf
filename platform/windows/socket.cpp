// Windows form of the socket layer: Winsock 2.
#include "platform/socket.h"

#include <windows.h>

#include "platform/error_text.h"

#include <mutex>

namespace qor_platform {
namespace {
// Socket values hold Winsock SOCKET handles; this casts one back for the Winsock calls.
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }
}  // namespace

// Starts Winsock 2.2 once per process; later calls, from any thread, return the first result, so a
// failed start is not retried.
bool InitSockets() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

Socket OpenTcpSocket(int family, bool nonBlocking) {
  if (!InitSockets()) return kNoSocket;
  // WSA_FLAG_NO_HANDLE_INHERIT: the socket never leaks into a child process.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  // A socket that cannot be switched to non-blocking is closed here, so the caller gets kNoSocket
  // and has nothing to release.
  if (nonBlocking && !SetNonBlocking(static_cast<Socket>(s), true)) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

bool SetNonBlocking(Socket s, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(S(s), FIONBIO, &mode) == 0;
}

// Sets the receive and send time-outs to the same value; a failure of either setsockopt is not
// reported.
void SetSocketTimeouts(Socket s, int ms) {
  // Winsock takes the time-outs as a DWORD of milliseconds.
  DWORD value = static_cast<DWORD>(ms);
  ::setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

void SetNoDelay(Socket s) {
  BOOL on = TRUE;
  ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int ConnectSocket(Socket s, const sockaddr* address, size_t length) {
  return ::connect(S(s), address, static_cast<int>(length)) == 0 ? 0 : ::WSAGetLastError();
}

int PendingSocketError(Socket s) {
  int error = 0;
  int length = sizeof error;
  // SO_ERROR holds the result of a finished non-blocking connect; if the query itself fails, its
  // own error code is returned instead.
  if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return ::WSAGetLastError();
  return error;
}

long ReceiveSocket(Socket s, void* buffer, size_t size) {
  // recv takes an int length, so larger requests are capped: a 5 GB buffer reads at most
  // 0x7fffffff bytes per call.
  const int n = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  return ::recv(S(s), static_cast<char*>(buffer), n, 0);
}

void ShutdownSocket(Socket s) {
  if (s != kNoSocket) ::shutdown(S(s), SD_BOTH);
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(S(s));
}

// On this platform the socket itself serves as the shutdown handle, so releasing it does nothing.
Socket ShutdownHandleOf(Socket s) { return s; }
void ReleaseShutdownHandle(Socket) {}

int SocketError() { return ::WSAGetLastError(); }

std::string SocketErrorText(int code) { return SystemErrorText(code); }

// A non-blocking connect that has not finished yet answers WSAEWOULDBLOCK.
bool IsConnectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
bool IsConnectionRefused(int code) { return code == WSAECONNREFUSED; }
// WSAEWOULDBLOCK (no data yet) and WSAEINTR (interrupted call) both mean the same operation can be
// tried again.
bool IsRetryLater(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

// Emulates poll with select: each entry's requested events go into fd sets, and revents is rebuilt
// from what select left set.
int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].events & POLLIN) FD_SET(S(entries[i].socket), &readable);
    if (entries[i].events & POLLOUT) {
      FD_SET(S(entries[i].socket), &writable);
      FD_SET(S(entries[i].socket), &failed);  // where a refused connect shows
    }
  }
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument of select; a negative time-out passes no timeval and waits
  // without limit.
  const int r = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &tv);
  // -1 on a select error, 0 when the time-out passed with nothing ready; every revents stays 0
  // from the first loop.
  if (r <= 0) return r < 0 ? -1 : 0;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    const SOCKET s = S(entries[i].socket);
    if ((entries[i].events & POLLIN) && FD_ISSET(s, &readable)) entries[i].revents |= POLLIN;
    if ((entries[i].events & POLLOUT) && FD_ISSET(s, &writable)) entries[i].revents |= POLLOUT;
    if ((entries[i].events & POLLOUT) && FD_ISSET(s, &failed)) entries[i].revents |= POLLERR;
    if (entries[i].revents) ++ready;
  }
  return ready;
}

SocketWaker::~SocketWaker() { CloseSocket(m_handle); }

bool SocketWaker::Init() {
  // Init is idempotent: a second call keeps the existing socket.
  if (m_handle != kNoSocket) return true;
  if (!InitSockets()) return false;
  // A UDP socket on the loopback, connected to itself: Wake sends it one
  // byte, which is never read, so it stays readable.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Binding to port 0 lets the system pick a free loopback port; getsockname reads it back so the
  // socket can connect to its own address.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return false;
  }
  m_handle = static_cast<Socket>(s);
  return true;
}

void SocketWaker::Wake() {
  if (m_handle == kNoSocket) return;
  const char one = 1;
  ::send(S(m_handle), &one, 1, 0);
}

}  // namespace qor_platform
