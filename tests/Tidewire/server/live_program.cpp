/*
 * Builds the programs the test servers play and walks one through for a single player.
 * CameraProgram synthesizes a loop of camera frames with AAC interleaved by time, and
 * FlvFileProgram splits an FLV file into head tags and a loop rebased to the first coded frame.
 * PlayerTimeline keeps a round counter and an index into the loop, so stream time is round times
 * the period plus the tag's loop time. Only video tags before the first key frame at or after the
 * join are skipped.
 */
#include "live_program.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace twserver {

using namespace tidewire_pub;

// upper_bound with a strict comparison lands after every tag of equal time, so tags of one time
// keep their insertion order and the loop stays sorted.
void LiveProgram::Insert(ProgramTag tag) {
  auto at = std::upper_bound(loop.begin(), loop.end(), tag.timeMs,
                             [](int64_t time, const ProgramTag& t) { return time < t.timeMs; });
  loop.insert(at, std::move(tag));
}

// Needs a program where Valid() holds: periodMs is a divisor here and Tag() indexes the loop. A
// join at or below 0 starts at round 0, loop time 0. Example: period 1000 and join 2500 give round
// 2 and within 500.
PlayerTimeline::PlayerTimeline(const LiveProgram& program, int64_t joinMs) : m_program(program) {
  const int64_t period = program.periodMs;
  m_round = joinMs > 0 ? joinMs / period : 0;
  const int64_t within = joinMs > 0 ? joinMs % period : 0;
  // The first key frame at or after the join, in this round or the next.
  m_videoFrom = -1;
  // In the join's own round, tags before `within` come out below joinMs and are passed over. So a
  // key frame earlier in the loop is found in the next round, at most one round later.
  for (int64_t round = m_round; round <= m_round + 1 && m_videoFrom < 0; ++round) {
    for (const ProgramTag& tag : program.loop) {
      const int64_t time = round * period + tag.timeMs;
      if (tag.type == kTagVideo && tag.key && time >= joinMs) {
        m_videoFrom = time;
        break;
      }
    }
  }
  if (m_videoFrom < 0) m_videoFrom = joinMs;  // a loop without key frames: video at once
  // Starts at the first tag at or after `within`. Past the last tag, it wraps to index 0 of the
  // next round.
  m_index = static_cast<size_t>(std::lower_bound(program.loop.begin(), program.loop.end(), within,
                                                 [](const ProgramTag& t, int64_t time) { return t.timeMs < time; }) -
                                program.loop.begin());
  if (m_index == program.loop.size()) {
    m_index = 0;
    ++m_round;
  }
  while (Skipped()) Step();
}

// Wrapping past the loop's end moves the timeline one period on, so TimeMs keeps rising across
// rounds.
void PlayerTimeline::Step() {
  if (++m_index == m_program.loop.size()) {
    m_index = 0;
    ++m_round;
  }
}

// Only video before the chosen key frame is dropped; sound, script data and other message types
// play from the join on.
bool PlayerTimeline::Skipped() const { return Tag().type == kTagVideo && TimeMs() < m_videoFrom; }

void PlayerTimeline::Advance() {
  do {
    Step();
  } while (Skipped());
}

// Gives an empty, invalid program (period 0) for no sub-streams, a non-positive fps or zero
// frames. The frame count is the shortest sub-stream's. Example: 20 frames at 10 fps give a 2000
// ms period. Frame times truncate, so at 30 fps frame 1 is at 33 ms.
LiveProgram CameraProgram(const CameraStreamOptions& options) {
  LiveProgram program;
  if (options.subStreams.empty() || options.fps <= 0) return program;
  size_t frames = options.subStreams[0].units.size();
  for (const HevcStream& s : options.subStreams) frames = std::min(frames, s.units.size());
  if (frames == 0) return program;
  program.periodMs = static_cast<int64_t>(frames) * 1000 / options.fps;
  // Trailerless streams get no metadata or camera sequence header, and their frames carry only the
  // first sub-stream's units.
  if (!options.trailerless) {
    program.head.push_back({kTagScript, 0, MetadataBody(0, 0, options.fps), false});
    const int announced =
        options.announcedSubStreams > 0 ? options.announcedSubStreams : static_cast<int>(options.subStreams.size());
    program.head.push_back(
        {kTagVideo, 0, CameraSequenceHeaderBody(announced, options.subStreams[0].parameterSets, options.extraInfo),
         false});
  }
  const AacStream* audio = options.audio;
  const bool withAudio = audio && !audio->frames.empty() && audio->sampleRate > 0;
  if (withAudio) program.head.push_back({kTagAudio, 0, AacBody(0, audio->audioSpecificConfig), false});
  size_t audioFrame = 0;
  for (size_t frame = 0; frame < frames; ++frame) {
    const int64_t frameMs = static_cast<int64_t>(frame) * 1000 / options.fps;
    // Sound up to this frame's time first, as the camera interleaves it.
    while (withAudio) {
      // Each AAC frame spans 1024 samples. At 48000 Hz, frame 1 falls at 21 ms, and it goes in
      // before any video frame at or after that time. Sound frames repeat cyclically when the
      // source holds fewer than needed.
      const int64_t audioMs = static_cast<int64_t>(audioFrame) * 1024 * 1000 / audio->sampleRate;
      if (audioMs > frameMs) break;
      program.loop.push_back({kTagAudio, audioMs, AacBody(1, audio->frames[audioFrame % audio->frames.size()]), false});
      ++audioFrame;
    }
    std::vector<Bytes> sections;
    for (const HevcStream& s : options.subStreams) sections.push_back(s.units[frame].bytes);
    const bool key = options.subStreams[0].units[frame].key;
    std::vector<SideRecord> records;
    if (options.sideData) records = options.sideData(static_cast<int>(frame));
    Bytes body = options.trailerless ? AnnexBFrameBody(key, sections[0]) : CameraFrameBody(key, sections, records);
    program.loop.push_back({kTagVideo, frameMs, std::move(body), key});
    if (options.endOfSequenceAfter) {
      const int pause = options.endOfSequenceAfter(static_cast<int>(frame));
      // A negative value from the callback adds nothing. Otherwise an end-of-sequence tag follows
      // the frame at the same time.
      if (pause >= 0) program.loop.push_back({kTagVideo, frameMs, EndOfSequenceBody(pause == 1), false});
    }
  }
  while (withAudio) {
    const int64_t audioMs = static_cast<int64_t>(audioFrame) * 1024 * 1000 / audio->sampleRate;
    // The strict bound keeps every loop tag below periodMs, as the loop requires.
    if (audioMs >= program.periodMs) break;
    program.loop.push_back({kTagAudio, audioMs, AacBody(1, audio->frames[audioFrame % audio->frames.size()]), false});
    ++audioFrame;
  }
  return program;
}

// *out is reset before any check, so a false return leaves an empty program.
bool FlvFileProgram(const std::string& path, LiveProgram* out) {
  std::ifstream in(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *out = LiveProgram();
  if (data.size() < 13 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') return false;
  // The header's big-endian data offset, plus 4 bytes for the first previous-tag-size field, is
  // where the first tag starts.
  size_t p = ((size_t{data[5]} << 24) | (size_t{data[6]} << 16) | (size_t{data[7]} << 8) | data[8]) + 4;
  bool coded = false;
  int64_t first = 0, lastVideo = -1, videoStep = 40;
  while (p + 11 <= data.size()) {
    const uint8_t* t = data.data() + p;
    const size_t size = (size_t{t[1]} << 16) | (size_t{t[2]} << 8) | t[3];
    // The fourth timestamp byte is the high 8 bits of a signed 32-bit time.
    const int64_t time = static_cast<int32_t>((uint32_t{t[7]} << 24) | (uint32_t{t[4]} << 16) | (uint32_t{t[5]} << 8) | t[6]);
    // A tag cut short by the end of the file ends the walk. The tags before it are kept.
    if (p + 11 + size > data.size()) break;
    ProgramTag tag;
    tag.type = t[0] & 0x1F;
    tag.body.assign(t + 11, t + 11 + size);
    p += 11 + size + 4;
    // A video body with packet type 0, or an AAC (format 10) body with packet type 0, counts as a
    // sequence header. Only those before the first coded frame go to the head; later ones stay in
    // the loop.
    const bool sequenceHeader = size >= 2 && ((tag.type == kTagVideo && tag.body[1] == 0) ||
                                              (tag.type == kTagAudio && (tag.body[0] >> 4) == 10 && tag.body[1] == 0));
    if (!coded && (tag.type == kTagScript || sequenceHeader)) {
      out->head.push_back(std::move(tag));
      continue;
    }
    if (!coded) first = time;
    coded = true;
    tag.timeMs = std::max<int64_t>(time - first, 0);
    if (tag.type == kTagVideo) {
      tag.key = size >= 1 && (tag.body[0] >> 4) == 1;
      // videoStep is the last positive gap between video times, 40 ms if there is none. Video at
      // 0, 40, …, 960 gives a 1000 ms period.
      if (lastVideo >= 0 && tag.timeMs > lastVideo) videoStep = tag.timeMs - lastVideo;
      lastVideo = std::max(lastVideo, tag.timeMs);
    }
    out->loop.push_back(std::move(tag));
  }
  if (out->loop.empty() || lastVideo < 0) return false;
  out->periodMs = lastVideo + videoStep;
  // The stable sort keeps file order among equal times. Tags at or past the period, such as sound
  // beyond the last frame's span, are then dropped.
  std::stable_sort(out->loop.begin(), out->loop.end(),
                   [](const ProgramTag& a, const ProgramTag& b) { return a.timeMs < b.timeMs; });
  while (!out->loop.empty() && out->loop.back().timeMs >= out->periodMs) out->loop.pop_back();
  return true;
}

}  // namespace twserver
