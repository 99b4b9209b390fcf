#include "reader/rtmp_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include "common/url_mask.h"
#include "platform/sigpipe_guard.h"
#include "platform/socket.h"
#include "reader/camera_format.h"
#include "reader/library_hooks.h"
#include "tamrel_logger.h"

namespace {

constexpr int kConnectPollSliceMs = 50;

void SetTimeouts(qor_platform::Socket fd) { qor_platform::SetSocketTimeouts(fd, kRtmpSocketTimeoutMs); }

}  // namespace

RtmpReader::RtmpReader() = default;

RtmpReader::~RtmpReader() { close(); }

void RtmpReader::interrupt() {
  mInterrupted.store(true);
  std::lock_guard<std::mutex> lock(mSocketLock);
  qor_platform::ShutdownSocket(mShutdownFd);
}

// The TCP connection of librtmp's connect step, made here so that it is
// bounded (kRtmpSocketTimeoutMs) and ends at once on interrupt(); the socket
// gets both time-outs before anything is sent or received. Then librtmp's
// own second step (handshake and connect message) runs on it. 0 or the
// connect step's code.
int RtmpReader::connectSocket(RTMP* rtmp) {
  static const char kFunc[] = "RtmpReader::open";
  std::string host(rtmp->Link.hostname.av_val ? rtmp->Link.hostname.av_val : "",
                   rtmp->Link.hostname.av_val ? rtmp->Link.hostname.av_len : 0);
  std::string port = std::to_string(rtmp->Link.port ? rtmp->Link.port : 1935);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (host.empty() || !qor_platform::InitSockets() || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 ||
      !found) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't resolve host %s", host.c_str());
    return kRtmpConnectFailed;
  }
  qor_platform::Socket fd = qor_platform::OpenTcpSocket(found->ai_family, false);
  if (fd == qor_platform::kNoSocket) {
    freeaddrinfo(found);
    return kRtmpConnectFailed;
  }
  {
    std::lock_guard<std::mutex> lock(mSocketLock);
    mShutdownFd = qor_platform::ShutdownHandleOf(fd);
  }
  SetTimeouts(fd);
  qor_platform::SetNonBlocking(fd, true);
  int r = qor_platform::ConnectSocket(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (r != 0 && qor_platform::IsConnectInProgress(r)) {
    r = -1;
    for (int waited = 0; waited < kRtmpSocketTimeoutMs && !mInterrupted.load(); waited += kConnectPollSliceMs) {
      qor_platform::PollEntry pfd{fd, POLLOUT, 0};
      if (qor_platform::PollSockets(&pfd, 1, kConnectPollSliceMs) > 0) {
        r = qor_platform::PendingSocketError(fd) == 0 ? 0 : -1;
        break;
      }
    }
  }
  if (r != 0 || mInterrupted.load()) {
    forgetShutdownHandle();
    qor_platform::CloseSocket(fd);
    return mInterrupted.load() ? kRtmpInterrupted : kRtmpConnectFailed;
  }
  qor_platform::SetNonBlocking(fd, false);
  qor_platform::SetNoDelay(fd);
  rtmp->m_sb.sb_socket = static_cast<int>(fd);
  rtmp->m_sb.sb_timedout = FALSE;
  rtmp->m_pausing = 0;
  rtmp->m_fDuration = 0.0;
  return RTMP_Connect1(rtmp, nullptr) ? 0 : kRtmpConnectFailed;
}

int RtmpReader::open(const std::string& url) {
  static const char kFunc[] = "RtmpReader::open";
  qor_platform::SigpipeGuard sigpipe;
  close();
  if (mInterrupted.load()) return kRtmpInterrupted;
  tidewire::QuietRtmpLog();
  RTMP* rtmp = RTMP_Alloc();
  if (!rtmp) return -2;
  RTMP_Init(rtmp);
  rtmp->Link.timeout = kRtmpSocketTimeoutMs / 1000;
  // librtmp keeps pointers into the URL text for the handle's life.
  mUrl.assign(url.begin(), url.end());
  mUrl.push_back('\0');
  int result = 0;
  if (!RTMP_SetupURL(rtmp, mUrl.data())) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "RTMP_SetupURL failed: %s", qor_common::MaskUrls(url).c_str());
    result = kRtmpSetupUrlFailed;
  } else if (rtmp->Link.socksport != 0) {
    // Through a SOCKS proxy librtmp makes the connection itself.
    if (!RTMP_Connect(rtmp, nullptr)) result = kRtmpConnectFailed;
  } else {
    result = connectSocket(rtmp);
  }
  if (result == 0 && rtmp->m_sb.sb_socket >= 0) {
    SetTimeouts(rtmp->m_sb.sb_socket);
    std::lock_guard<std::mutex> lock(mSocketLock);
    if (mShutdownFd == qor_platform::kNoSocket) mShutdownFd = qor_platform::ShutdownHandleOf(rtmp->m_sb.sb_socket);
  }
  if (result == 0) {
    if (mInterrupted.load()) {
      result = kRtmpInterrupted;
    } else if (!RTMP_ConnectStream(rtmp, 0)) {
      result = mInterrupted.load() ? kRtmpInterrupted : kRtmpConnectStreamFailed;
    }
  }
  mRtmp = rtmp;
  if (result != 0) close();
  return result;
}

bool RtmpReader::isConnected() const { return mRtmp && RTMP_IsConnected(mRtmp); }

int RtmpReader::read(NaluBatchHandler handler) {
  static const char kFunc[] = "RtmpReader::read";
  qor_platform::SigpipeGuard sigpipe;
  if (!mRtmp) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "RTMP open function has to be called before read");
    return kRtmpNotOpen;
  }
  if (!RTMP_IsConnected(mRtmp)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "connection lost");
    return kRtmpConnectionLost;
  }
  if (mBuffer.empty()) mBuffer.resize(kRtmpReadBufferSize);
  int n = RTMP_Read(mRtmp, reinterpret_cast<char*>(mBuffer.data() + mKept), static_cast<int>(mBuffer.size() - mKept));
  if (mInterrupted.load()) return kRtmpInterrupted;
  if (n < 0) {
    // librtmp keeps answering a failed read with the same failure while its
    // socket may still count as connected; closing makes the caller open
    // again instead of reading a dead stream in a tight loop.
    close();
    return n;
  }
  if (n == 0) {
    // librtmp answers 0 both when the server ended the stream (the
    // publisher left: "nothing more comes") and when its socket timed out or
    // the connection dropped. Only the first is the end of the stream; the
    // others are failures, after which the caller connects again.
    if (mRtmp->m_read.status == RTMP_READ_COMPLETE) return 0;
    const bool timedOut = RTMP_IsTimedout(mRtmp);
    if (timedOut) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "read timed out");
    } else {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "connection lost");
    }
    close();
    return timedOut ? kRtmpReadTimedOut : kRtmpConnectionLost;
  }
  const size_t total = mKept + static_cast<size_t>(n);
  const size_t walked =
      static_cast<size_t>(ParseCameraChunk(mBuffer.data(), static_cast<int>(total), &mConfigSent, handler, mTagWatch));
  mKept = total - walked;
  if (mKept > 0 && walked > 0) std::memmove(mBuffer.data(), mBuffer.data() + walked, mKept);
  // The tag begun at the buffer's start must fit whole (with room for the
  // next read's first bytes when it already does).
  const int64_t needed = FlvTagBytes(mBuffer.data(), static_cast<int64_t>(mKept));
  if (needed > static_cast<int64_t>(mBuffer.size())) {
    mBuffer.resize(static_cast<size_t>(std::min<int64_t>(needed, kMaxFlvTagBytes)));
  }
  return n;
}

void RtmpReader::forgetShutdownHandle() {
  std::lock_guard<std::mutex> lock(mSocketLock);
  qor_platform::ReleaseShutdownHandle(mShutdownFd);
  mShutdownFd = qor_platform::kNoSocket;
}

void RtmpReader::close() {
  mKept = 0;  // a tag begun on this connection never ends on the next one
  // Where the handle is the socket itself, nothing may shut it down once
  // librtmp has closed it (its number may come back for another socket).
  if (qor_platform::kShutdownHandleIsTheSocket) forgetShutdownHandle();
  if (mRtmp) {
    qor_platform::SigpipeGuard sigpipe;
    RTMP_Close(mRtmp);
    RTMP_Free(mRtmp);
    mRtmp = nullptr;
  }
  forgetShutdownHandle();
}
