/*
 * Encodes and decodes the 16-byte big-endian message header, sorts payload lengths into skip,
 * accept or refuse, parses "a.b.c.d:port" text, and picks out an SPS and a PPS from the first NAL
 * units of a payload. PtsUnwrapper carries state across calls to widen 32-bit pts values onto a
 * 64-bit timeline; everything else keeps no state.
 */
#include "reader/tcp_protocol.h"

#include <cstring>

#include "platform/socket.h"

namespace {

// Both limits include the 4-byte start code.
constexpr size_t kMaxSpsBytes = 100;  // with its start code
constexpr size_t kMaxPpsBytes = 64;
// The NAL unit type is the low five bits of the byte after the start code.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Offset of the next 00 00 00 01 at or after `from`, or `length`.
size_t FindStartCode(const uint8_t* data, size_t length, size_t from) {
  // The i + 4 <= length bound keeps the search inside the buffer; a buffer under 4 bytes returns
  // length at once. Only the 4-byte start code is found.
  for (size_t i = from; i + 4 <= length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return i;
  }
  return length;
}

// Keeps one unit (start code included) as the SPS or the PPS; false when it
// is neither or too long.
bool KeepUnit(const uint8_t* unit, size_t size, TcpParameterSets* sets) {
  // A size of 4 or less is a bare start code with no type byte.
  if (size <= 4) return false;
  int type = unit[4] & 0x1F;
  if (type == kNalSps && size <= kMaxSpsBytes) {
    sets->sps.assign(unit, unit + size);
    return true;
  }
  if (type == kNalPps && size <= kMaxPpsBytes) {
    sets->pps.assign(unit, unit + size);
    return true;
  }
  return false;
}

}  // namespace

bool ReadUserProtocolHeader(const uint8_t* bytes, UserProtocolHeader* out) {
  // Every field is filled even when the marker is wrong, so the caller can log the magic it found.
  out->magic = Be32(bytes);
  out->keyFrame = Be16(bytes + 4);
  out->reserved = Be16(bytes + 6);
  out->pts = static_cast<int32_t>(Be32(bytes + 8));
  out->length = Be32(bytes + 12);
  return out->magic == kStreamMarker;
}

void WriteUserProtocolHeader(const UserProtocolHeader& header, uint8_t* bytes) {
  PutBe32(header.magic, bytes);
  bytes[4] = static_cast<uint8_t>(header.keyFrame >> 8);
  bytes[5] = static_cast<uint8_t>(header.keyFrame);
  bytes[6] = static_cast<uint8_t>(header.reserved >> 8);
  bytes[7] = static_cast<uint8_t>(header.reserved);
  PutBe32(static_cast<uint32_t>(header.pts), bytes + 8);
  PutBe32(header.length, bytes + 12);
}

TcpLengthRule ClassifyTcpLength(uint32_t length) {
  // The order of the tests decides: 0 first, then 2^31 or more, then over 32 MiB. Example: 40 MiB
  // gives kSkipTooLarge, and 0x80000000 gives kRefuse.
  if (length == 0) return TcpLengthRule::kSkipEmpty;
  if (length >= kRefusedTcpLength) return TcpLengthRule::kRefuse;
  if (length > kMaxTcpMessageBytes) return TcpLengthRule::kSkipTooLarge;
  return TcpLengthRule::kAccept;
}

bool ParseTcpAddress(const char* address, std::string* host, uint16_t* port) {
  if (!address) return false;
  // strnlen reads at most one byte past the limit, so an unterminated long text is not scanned to
  // its end.
  size_t length = ::strnlen(address, kMaxTcpAddressLength + 1);
  if (length > kMaxTcpAddressLength) return false;
  std::string text(address, length);
  size_t colon = text.rfind(':');
  uint32_t value = kDefaultTcpPort;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    size_t n = 0;
    uint32_t parsed = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9' && parsed <= 65535) {
      parsed = parsed * 10 + static_cast<uint32_t>(digits[n] - '0');
      ++n;
    }
    if (n > 0) value = parsed;
    text.resize(colon);
  }
  if (value == 0 || value > 65535) return false;
  in_addr parsedHost{};
  // host and port are written only on success and are left as they were on any failure.
  if (!qor_platform::InitSockets() || ::inet_pton(AF_INET, text.c_str(), &parsedHost) != 1) return false;
  *host = text;
  *port = static_cast<uint16_t>(value);
  return true;
}

int EffectiveTcpTimeout(int timeoutSeconds) { return timeoutSeconds < 1 ? 1 : timeoutSeconds; }

bool TakeParameterSets(const uint8_t* payload, size_t length, TcpParameterSets* sets) {
  if (!payload || !sets) return false;
  size_t first = FindStartCode(payload, length, 0);
  if (first == length) return false;
  // The second search starts after the first start code. The third may find none; the second unit
  // then runs to the payload's end.
  size_t second = FindStartCode(payload, length, first + 4);
  if (second == length) return false;
  size_t third = FindStartCode(payload, length, second + 4);
  // Both units are checked before either is kept.
  TcpParameterSets candidate = *sets;
  if (!KeepUnit(payload + first, second - first, &candidate)) return false;
  if (!KeepUnit(payload + second, third - second, &candidate)) return false;
  *sets = std::move(candidate);
  return true;
}

int64_t PtsUnwrapper::Next(int32_t raw) {
  if (!m_started) {
    m_started = true;
    m_last = raw;
  } else {
    // Difference modulo 2^32, read as signed: a step across the wrap is small.
    uint32_t step = static_cast<uint32_t>(raw) - static_cast<uint32_t>(m_lastRaw);
    m_last += static_cast<int32_t>(step);
  }
  m_lastRaw = raw;
  return m_last;
}
