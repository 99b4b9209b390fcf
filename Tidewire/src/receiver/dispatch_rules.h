// The item dispatch's decisions on bytes and values, kept apart from the
// receiver so that they can be checked on their own. Any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tidewire {

// Largest picture side and area a sub-stream may announce: HEVC level 6.2
// (the largest either codec defines) allows 16888 x 2111 or 8192 x 4352,
// never more than 35651584 luma samples. Anything beyond comes from a
// corrupt or hostile parameter set and would size textures and buffers.
constexpr int kMaxVideoSide = 16888;
constexpr int64_t kMaxVideoArea = 35651584;
bool IsValidVideoSize(int64_t width, int64_t height);

// The sub-stream count a stream announces, brought into 1..4 (the pacing
// clocks track four sub-streams).
int ClampSubStreamCount(int announced);

// Where the SPS NAL unit (its header byte) starts in a decoder configuration
// of Annex-B parameter sets: the first position i >= 4 after 00 00 00 01
// whose byte is 0x67 (H.264, codec 7) or 0x42 (HEVC, codec 12); -1 when
// none is, or for another codec.
int FindSpsInConfig(const uint8_t* data, size_t size, int codecId);

// The picture size from a decoder configuration; false (and nothing
// written) when no SPS is found, it does not parse, or the size is not
// valid.
bool VideoSizeFromConfig(const uint8_t* data, size_t size, int codecId, int* width, int* height);

// The 76-byte user record of a key frame: the bytes after the stream marker
// 12 34 56 78 placed 80 + t bytes before the packet's end, for t = 0 to 9,
// first match wins; null when the packet is shorter than 80 bytes or no
// marker is there.
constexpr int kDiyDataRecordSize = 76;
const uint8_t* FindDiyDataRecord(const uint8_t* data, size_t size);

// The stitch distance of a STITCH_DISTANCE payload (little-endian float);
// false when it holds fewer than 4 bytes.
bool ReadStitchDistance(const uint8_t* data, size_t size, float* distance);
// Whether a new distance differs enough from the last one to report.
bool StitchDistanceChanged(float last, float next);

// Byte 4 of a sub-stream 0 packet of an HEVC camera stream: the H.264 slice
// header bytes the camera writes there (0x65 IDR, 0x21 non-IDR) become the
// first byte of HEVC's IDR_N_LP (0x28) and TRAIL_R (0x02) headers.
uint8_t CameraHevcHeaderByte(uint8_t byte);

// One timeline for everything a receiver queues, across publisher restarts
// and reconnections. A publisher that starts again begins its timestamps
// again (at 0, or wherever its clock stands): a stream time more than
// kTimelineJumpBackMs below the newest one of the current stretch starts a
// new stretch, whose times continue the timeline kTimelineGapMs after the
// newest time placed so far. So decoded frames, the pacing clocks, the
// decoders' last timestamps and the queues never compare a new frame with
// the old timeline (where it would count as not newer and be thrown away),
// and sound and pictures of the new stretch keep their relation. Smaller
// steps back (B-frames, audio and video interleaved a little apart) stay
// within a stretch and are passed on as they are.
constexpr int64_t kTimelineJumpBackMs = 1000;
constexpr int64_t kTimelineGapMs = 40;

class StreamTimeline {
 public:
  // The receiver's time for stream time `pts` (ms) of a video packet or an
  // audio frame; *restarted (when given) tells whether it began a stretch.
  int64_t Place(int64_t pts, bool* restarted = nullptr);
  // Added to the current stretch's stream times.
  int64_t Offset() const { return m_offset; }

 private:
  bool m_started = false;
  int64_t m_newest = 0;  // newest stream time of the current stretch
  int64_t m_offset = 0;
};

}  // namespace tidewire
