#include "box_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace atomscope {

FileSource::~FileSource() {
  if (m_fd >= 0) ::close(m_fd);
}

bool FileSource::Open(const char* path) {
  // O_NONBLOCK so that a FIFO named by mistake cannot hang the open; regular
  // files ignore the flag for reads.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileSource::ReadAt(uint64_t offset, void* buffer, size_t n) {
  if (m_fd < 0 || offset > m_size || n > m_size - offset) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t n) {
  if (offset > m_size || n > m_size - offset) return false;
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
    if (large < 16) return false;
    h.size = large;
    h.headerSize = 16;
  } else if (size32 == 0) {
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
      m_pos = start + size32;
    }
  }
}

}  // namespace atomscope
