// A condition that comes again and again while it lasts (a full message
// queue, a video queue still over its delay after the last drop) is logged
// when it begins and, with how often it came, when it ends; not once each
// time it comes. A sender that outpaces the player would otherwise write a
// line per message.
//
// Holds no lock: its owner guards it (or owns it on one thread).
#pragma once
#include <cstdint>

class RepeatEpisode {
 public:
  // The condition came. True when it begins an episode: log the beginning now.
  bool Occur() {
    ++m_count;
    if (m_open) return false;
    m_open = true;
    return true;
  }
  // The condition has cleared. True when an episode was open: log its end
  // now; *count is how often the condition came during it (the first time
  // included). The next Occur begins a new episode.
  bool End(int64_t* count) {
    if (!m_open) return false;
    if (count) *count = m_count;
    m_open = false;
    m_count = 0;
    return true;
  }
  bool Open() const { return m_open; }

 private:
  bool m_open = false;
  int64_t m_count = 0;
};
