// QorPlayClock: where a player's play is on its timelines, in microseconds.
//
// - m_nCurrentVideoPts, m_nCurrentVariablePts: the frame last taken from the
//   show queue (the position the host reads, the render thread's end-of-play
//   test and the audio thread's start and variable-speed rules). The render
//   thread and the texture road note frames (NoteCurrentFrame); the frame
//   that left the queue last wins, whichever consumer notes it first:
//   m_positionLock guards m_positionOrder for that. The receive thread sets
//   them directly at the start of the demux loop and when a seek is served,
//   the render thread at the end of play, Close at the end.
// - m_nCurrentAudioPts: the audio packet the audio thread took last; the
//   receive thread resets it for a seek and after a live reconnection.
// - the heard clock (m_heardClock, guarded by m_heardClockLock): the audio
//   thread notes each block it queued into the audio output, the render
//   thread asks for the pts of the sample being heard.
// - m_downloadPosition: how far the input has been read (receive thread),
//   read by the host.
// - m_lastVideoPts: the input's last video packet, -1 while unknown (receive
//   thread; read by the decode and render threads). m_decVideoLastPts: the
//   last frame the video thread handed off (video thread).
// - m_videoEndPts: the last picture handed off when the video thread left
//   pictures out for lateness up to the input's end (video thread), -1
//   otherwise; the end of play takes the earlier of it and m_lastVideoPts.
// Every value is an atomic; the two locks are leaves.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/lock_order.h"
#include "core/qor_records.h"
#include "player/player_rules.h"

class QorPlayClock {
 public:
  int64_t VideoPts() const { return m_nCurrentVideoPts.load(); }
  int64_t VariablePts() const { return m_nCurrentVariablePts.load(); }
  // The frame that left the show queue as removal number `order` (see
  // CMessageQueue::Pop); a frame that left it earlier than the one noted
  // already changes nothing.
  void NoteCurrentFrame(const QorFrame* frame, uint64_t order);
  void SetVideoPts(int64_t pts) { m_nCurrentVideoPts = pts; }
  // The end of play after the queue ran empty: both video timelines at 0.
  void ResetVideo() {
    m_nCurrentVideoPts = 0;
    m_nCurrentVariablePts = 0;
  }

  int64_t AudioPts() const { return m_nCurrentAudioPts.load(); }
  void SetAudioPts(int64_t pts) { m_nCurrentAudioPts = pts; }

  // A seek has been served: nothing is played at the new place yet.
  void ResetForSeek() {
    m_nCurrentAudioPts = 0;
    m_nCurrentVideoPts = 0;
    m_videoEndPts = -1;
  }
  // Close: the three play positions and the download position at 0.
  void Reset() {
    m_downloadPosition = 0;
    m_nCurrentVideoPts = 0;
    m_nCurrentVariablePts = 0;
    m_nCurrentAudioPts = 0;
    m_videoEndPts = -1;
  }

  // The audio output's blocks (audio thread) and the sample being heard.
  void ResetHeard(int64_t bytesPerSecond);
  void NoteQueued(int64_t firstByte, int64_t bytes, int64_t ptsUs);
  // The audio clock of the sync rule: the pts of the sample at `heardBytes`
  // of the output's stream; without an output that can tell (heardBytes
  // negative) the pts of the packet the audio thread took last. False while
  // nothing queued has been heard yet.
  bool AudioClockUs(int64_t heardBytes, int64_t* ptsUs);

  int64_t DownloadPosition() const { return m_downloadPosition.load(); }
  void SetDownloadPosition(int64_t pts) { m_downloadPosition = pts; }

  int64_t LastVideoPts() const { return m_lastVideoPts.load(); }
  void SetLastVideoPts(int64_t pts) { m_lastVideoPts = pts; }
  // The last picture the video will show when the video thread left out
  // pictures for lateness up to the input's end (-1: none noted; video
  // thread). The end of play waits for the earlier of this and the input's
  // last video pts.
  void SetVideoEndPts(int64_t pts) { m_videoEndPts = pts; }
  int64_t EndOfVideoPts() const {
    const int64_t last = m_lastVideoPts.load(), end = m_videoEndPts.load();
    return end != -1 && (last == -1 || end < last) ? end : last;
  }
  int64_t DecodedLastPts() const { return m_decVideoLastPts.load(); }
  void SetDecodedLastPts(int64_t pts) { m_decVideoLastPts = pts; }

 private:
  std::atomic<int64_t> m_nCurrentVideoPts{0};
  std::atomic<int64_t> m_nCurrentVariablePts{0};
  std::atomic<int64_t> m_nCurrentAudioPts{0};
  QorMutex m_positionLock{QorLockRank::kLeaf, "m_positionLock"};  // guards m_positionOrder
  uint64_t m_positionOrder = 0;  // removal number of the frame behind m_nCurrentVideoPts
  QorMutex m_heardClockLock{QorLockRank::kLeaf, "m_heardClockLock"};  // guards m_heardClock
  HeardAudioClock m_heardClock;
  std::atomic<int64_t> m_downloadPosition{0};
  std::atomic<int64_t> m_lastVideoPts{-1};
  std::atomic<int64_t> m_videoEndPts{-1};
  std::atomic<int64_t> m_decVideoLastPts{-1};
};
