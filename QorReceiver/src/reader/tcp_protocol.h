// The raw TCP camera protocol: the 16-byte message header, the address
// text, the parameter sets a stream is described by, and the pts timeline.
// Pure functions and small value types; any thread.
//
// A message is a big-endian header followed by `length` bytes of H.264 in
// Annex-B form; messages follow each other without gaps:
//   0  4  magic 0x12345678 (the bytes 12 34 56 78)
//   4  2  key-frame flag (non-zero: key frame)
//   6  2  reserved
//   8  4  pts, microseconds, signed 32-bit
//   12 4  payload length
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kStreamMarker = 0x12345678;
constexpr size_t kUserProtocolHeaderSize = 16;
constexpr uint16_t kDefaultTcpPort = 6666;
// Longest address text accepted ("a.b.c.d:port" needs 21).
constexpr size_t kMaxTcpAddressLength = 127;

// A message slot holds 1 MiB at first and grows for larger messages up to
// kMaxTcpMessageBytes (an 8K key frame is several MiB). Larger messages are
// skipped whole; a length of 2^31 or more is refused as a broken stream.
constexpr uint32_t kInitialSlotBytes = 1u << 20;
constexpr uint32_t kMaxTcpMessageBytes = 32u << 20;
constexpr uint32_t kRefusedTcpLength = 1u << 31;

// Fields in host order.
struct UserProtocolHeader {
  uint32_t magic = 0;
  uint16_t keyFrame = 0;
  uint16_t reserved = 0;
  int32_t pts = 0;
  uint32_t length = 0;
};

// Reads the 16 header bytes; true when they begin with the marker.
bool ReadUserProtocolHeader(const uint8_t* bytes, UserProtocolHeader* out);
// The 16 bytes of a header (for tests and benchmarks that play the camera).
void WriteUserProtocolHeader(const UserProtocolHeader& header, uint8_t* bytes);

// What to do with a message of `length` payload bytes.
enum class TcpLengthRule { kSkipEmpty, kAccept, kSkipTooLarge, kRefuse };
TcpLengthRule ClassifyTcpLength(uint32_t length);

// "a.b.c.d:port": the host before the last ':' and the decimal port after
// it; 6666 when there is no ':' or no digits after it. False for a null or
// too long text, a host that is not a dotted IPv4 address, or a port above
// 65535 (or 0).
bool ParseTcpAddress(const char* address, std::string* host, uint16_t* port);

// The reader's time-out: the host's seconds, at least 1 (0 would make every
// wait give up before it began).
int EffectiveTcpTimeout(int timeoutSeconds);

// The parameter sets kept while Open looks for them, each with its 4-byte
// start code, as received.
struct TcpParameterSets {
  std::vector<uint8_t> sps;  // at most 100 bytes
  std::vector<uint8_t> pps;  // at most 64 bytes
};
// Examines one payload: when its first two NAL units (each introduced by
// 00 00 00 01, the first followed by a second start code) are an SPS and/or a
// PPS within the size limits, keeps them in *sets (replacing earlier ones)
// and returns true. Otherwise *sets is left as it was.
bool TakeParameterSets(const uint8_t* payload, size_t length, TcpParameterSets* sets);

// Widens the header's signed 32-bit pts to a 64-bit timeline: the first pts
// is taken as it is; each later one moves the timeline by the signed 32-bit
// difference from the previous, so the wrap at 2^31 continues upwards.
class PtsUnwrapper {
 public:
  int64_t Next(int32_t raw);
  void Reset() { m_started = false; }

 private:
  bool m_started = false;
  int32_t m_lastRaw = 0;
  int64_t m_last = 0;
};
