// TCP sockets as the raw TCP camera reader and the live plug-in's RTMP
// connection use them: BSD sockets on Linux, Winsock 2 on Windows. Sockets
// are handed around as Socket (a descriptor, or a Winsock SOCKET), never
// inherited by child processes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace qor_platform {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Winsock's start-up, once per process (kept until the process ends); true
// at once on Linux. Every other call here needs it on Windows.
bool InitSockets();

// A stream socket of `family` (AF_INET, AF_INET6), blocking or not;
// kNoSocket on failure (SocketError() says why).
Socket OpenTcpSocket(int family, bool nonBlocking);
bool SetNonBlocking(Socket s, bool nonBlocking);
// Receive and send time-outs in milliseconds (SO_RCVTIMEO, SO_SNDTIMEO).
void SetSocketTimeouts(Socket s, int ms);
void SetNoDelay(Socket s);
// connect(): 0, or the system's error code.
int ConnectSocket(Socket s, const sockaddr* address, size_t length);
// The outcome of a non-blocking connect once the socket is writable
// (SO_ERROR): 0 when connected.
int PendingSocketError(Socket s);
// recv(): bytes received, 0 when the peer closed, -1 on failure (SocketError()).
long ReceiveSocket(Socket s, void* buffer, size_t size);
// Ends both directions at once: a thread blocked on the socket returns.
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);

// A handle on the same connection that another thread may shut down while
// the owner closes its own at any time (a duplicate descriptor on Linux,
// which cannot be reused behind the caller's back; on Windows the socket
// itself, so the owner must forget it before closing the socket).
Socket ShutdownHandleOf(Socket s);
void ReleaseShutdownHandle(Socket handle);
#ifdef _WIN32
constexpr bool kShutdownHandleIsTheSocket = true;
#else
constexpr bool kShutdownHandleIsTheSocket = false;
#endif

// The error of the last failed call on this thread (errno, WSAGetLastError).
int SocketError();
std::string SocketErrorText(int code);
bool IsConnectInProgress(int code);   // a non-blocking connect goes on
bool IsConnectionRefused(int code);
bool IsRetryLater(int code);          // nothing to receive yet, or interrupted

// poll() over sockets: entries of {socket, POLLIN and/or POLLOUT}; returns
// the number of ready entries, 0 on time-out, -1 on failure. POLLERR in
// revents marks a failed connect. (Windows: select(), which reports a
// refused connect at once, unlike WSAPoll on older systems.)
struct PollEntry {
  Socket socket;
  short events;
  short revents;
};
int PollSockets(PollEntry* entries, size_t count, int timeoutMs);

// A wake-up that PollSockets waits on beside the sockets: readable for good
// once Wake has been called (an eventfd on Linux; on Windows a loopback UDP
// socket that has sent itself a byte).
class SocketWaker {
 public:
  SocketWaker() = default;
  ~SocketWaker();
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  bool Init();
  void Wake();
  Socket Handle() const { return m_handle; }
  // Waits up to `ms` for the wake-up; true when it came.
  bool Wait(int ms);

 private:
  Socket m_handle = kNoSocket;
};

}  // namespace qor_platform
