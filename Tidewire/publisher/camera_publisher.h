// A publisher of the camera's live format for tests, the sample host and the
// benchmark: FLV tags written with librtmp's RTMP_Write to an RTMP server
// (nginx with the rtmp module, its max_message raised to hold a camera frame
// of four sub-streams).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flv_camera.h"
#include "media_source.h"

struct RTMP;

namespace tidewire_pub {

// One publishing connection. Not thread-safe: one thread writes.
class RtmpPublisher {
 public:
  RtmpPublisher() = default;
  ~RtmpPublisher();
  RtmpPublisher(const RtmpPublisher&) = delete;
  RtmpPublisher& operator=(const RtmpPublisher&) = delete;

  // Connects and starts publishing `url` (rtmp://host:port/app/stream), with
  // an outgoing chunk size of 64 KiB.
  bool Connect(const std::string& url, std::string* error = nullptr);
  // Writes one FLV tag (header, body, previous-tag-size) with RTMP_Write.
  bool WriteTag(int type, uint32_t timeMs, const Bytes& body);
  bool Connected() const;
  void Close();

 private:
  RTMP* m_rtmp = nullptr;
  std::vector<char> m_url;  // librtmp points into it
};

// What the publisher sent in one camera frame.
struct SentFrame {
  int frame = 0;                  // 0, 1, ... in sending order
  uint32_t timeMs = 0;            // the tag's time
  bool key = false;
  std::vector<Bytes> sections;    // per sub-stream, Annex B as the receiver must deliver it
  std::vector<SideRecord> records;
  int64_t writtenUs = 0;          // steady clock (microseconds) when RTMP_Write returned
};

struct CameraStreamOptions {
  std::string url;
  // One to four sub-streams of the same size and parameter sets; frame i of
  // the stream carries unit i (modulo the shortest stream's length) of each.
  std::vector<HevcStream> subStreams;
  const AacStream* audio = nullptr;  // optional; frames interleaved by time
  int fps = 30;
  int frames = 0;              // frames to send; 0: until Stop
  bool realtime = true;        // pace frames by their time; false: as fast as the server takes them
  uint32_t firstTimeMs = 0;    // time of the first tag
  Bytes extraInfo;             // entry 1 of the sequence header
  int announcedSubStreams = 0; // the count the sequence header announces; 0: subStreams.size()
  bool keepSentBytes = true;   // keep SentFrame::sections (tests); false keeps only times
  bool trailerless = false;    // plain Annex B frames of sub-stream 0 (no trailer, no camera sequence header)
  // Side data of frame i (records with negative types), sent before the
  // section records; null: none.
  std::function<std::vector<SideRecord>(int frame)> sideData;
  // After frame i: -1 nothing, 0 end of sequence with pause flag false, 1 with
  // the pause flag set; null: never.
  std::function<int(int frame)> endOfSequenceAfter;
};

// Publishes a camera stream on a thread of its own.
class CameraPublisher {
 public:
  CameraPublisher() = default;
  ~CameraPublisher();
  CameraPublisher(const CameraPublisher&) = delete;
  CameraPublisher& operator=(const CameraPublisher&) = delete;

  // Connects (on the caller's thread) and starts sending: metadata, the
  // sequence header (the camera's, with sub-stream 0's parameter sets), the
  // AAC configuration, then the frames.
  bool Start(CameraStreamOptions options, std::string* error = nullptr);
  // Stops sending and closes the connection (the server unpublishes).
  void Stop();
  // While held, nothing is sent and the connection stays open (a camera
  // that stalls).
  void Hold(bool on) { m_hold.store(on); }
  bool Finished() const { return m_finished.load(); }
  bool Failed() const { return m_failed.load(); }
  int FramesSent() const { return m_framesSent.load(); }
  std::vector<SentFrame> Sent() const;

 private:
  void Run();
  bool SendFrame(int frame, uint32_t timeMs);

  CameraStreamOptions m_options;
  RtmpPublisher m_publisher;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_hold{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_failed{false};
  std::atomic<int> m_framesSent{0};
  mutable std::mutex m_sentLock;  // guards m_sent
  std::vector<SentFrame> m_sent;
};

}  // namespace tidewire_pub
