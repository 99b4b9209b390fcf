// QorFileDemux: the demux loop of local files and progressive HTTP(S) files
// (the file and progressive player's DemuxProcess; the live player runs it
// too for an input of known duration over HTTP).
//
// It reads no further ahead than the read-ahead rule allows (QueuesFull),
// serves seeks (the newest request wins once the previous seek is done),
// empties the video decoder for a seek (ClearDecoderCache) and stays at the
// end of the input until the player is stopped.
//
// Threads: everything here runs on the player's receive thread; the members
// below are that thread's own. It shares the packet queues with the decode
// threads, the seek requests with the host's Seek, the video decoder (under
// its mutex) with the video decode thread, and the frame pool with the
// render side. While a seek is served it holds the seek lock, and inside it
// the stream records' lock and the video decoder mutex; it waits for the
// video thread's decoder call to end while holding the video packet queue's
// lock (the video thread takes that lock only between decoder calls).
#pragma once
#include <cstdint>

#include "player/player_rules.h"

class CQorBasePlayer;
class IQorReader;

class QorFileDemux {
 public:
  // httpStream: the download position follows the packets read (else the
  // input counts as downloaded from the start).
  QorFileDemux(CQorBasePlayer& player, bool httpStream);

  // Runs until the player is stopped; returns the last read result, or the
  // failing read's code once no packet has come for the reader's time-out.
  int Run(IQorReader* reader, int videoStreamIndex, int audioStreamIndex);

  // The read-ahead rule applied to the player's queues and clocks: true
  // while reading must wait.
  bool QueuesFull();
  // Makes the video decoder drop everything it holds, under its mutex, until
  // it reports that it is empty (or the player stops).
  void ClearDecoderCache(int64_t seekTime);

 private:
  // The seek service of one pass; the newest request, once the previous
  // seek is complete and the first picture has been decoded.
  void ServeSeek(IQorReader* reader);
  // Hands every frame waiting in the show queue (and an undrawn due frame)
  // back to the pool.
  void RecycleShownFrames();
  // Sleeps `us` microseconds, or less once the player is stopped.
  void WaitWhileRunning(int64_t us);

  CQorBasePlayer& m_player;
  const bool m_httpStream;
  int64_t m_totalDuration = 0;  // microseconds
  double m_fps = 0.0;
  bool m_foundFirstKeyVideoFrame = false;
  bool m_downloadFinish = false;  // the end of the input was read
  // The end of the input was logged since a packet was last read or a seek
  // served: at the end a file is read again every 100 ms, logged once.
  bool m_endLogged = false;
  int64_t m_lastVideoPts = -1;    // of the packets queued
  int64_t m_lastAudioPts = -1;
  int64_t m_lastWaitWarning = 0;  // "decoder hasn't init finish", once a second
  int64_t m_failedTarget = -1;    // request whose seek failed, and how often
  int m_seekFailures = 0;
  ReadFailureBackoff m_failedReads;
};
