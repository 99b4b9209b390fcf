// The one bit reader of the H.264 and HEVC parameter-set parsers (the HEVC
// SPS reader here, the player core's and the plug-in's H.264 SPS parsers):
// most significant bit first, over one NAL unit, dropping its
// emulation-prevention bytes as it reads, or over an RBSP that a parser has
// already made of its own copy.
//
// Reads past the end yield 0 bits and set `overrun`; an Exp-Golomb code with
// more than 31 leading zeros (no valid parameter-set field has one) sets it
// too and reads as 0. The flag is sticky, so a parser can check it once at
// the end. Works in place over the caller's bytes; no allocation, no shared
// state. Header-only, so that a fuzz target compiling a parser compiles (and
// instruments) the reader with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct NalBitReader {
  // A longer prefix cannot give a 32-bit value.
  static constexpr int kMaxExpGolombZeros = 31;

  const uint8_t* data = nullptr;  // not owned
  int32_t size = 0;
  int32_t position = 0;    // index of the next byte to load
  int32_t bitsLeft = 0;    // bits of currentByte not yet read (0 to 8)
  uint8_t currentByte = 0;
  int32_t zeroRun = 0;     // 0 bytes loaded in a row
  bool overrun = false;
  // Drop emulation-prevention bytes: a 03 loaded right after exactly two 00
  // bytes (00 00 03 reads as 00 00; a run of three or more zeros before 03
  // keeps it). False for bytes that are an RBSP already.
  bool removeEmulationPrevention = true;

  NalBitReader() = default;
  NalBitReader(const uint8_t* bytes, int32_t length, bool unescape = true) { Init(bytes, length, unescape); }
  void Init(const uint8_t* bytes, int32_t length, bool unescape = true) {
    data = bytes;
    size = bytes && length > 0 ? length : 0;
    position = 0;
    bitsLeft = 0;
    currentByte = 0;
    zeroRun = 0;
    overrun = false;
    removeEmulationPrevention = unescape;
  }

  // The next byte (emulation prevention applied); 0 at the end.
  uint8_t ReadByte() {
    if (position >= size) {
      overrun = true;
      return 0;
    }
    const uint8_t byte = data[position++];
    if (!removeEmulationPrevention) return byte;
    if (byte == 0) {
      ++zeroRun;
      if (zeroRun == 2 && position < size && data[position] == 0x03) {
        ++position;  // emulation-prevention byte
        zeroRun = 0;
      }
    } else {
      zeroRun = 0;
    }
    return byte;
  }

  uint32_t ReadBit() {
    if (bitsLeft == 0) {
      // At the end no byte is loaded, so the position stays at the end.
      if (position >= size) {
        overrun = true;
        return 0;
      }
      currentByte = ReadByte();
      bitsLeft = 8;
    }
    --bitsLeft;
    return (currentByte >> bitsLeft) & 1u;
  }

  // n bits, first one most significant; above 32 only the last 32 are kept.
  uint32_t ReadBits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 1) | ReadBit();
    return value;
  }

  // Unsigned Exp-Golomb ue(v).
  uint32_t ReadUE() {
    int zeros = 0;
    while (true) {
      if (AtEnd()) {
        overrun = true;
        return 0;
      }
      if (ReadBit() != 0) break;
      if (++zeros > kMaxExpGolombZeros) {
        overrun = true;
        return 0;
      }
    }
    const uint32_t suffix = ReadBits(zeros);
    return suffix + ((1u << zeros) - 1u);
  }
  // Signed Exp-Golomb se(v).
  int32_t ReadSE() { return SignedExpGolomb(ReadUE()); }

  // No bit is left to read.
  bool AtEnd() const { return bitsLeft == 0 && position >= size; }
  // Over an RBSP (no emulation prevention): bits read so far and bits left.
  uint64_t BitPosition() const { return static_cast<uint64_t>(position) * 8 - static_cast<uint64_t>(bitsLeft); }
  uint64_t BitsLeft() const { return static_cast<uint64_t>(size - position) * 8 + static_cast<uint64_t>(bitsLeft); }
  // Over an RBSP: goes on reading at bit `bit` of the data (the end when it
  // lies beyond).
  void SeekToBit(uint64_t bit) {
    bitsLeft = 0;
    zeroRun = 0;
    if (bit >= static_cast<uint64_t>(size) * 8) {
      position = size;
      return;
    }
    position = static_cast<int32_t>(bit / 8);
    const int within = static_cast<int>(bit % 8);
    if (within != 0) {
      currentByte = ReadByte();
      bitsLeft = 8 - within;
    }
  }

  // se(v) of an ue(v) code number: 0 -> 0, 1 -> 1, 2 -> -1, 3 -> 2, 4 -> -2.
  static int32_t SignedExpGolomb(uint32_t codeNum) {
    if (codeNum & 1u) return static_cast<int32_t>((codeNum >> 1) + 1);
    return -static_cast<int32_t>(codeNum >> 1);
  }
};

// The RBSP of a NAL unit on a copy of its own: every emulation-prevention
// byte dropped by NalBitReader's rule. The caller's bytes are not changed.
inline std::vector<uint8_t> RemoveEmulationPrevention(const uint8_t* data, int32_t size) {
  std::vector<uint8_t> rbsp;
  if (!data || size <= 0) return rbsp;
  rbsp.reserve(static_cast<size_t>(size));
  NalBitReader reader(data, size);
  while (reader.position < reader.size) rbsp.push_back(reader.ReadByte());
  return rbsp;
}
