// Positioned reading of box headers over a file or a memory buffer, and the
// box finder that walks sibling headers forward from the current position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace atomscope {

// Where the bytes come from. Reads past the end fail; nothing is cached.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly n bytes at offset; false when fewer are there.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
  virtual uint64_t Size() const = 0;
};

// A regular file opened read-only (binary), by a UTF-8 path; closed by the
// destructor.
class FileSource : public ByteSource {
 public:
  // False when the path cannot be opened or is not a regular file (a FIFO or
  // a device would block or never end).
  bool Open(const std::string& path);
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override;
  uint64_t Size() const override { return m_size; }

 private:
  qor_platform::File m_file;
  uint64_t m_size = 0;
};

// Bytes held by the caller (the fuzz target).
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override;
  uint64_t Size() const override { return m_size; }

 private:
  const uint8_t* m_data;
  size_t m_size;
};

// Diagnostic sink: the library prints to standard output, the fuzzer nowhere.
using MessageSink = void (*)(const char* text);

// A box header as found: `size` is the whole box (header included) with
// size 0 (runs to the end of the file) and the 64-bit form resolved.
struct BoxHeader {
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t headerSize = 8;  // 8, or 16 with a 64-bit size
  uint64_t ContentStart() const { return start + headerSize; }
  // Saturates: a 64-bit size near 2^64 must not wrap to an earlier offset.
  uint64_t End() const { return size > UINT64_MAX - start ? UINT64_MAX : start + size; }
};

// A read position over a source, with big-endian readers.
class BoxStream {
 public:
  BoxStream(ByteSource& source, MessageSink sink) : m_source(source), m_sink(sink) {}

  uint64_t Tell() const { return m_pos; }
  void Seek(uint64_t pos) { m_pos = pos; }
  void Skip(uint64_t n) { m_pos = (n > UINT64_MAX - m_pos) ? UINT64_MAX : m_pos + n; }
  uint64_t FileSize() const { return m_source.Size(); }
  // Bytes between the position and the end of the file.
  uint64_t Available() const { return m_pos < FileSize() ? FileSize() - m_pos : 0; }

  bool Read(void* buffer, size_t n);
  bool ReadU8(uint8_t& v);
  bool ReadU32(uint32_t& v);
  bool ReadU64(uint64_t& v);
  // Reads the header at the position: type and size resolved as in BoxHeader.
  // False when it cannot be read or its size cannot hold its own header.
  bool ReadHeader(BoxHeader& header, uint32_t& type);

  // Walks box headers forward from the position to the end of the file (not
  // limited to a parent box). On a match the header is stored and the
  // position is right after it (after the 64-bit size when there is one).
  // A header of type 0 prints "box is null"; the end of the file prints
  // "not find box". A size of 0 (runs to the end) or 2 to 7, and a 64-bit
  // size smaller than its header or reaching past the end of the file, end the
  // search without a match. `quiet` suppresses the two messages.
  bool FindBox(uint32_t name, BoxHeader& found, bool quiet = false);

  void Print(const char* text) const {
    if (m_sink) m_sink(text);
  }

 private:
  ByteSource& m_source;
  MessageSink m_sink;
  uint64_t m_pos = 0;
};

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

}  // namespace atomscope
