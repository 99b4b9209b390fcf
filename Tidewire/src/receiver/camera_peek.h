// The camera reader's connection made beside the FFmpeg reader's open of an
// rtmp URL. A server such as nginx starts a new subscriber's video at the
// next key frame, and the FFmpeg reader tells the camera's stream apart only
// once that frame (behind its dummy header) has come; a camera reader that
// connected only then would wait for the key frame after it. So for rtmp
// URLs the camera reader connects at once on a thread of its own and keeps
// what it reads, and when the FFmpeg reader answers "camera" the read loop
// takes the connection over, with everything read so far, and plays from the
// first key frame. For any other stream the peek is dismissed and its
// connection closed.
//
// Made and ended by the receiver's read thread; the peek's thread is the only
// one that uses the reader until the hand-over, after which only the read
// thread does. RtmpReader::interrupt (the receiver's stop) may come from any
// thread and ends the peek at once.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader/rtmp_reader.h"
#include "stream/nalu_info.h"

class CameraPeek {
 public:
  // What one read of the peek delivered: its batches, in order, and the
  // chunk's byte count (for the input rate).
  struct Read {
    std::vector<std::pair<int64_t, NaluBatch>> batches;
    int bytes = 0;
  };
  // Items kept at most while the FFmpeg reader decides; beyond it the peek
  // gives up (closes) and the camera road connects afresh.
  static constexpr size_t kMaxKeptBytes = size_t{128} << 20;

  // Starts connecting to `url` and reading.
  explicit CameraPeek(std::string url);
  ~CameraPeek();
  CameraPeek(const CameraPeek&) = delete;
  CameraPeek& operator=(const CameraPeek&) = delete;

  // The reader, for the receiver's stop to interrupt.
  RtmpReader& reader() { return *m_reader; }
  // The camera's stream: lets the read under way finish, then hands over the
  // connected reader and what it read; null (and nothing) when the peek did
  // not get a connection that still stands.
  std::unique_ptr<RtmpReader> HandOver(std::vector<Read>* reads);
  // Any other stream: ends the read under way and closes the connection.
  void Dismiss();

 private:
  void Run();

  const std::string m_url;
  std::unique_ptr<RtmpReader> m_reader;
  std::atomic<bool> m_handOver{false};
  bool m_usable = true;  // peek thread until joined: connected, nothing lost
  std::vector<Read> m_reads;  // peek thread until joined
  size_t m_keptBytes = 0;
  std::thread m_thread;
};
