// What a live RTMP source plays, for the test servers and publishers of the
// plug-in's tests and benchmarks: a few head tags every player gets first
// (metadata, sequence headers), then a loop of tags repeated on one running
// timeline. The same program can be served by the one-client server or
// published to nginx, so a case runs unchanged on both.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera_publisher.h"
#include "flv_camera.h"

namespace twserver {

using tidewire_pub::Bytes;

struct ProgramTag {
  // 8 audio, 9 video, 18 script data: an FLV tag. Any other value is an RTMP
  // message of that type, which only a server of our own sends (a relay such
  // as nginx passes on audio, video and script data only).
  int type = 0;
  int64_t timeMs = 0;  // within the loop (head tags: ignored)
  Bytes body;
  bool key = false;  // a video key frame: a player's video may start here
  bool marked = false;  // counted apart when sent (a test's hostile messages)
};

struct LiveProgram {
  std::vector<ProgramTag> head;
  std::vector<ProgramTag> loop;  // ordered by time, all below periodMs
  int64_t periodMs = 0;

  bool Valid() const { return periodMs > 0 && !loop.empty(); }
  // Inserts `tag` into the loop after the tags of its time.
  void Insert(ProgramTag tag);
};

// The tags one player is sent, in order, on the program's running timeline
// (loop r plays from stream time r x periodMs). A player that joins at stream
// time `joinMs` starts as a live relay starts a new subscriber: sound and data
// from `joinMs` on, video from the first key frame at or after `joinMs`.
class PlayerTimeline {
 public:
  PlayerTimeline(const LiveProgram& program, int64_t joinMs);
  const ProgramTag& Tag() const { return m_program.loop[m_index]; }
  int64_t TimeMs() const { return m_round * m_program.periodMs + Tag().timeMs; }
  // Stream time of the first video tag this player gets.
  int64_t VideoFromMs() const { return m_videoFrom; }
  void Advance();

 private:
  void Step();
  bool Skipped() const;

  const LiveProgram& m_program;
  int64_t m_round = 0;
  size_t m_index = 0;
  int64_t m_videoFrom = 0;
};

// The camera's live format (head: metadata, the camera's sequence header and
// the AAC configuration; loop: one camera frame per unit of the shortest
// sub-stream, the sound interleaved by time), from the same options as the
// camera publisher (url, frames, realtime and keepSentBytes are not used).
LiveProgram CameraProgram(const tidewire_pub::CameraStreamOptions& options);
// The tags of an FLV file (as the ffmpeg command line writes it): script
// data and sequence headers before the first coded frame make the head, the
// rest the loop (times from the first coded frame on). False when the file
// does not read as FLV or holds no coded frame.
bool FlvFileProgram(const std::string& path, LiveProgram* out);

}  // namespace twserver
