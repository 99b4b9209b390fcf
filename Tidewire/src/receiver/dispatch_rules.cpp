/*
 * Pure checks and parsers that the item dispatch applies to stream bytes and values, plus
 * StreamTimeline, the only type here that keeps state. The size functions go from the
 * configuration to the SPS found in it, then through the codec's SPS parser, then to the size
 * bounds. The record and distance readers work on packet and payload bytes as given.
 * StreamTimeline::Place must see every stream time in arrival order, because each call moves its
 * newest time and offset.
 */
#include "receiver/dispatch_rules.h"

#include <cmath>
#include <cstring>

#include "common/hevc_sps.h"
#include "parse/h264_sps.h"

namespace tidewire {

bool IsValidVideoSize(int64_t width, int64_t height) {
  // The sides arrive as int64_t, so the product cannot overflow: 16888 x 16888 passes both side
  // checks but fails the area check.
  return width >= 1 && height >= 1 && width <= kMaxVideoSide && height <= kMaxVideoSide &&
         width * height <= kMaxVideoArea;
}

int ClampSubStreamCount(int announced) {
  // Zero or negative counts become 1 and 7 becomes 4, so a stream always gets at least one
  // sub-stream.
  if (announced < 1) return 1;
  return announced > 4 ? 4 : announced;
}

int FindSpsInConfig(const uint8_t* data, size_t size, int codecId) {
  uint8_t header;
  if (codecId == 7) {
    header = 0x67;
  } else if (codecId == 12) {
    header = 0x42;
  } else {
    return -1;
  }
  if (!data) return -1;
  // The window starts at i = 4, so a start code at offset 0 is matched with its header byte at
  // offset 4; a size under 5 finds nothing.
  for (size_t i = 4; i < size; ++i) {
    if (data[i - 4] == 0 && data[i - 3] == 0 && data[i - 2] == 0 && data[i - 1] == 1 && data[i] == header)
      return static_cast<int>(i);
  }
  return -1;
}

bool VideoSizeFromConfig(const uint8_t* data, size_t size, int codecId, int* width, int* height) {
  int at = FindSpsInConfig(data, size, codecId);
  // The size cap keeps the int cast of size below from wrapping, so the length handed to the
  // parsers stays positive.
  if (at < 0 || size > static_cast<size_t>(INT32_MAX)) return false;
  const uint8_t* sps = data + at;
  int length = static_cast<int>(size) - at;
  int64_t w = 0, h = 0;
  if (codecId == 7) {
    H264SpsInfo info;
    if (!ParseH264Sps(sps, length, &info)) return false;
    w = info.width;
    h = info.height;
  } else {
    int hw = 0, hh = 0;
    if (!GetHEVC_SpsSize(sps, length, &hw, &hh)) return false;
    // Going through uint32_t turns a negative parsed value into a huge one, which IsValidVideoSize
    // then rejects.
    w = static_cast<uint32_t>(hw);
    h = static_cast<uint32_t>(hh);
  }
  if (!IsValidVideoSize(w, h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

const uint8_t* FindDiyDataRecord(const uint8_t* data, size_t size) {
  static const uint8_t kMarker[4] = {0x12, 0x34, 0x56, 0x78};
  if (!data || size < 80) return nullptr;
  for (size_t t = 0; t <= 9; ++t) {
    if (size < 80 + t) break;  // the marker would lie before the packet
    // The record of kDiyDataRecordSize bytes ends t bytes before the end: for size 100 and t 0 the
    // marker sits at 20 and the record spans 24..99.
    const uint8_t* at = data + size - 80 - t;
    if (std::memcmp(at, kMarker, 4) == 0) return at + 4;
  }
  return nullptr;
}

bool ReadStitchDistance(const uint8_t* data, size_t size, float* distance) {
  if (!data || size < 4) return false;
  // The float is assembled byte by byte, so the result does not depend on the host's byte order.
  uint32_t bits = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                  static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  std::memcpy(distance, &bits, 4);
  return true;
}

bool StitchDistanceChanged(float last, float next) { return std::fabs(next - last) > 0.001f; }

uint8_t CameraHevcHeaderByte(uint8_t byte) {
  if (byte == 0x65) return 0x28;
  if (byte == 0x21) return 0x02;
  return byte;
}

int64_t StreamTimeline::Place(int64_t pts, bool* restarted) {
  bool began = false;
  // The first time only sets the newest time, so the first stretch keeps offset 0.
  if (!m_started) {
    m_started = true;
    m_newest = pts;
  } else if (pts < m_newest - kTimelineJumpBackMs) {
    // For example, newest 5000, offset 0 and pts 0 give offset 5040, so the new stretch is placed
    // at 5040, 40 ms past the old newest.
    m_offset = m_newest + m_offset + kTimelineGapMs - pts;
    m_newest = pts;
    began = true;
  } else if (pts > m_newest) {
    m_newest = pts;
  }
  if (restarted) *restarted = began;
  return pts + m_offset;
}

}  // namespace tidewire
