// RtmpReader: reads the camera's live stream through librtmp and turns every
// FLV tag into a batch of stream items (camera_format.h).
//
// One thread (the receiver's read thread) calls open, read, isConnected and
// close. interrupt() may come from any thread: it ends a connect or a read
// under way at once (the socket is shut down) and makes every later open
// fail, so a receiver being destroyed never waits for a network time-out.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "reader/camera_format.h"
#include "stream/nalu_info.h"
#include "platform/socket.h"

struct RTMP;

// Failure codes of open besides the client's allocation (-2); each names the
// step that failed. Reported to the host as the receiver's error.
constexpr int kRtmpSetupUrlFailed = -31;
constexpr int kRtmpConnectFailed = -32;
constexpr int kRtmpConnectStreamFailed = -33;
constexpr int kRtmpInterrupted = -34;
// read: no data for kRtmpSocketTimeoutMs (the connection is closed).
constexpr int kRtmpReadTimedOut = -35;
// read: no client handle (open first), and the connection is gone.
constexpr int kRtmpNotOpen = -25;
constexpr int kRtmpConnectionLost = -14;
// Socket receive and send time-outs, also the bound of the TCP connect.
constexpr int kRtmpSocketTimeoutMs = 5000;
// The read buffer's size at first; it grows to hold a larger tag whole.
constexpr int kRtmpReadBufferSize = 10485760;

class RtmpReader {
 public:
  RtmpReader();
  ~RtmpReader();
  RtmpReader(const RtmpReader&) = delete;
  RtmpReader& operator=(const RtmpReader&) = delete;

  // Closes any connection, then connects and starts playing `url` (librtmp's
  // URL form: options may follow the address, separated by blanks). 0 when
  // the stream plays; otherwise the failing step's negative code, with no
  // client handle left behind.
  int open(const std::string& url);
  bool isConnected() const;
  // Reads one chunk and calls the handler once per whole tag: a tag that the
  // read brought only in part is kept and completed by the next reads (the
  // buffer grows to hold it, up to the largest RTMP message), so every tag
  // up to the server's message limit arrives. The chunk's byte count (> 0);
  // 0 when the server ended the stream (the publisher left); kRtmpReadTimedOut, kRtmpConnectionLost or the client's negative
  // code when the read failed, after which the reader is closed
  // (isConnected false); kRtmpNotOpen without a connection.
  int read(NaluBatchHandler handler);
  void close();
  // Any thread: see above. Not undone.
  void interrupt();
  // Every whole tag that later reads bring is shown to `watch` before it is
  // parsed; null: none. Set on the thread that reads.
  void setTagWatch(FlvTagWatch watch) { mTagWatch = std::move(watch); }

 private:
  int connectSocket(RTMP* rtmp);

  // Read thread only.
  RTMP* mRtmp = nullptr;
  std::vector<char> mUrl;  // the text librtmp's handle points into
  std::vector<uint8_t> mBuffer;
  size_t mKept = 0;  // bytes at mBuffer's start that the last walk left: a tag not yet whole
  bool mConfigSent = false;
  FlvTagWatch mTagWatch;

  std::atomic<bool> mInterrupted{false};
  // Guards mShutdownFd: a handle on the client's connection, kept so that
  // interrupt() can shut it down without racing librtmp's own close of its
  // socket (on Linux a duplicate descriptor, whose number is never reused
  // while interrupt may use it; on Windows the socket itself, forgotten
  // before librtmp closes it).
  mutable std::mutex mSocketLock;
  qor_platform::Socket mShutdownFd = qor_platform::kNoSocket;
  // Lets the shutdown handle go; interrupt() then no longer reaches the socket.
  void forgetShutdownHandle();
};
