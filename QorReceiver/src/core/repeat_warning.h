// A warning that comes again and again while its cause lasts (a full
// message queue, a video queue cut back, packets dropped to keep the delay)
// is written at most once a second per kind, with how often it came since
// the line before and how much it stood for (messages held back, packets
// dropped): a sender that outpaces the player would otherwise write lines
// by the hundred a second.
//
// The first time is written at once; later times within the second are
// only counted, and the first time after it is written with their count.
// What is still counted when the owner stops (TakePending) gets one closing
// line.
//
// Holds no lock and reads no clock: its owner passes a steady clock's time
// and guards it (or uses it on one thread).
#pragma once
#include <cstdint>

class RepeatWarning {
 public:
  static constexpr int64_t kGapUs = 1000000;

  // How often the warning came, and what it stood for, since the last line.
  struct Tally {
    int64_t times = 0;
    int64_t amount = 0;
  };

  // The warning came at `nowUs`, standing for `amount`. True when a line is
  // due now: *tally then holds this time and the ones not written before it.
  bool Occur(int64_t nowUs, Tally* tally, int64_t amount = 1) {
    m_pending.times += 1;
    m_pending.amount += amount;
    if (m_written && nowUs - m_lastLineUs < kGapUs) return false;
    m_written = true;
    m_lastLineUs = nowUs;
    *tally = m_pending;
    m_pending = Tally();
    return true;
  }
  // The times counted and not written yet; the count starts again.
  Tally TakePending() {
    Tally pending = m_pending;
    m_pending = Tally();
    return pending;
  }

 private:
  bool m_written = false;
  int64_t m_lastLineUs = 0;
  Tally m_pending;
};
