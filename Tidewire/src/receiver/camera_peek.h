// The camera reader's connection made beside the FFmpeg reader's open of an
// rtmp URL, and the decision between the two roads.
//
// A server such as nginx starts a new subscriber's video at the next key
// frame; a camera reader that connected only once the FFmpeg reader had told
// the camera's stream apart would wait for the key frame after that one. So
// for rtmp URLs the camera reader connects at once, on a thread of its own,
// and keeps what it reads. A camera that is its own RTMP server may serve one
// player at a time, though: it answers the second connection only once the
// first has ended, or refuses it. So the decision never needs both
// connections at once:
//   - the peek tells the stream's format from its own tags (RoadDecision):
//     the camera's (its video sequence header opens with the camera's
//     signature), and the read thread abandons the FFmpeg open at once and
//     plays on the peek's connection; any other, and the peek closes its
//     connection, so that a one-player server serves the FFmpeg reader;
//   - the peek's connection fails or is refused: the FFmpeg reader decides
//     alone, and the camera road connects afresh if it comes to that;
//   - the FFmpeg reader decides first: the camera's stream takes the peek's
//     connection over (waiting for it when the server answers it only now
//     that the FFmpeg reader's has ended), any other dismisses it.
//
// Made and ended by the receiver's read thread; the peek's thread is the only
// one that uses the reader until the hand-over, after which only the read
// thread does. RtmpReader::interrupt (the receiver's stop) may come from any
// thread and ends the peek at once.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reader/rtmp_reader.h"
#include "stream/nalu_info.h"

// What the peek's tags say about the stream.
enum class PeekVerdict {
  kDeciding,  // nothing decisive yet
  kCamera,    // the camera's live format: the camera road takes the peek's connection
  kOther,     // another stream, or none could be told: the peek's connection is closed
};

// The decision from the tags of one stream, in the order received: the first
// video sequence header decides (the camera's signature at its start, as the
// FFmpeg reader tells the camera's stream apart), and so does a video tag of
// a codec the camera reader cannot read. A stream that has told nothing
// within kUndecidedSpanMs of sound and picture times, or kUndecidedTags
// tags, counts as another (an FFmpeg open left waiting on a one-player
// server must not run into its own time-out).
class RoadDecision {
 public:
  static constexpr int64_t kUndecidedSpanMs = 5000;
  static constexpr int kUndecidedTags = 2000;
  PeekVerdict Observe(int tagType, int64_t pts, const uint8_t* body, size_t size);
  PeekVerdict Verdict() const { return m_verdict; }

 private:
  PeekVerdict m_verdict = PeekVerdict::kDeciding;
  int m_tags = 0;
  int m_mediaTags = 0;
  int64_t m_lowPts = 0;
  int64_t m_highPts = 0;
};

class CameraPeek {
 public:
  // What one read of the peek delivered: its batches, in order, and the
  // chunk's byte count (for the input rate).
  struct Read {
    std::vector<std::pair<int64_t, NaluBatch>> batches;
    int bytes = 0;
  };
  // Items kept at most while the road is decided; beyond it the peek gives
  // up (closes) and the camera road connects afresh.
  static constexpr size_t kMaxKeptBytes = size_t{128} << 20;

  // Starts connecting to `url` and reading. `onVerdict` is called on the
  // peek's thread once the verdict is no longer kDeciding.
  CameraPeek(std::string url, std::function<void()> onVerdict);
  ~CameraPeek();
  CameraPeek(const CameraPeek&) = delete;
  CameraPeek& operator=(const CameraPeek&) = delete;

  // The reader, for the receiver's stop to interrupt.
  RtmpReader& reader() { return *m_reader; }
  // Any thread.
  PeekVerdict verdict() const { return m_verdict.load(); }
  // Any thread: the peek is connected and still deciding. A failed open of
  // the FFmpeg reader meanwhile may be the server turning away our own
  // second connection, not a fault of the stream.
  bool holdsConnection() const { return m_connected.load() && verdict() == PeekVerdict::kDeciding; }
  // The camera's stream: lets the read or connect under way finish, then
  // hands over the connected reader and what it read; null (and nothing)
  // when the peek did not get a connection that still stands.
  std::unique_ptr<RtmpReader> HandOver(std::vector<Read>* reads);
  // Any other stream: ends the read under way and closes the connection.
  void Dismiss();

 private:
  void Run();
  void Decide(PeekVerdict verdict, const char* why);

  const std::string m_url;
  const std::function<void()> m_onVerdict;
  std::unique_ptr<RtmpReader> m_reader;
  std::atomic<bool> m_handOver{false};
  std::atomic<bool> m_connected{false};
  std::atomic<PeekVerdict> m_verdict{PeekVerdict::kDeciding};
  // Peek thread until joined.
  bool m_usable = true;  // connected, nothing lost
  RoadDecision m_decision;
  std::vector<Read> m_reads;
  size_t m_keptBytes = 0;
  std::thread m_thread;
};
