/*
 * Reads MP4 boxes through a byte source: FileSource reads a regular file by offset, and
 * MemorySource copies from a caller's buffer. Both refuse any read that would pass the source's
 * size. BoxStream keeps one position over the source, and Read advances it only when the whole
 * read succeeds. ReadHeader and FindBox both handle the 32-bit size, the 64-bit size and the size
 * that runs to the end of the file. FindBox steps over non-matching siblings by their sizes.
 */
#include "box_stream.h"

#include <cstring>

namespace atomscope {

bool FileSource::Open(const std::string& path) {
  // Only a regular file opens: a FIFO named by mistake cannot hang the call.
  if (!m_file.Open(path, qor_platform::File::Access::kRead, qor_platform::PathText::kUtf8)) return false;
  const int64_t size = m_file.Size();
  // A negative size means the length cannot be told, so the file is closed again and the open
  // fails.
  if (size < 0) {
    m_file.Close();
    return false;
  }
  m_size = static_cast<uint64_t>(size);
  return true;
}

bool FileSource::ReadAt(uint64_t offset, void* buffer, size_t n) {
  // The offset is checked first so that m_size - offset cannot underflow; n is compared to that
  // remainder, not offset + n, so a huge n cannot wrap. Size 100, offset 90, n 20: 20 > 10 fails.
  if (!m_file.IsOpen() || offset > m_size || n > m_size - offset) return false;
  return m_file.ReadAt(offset, buffer, n);
}

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t n) {
  if (offset > m_size || n > m_size - offset) return false;
  // A read of 0 bytes succeeds without copying, even at offset == size.
  if (n) std::memcpy(buffer, m_data + offset, n);
  return true;
}

bool BoxStream::Read(void* buffer, size_t n) {
  if (!m_source.ReadAt(m_pos, buffer, n)) return false;
  m_pos += n;
  return true;
}

bool BoxStream::ReadU8(uint8_t& v) { return Read(&v, 1); }

bool BoxStream::ReadU32(uint32_t& v) {
  uint8_t b[4];
  if (!Read(b, 4)) return false;
  v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  return true;
}

bool BoxStream::ReadU64(uint64_t& v) {
  uint32_t hi, lo;
  if (!ReadU32(hi) || !ReadU32(lo)) return false;
  v = (uint64_t(hi) << 32) | lo;
  return true;
}

bool BoxStream::ReadHeader(BoxHeader& header, uint32_t& type) {
  uint64_t start = m_pos;
  uint32_t size32;
  if (!ReadU32(size32) || !ReadU32(type)) return false;
  BoxHeader h;
  h.start = start;
  if (size32 == 1) {
    uint64_t large;
    if (!ReadU64(large)) return false;
    // A 64-bit size below 16 cannot hold its own 16-byte header.
    if (large < 16) return false;
    h.size = large;
    h.headerSize = 16;
  } else if (size32 == 0) {
    // A box at 100 in a 1000-byte file gets size 900.
    h.size = FileSize() - start;
  } else if (size32 < 8) {
    return false;
  } else {
    h.size = size32;
  }
  header = h;
  return true;
}

bool BoxStream::FindBox(uint32_t name, BoxHeader& found, bool quiet) {
  for (;;) {
    const uint64_t start = m_pos;
    uint32_t size32, type;
    if (!ReadU32(size32) || !ReadU32(type)) {
      if (!quiet) Print("not find box");
      return false;
    }
    // A match is returned with its size as stored; only sizes of skipped boxes are checked.
    if (type == name) {
      BoxHeader h;
      h.start = start;
      if (size32 == 1) {
        uint64_t large;
        if (!ReadU64(large)) {
          if (!quiet) Print("not find box");
          return false;
        }
        h.size = large;
        h.headerSize = 16;
      } else if (size32 == 0) {
        h.size = FileSize() - start;
      } else {
        h.size = size32;
      }
      found = h;
      return true;
    }
    if (type == 0) {
      if (!quiet) Print("box is null");
      return false;
    }
    if (size32 == 1) {
      uint64_t large;
      if (!ReadU64(large)) {
        if (!quiet) Print("not find box");
        return false;
      }
      // A size that cannot hold its own header would stall or move the walk
      // backwards; one past the end of the file cannot be skipped.
      if (large < 16 || large > FileSize() - start) return false;
      m_pos = start + large;
    } else if (size32 < 8) {
      // 0: the box runs to the end of the file; 2 to 7: invalid.
      return false;
    } else {
      // Here size32 is at least 8, so each step moves forward. A size past the end makes the next
      // ReadU32 fail, which prints "not find box".
      m_pos = start + size32;
    }
  }
}

}  // namespace atomscope
