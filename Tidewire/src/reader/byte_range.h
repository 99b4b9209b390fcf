// A bounded window over bytes of one FLV tag body: every read checks what is
// left, and the first read that would run past the end sets a sticky error,
// yields zeros and moves nothing, so parsing code stays straight-line.
#pragma once
#include <cstddef>
#include <cstdint>

class ByteRange {
 public:
  ByteRange(uint8_t* begin, uint8_t* end) : m_pos(begin), m_end(end) {}

  size_t Remaining() const { return static_cast<size_t>(m_end - m_pos); }
  bool Error() const { return m_error; }
  uint8_t* Position() const { return m_pos; }
  uint8_t* End() const { return m_end; }

  // True when n more bytes are there; otherwise sets the error.
  bool Need(size_t n) {
    if (Remaining() >= n) return true;
    m_error = true;
    return false;
  }
  uint8_t U8() { return Need(1) ? *m_pos++ : 0; }
  uint32_t U16() { return Need(2) ? Advance(2) : 0; }
  uint32_t U24() { return Need(3) ? Advance(3) : 0; }
  uint32_t U32() { return Need(4) ? Advance(4) : 0; }
  // The next n bytes (moved past), or null with the error set.
  uint8_t* Take(size_t n) {
    if (!Need(n)) return nullptr;
    uint8_t* at = m_pos;
    m_pos += n;
    return at;
  }
  bool Skip(size_t n) { return Take(n) != nullptr || n == 0; }

 private:
  // Big-endian value of the next n bytes (n <= 4, already checked).
  uint32_t Advance(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | *m_pos++;
    return v;
  }

  uint8_t* m_pos;
  uint8_t* m_end;
  bool m_error = false;
};
