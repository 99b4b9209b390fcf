// Publishes a live program (live_program.h) to an RTMP server such as nginx
// on a thread of its own, each tag when its time has come, so that a case
// played from the one-client server plays the same through a relay. Tags
// that are not audio, video or script data are left out (a relay would not
// pass them on).
#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "camera_publisher.h"
#include "live_program.h"

namespace twserver {

class ProgramPublisher {
 public:
  ProgramPublisher() = default;
  ~ProgramPublisher();
  ProgramPublisher(const ProgramPublisher&) = delete;
  ProgramPublisher& operator=(const ProgramPublisher&) = delete;

  // Connects to `url` (on the caller's thread) and starts sending.
  bool Start(const std::string& url, LiveProgram program, std::string* error = nullptr);
  void Stop();
  bool Failed() const { return m_failed.load(); }
  int64_t TagsSent() const { return m_tagsSent.load(); }
  int64_t MarkedSent() const { return m_markedSent.load(); }
  // Stream time of the newest video tag sent, -1 before any.
  int64_t NewestVideoSentMs() const { return m_newestVideo.load(); }

 private:
  void Run();

  LiveProgram m_program;
  tidewire_pub::RtmpPublisher m_publisher;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::atomic<int64_t> m_tagsSent{0};
  std::atomic<int64_t> m_markedSent{0};
  std::atomic<int64_t> m_newestVideo{-1};
};

}  // namespace twserver
