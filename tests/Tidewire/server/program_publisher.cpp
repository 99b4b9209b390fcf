/*
 * Relays a live program to an RTMP server on its own thread. Start connects on the caller's
 * thread, then Run writes the head at time zero and each timeline tag once the steady clock,
 * counted from when Run began, reaches that tag's time. Only audio, video and script tags go out;
 * a failed write sets m_failed and ends the thread, and Stop joins the thread before closing the
 * publisher.
 */
#include "program_publisher.h"

#include <chrono>

namespace twserver {

ProgramPublisher::~ProgramPublisher() { Stop(); }

bool ProgramPublisher::Start(const std::string& url, LiveProgram program, std::string* error) {
  Stop();
  if (!program.Valid()) {
    if (error) *error = "the program has no tags";
    return false;
  }
  m_program = std::move(program);
  m_stop = false;
  m_failed = false;
  // Connecting before the thread starts lets a refused connection make Start itself fail.
  if (!m_publisher.Connect(url, error)) return false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void ProgramPublisher::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_publisher.Close();
}

void ProgramPublisher::Run() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto relayed = [](int type) {
    return type == tidewire_pub::kTagAudio || type == tidewire_pub::kTagVideo || type == tidewire_pub::kTagScript;
  };
  for (const ProgramTag& tag : m_program.head) {
    if (relayed(tag.type) && !m_publisher.WriteTag(tag.type, 0, tag.body)) {
      m_failed = true;
      return;
    }
  }
  PlayerTimeline timeline(m_program, 0);
  while (!m_stop.load()) {
    const int64_t due = timeline.TimeMs();
    // Sleeps in slices of at most 5 ms, so Stop is seen soon even while the next tag is far off.
    while (!m_stop.load() && Clock::now() < start + std::chrono::milliseconds(due)) {
      std::this_thread::sleep_for(std::min<Clock::duration>(start + std::chrono::milliseconds(due) - Clock::now(),
                                                            std::chrono::milliseconds(5)));
    }
    if (m_stop.load()) break;
    const ProgramTag& tag = timeline.Tag();
    if (relayed(tag.type)) {
      if (!m_publisher.WriteTag(tag.type, static_cast<uint32_t>(due), tag.body)) {
        m_failed = true;
        return;
      }
      ++m_tagsSent;
      if (tag.marked) ++m_markedSent;
      // A plain store is enough because only this thread writes the value.
      if (tag.type == tidewire_pub::kTagVideo) m_newestVideo.store(due);
    }
    timeline.Advance();
  }
}

}  // namespace twserver
