/*
 * Byte streams for reading and writing the box model. InputStream reads big-endian values from a
 * file or from caller-owned memory through an explicit position; a read either fills its whole
 * buffer or fails and sets a sticky error flag. OutputStream turns integers into big-endian bytes
 * and copies input ranges one block at a time. MemoryOutput appends to a string. FileOutput
 * gathers writes into a block-sized buffer, so callers must flush it before relying on the file.
 */
#include "stream.h"

#include <cstring>
#include <memory>

namespace spherical {

namespace {
// Output is gathered into blocks of this size before it reaches the file, so
// the many small writes of a chunk-offset table cost one system call per block.
constexpr size_t kOutputBlock = 1 << 20;
}  // namespace

InputStream::~InputStream() { close(); }

bool InputStream::open(const char* path, bool writable, PathText text) {
  close();
  // A folder or a device is not a media file: the file layer refuses it
  // like a missing file.
  if (!m_file.Open(path, writable ? qor_platform::File::Access::kReadWrite : qor_platform::File::Access::kRead, text))
    return false;
  const int64_t size = m_file.Size();
  if (size < 0) {
    m_file.Close();
    return false;
  }
  m_length = static_cast<uint64_t>(size);
  // Callers must seek before their first read.
  m_position = m_length;  // opened "at its end", like the callers expect
  m_error = false;
  return true;
}

void InputStream::openMemory(const uint8_t* data, size_t size) {
  close();
  m_memory = data;
  m_length = size;
  m_position = size;
  m_error = false;
}

void InputStream::close() {
  m_file.Close();
  m_memory = nullptr;
}

bool InputStream::seek(uint64_t position) {
  // Any position is accepted; read rejects one past the end.
  m_position = position;
  return true;
}

bool InputStream::read(void* buffer, size_t size) {
  if (size == 0) return true;
  // The first test keeps the subtraction from wrapping. With length 100 and position 96, a read of
  // 8 fails because 8 > 4.
  if (m_position > m_length || size > m_length - m_position) {
    m_error = true;
    return false;
  }
  if (m_memory) {
    std::memcpy(buffer, m_memory + m_position, size);
    m_position += size;
    return true;
  }
  if (!m_file.ReadAt(m_position, buffer, size)) {
    m_error = true;
    return false;
  }
  m_position += size;
  return true;
}

bool InputStream::readU8(uint8_t& value) { return read(&value, 1); }

bool InputStream::readU16(uint16_t& value) {
  uint8_t b[2];
  if (!read(b, 2)) return false;
  // Big-endian: bytes 0x12 0x34 give 0x1234.
  value = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return true;
}

bool InputStream::readU32(uint32_t& value) {
  uint8_t b[4];
  if (!read(b, 4)) return false;
  value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  return true;
}

bool InputStream::readU64(uint64_t& value) {
  uint32_t hi = 0, lo = 0;
  if (!readU32(hi) || !readU32(lo)) return false;
  value = (uint64_t(hi) << 32) | lo;
  return true;
}

bool InputStream::readDouble(double& value) {
  uint64_t bits = 0;
  if (!readU64(bits)) return false;
  // The bits are copied rather than cast, so the stored pattern becomes the double unchanged.
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool OutputStream::writeU32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return write(b, 4);
}

bool OutputStream::writeU64(uint64_t value) {
  // The high half is written first; && skips the low half after a failure.
  return writeU32(static_cast<uint32_t>(value >> 32)) && writeU32(static_cast<uint32_t>(value));
}

bool OutputStream::copyFrom(InputStream& input, uint64_t offset, uint64_t length) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[kOutputBlock]);
  if (!input.seek(offset)) return false;
  while (length > 0) {
    // A 2.5 MiB copy moves 1 MiB, 1 MiB, then 0.5 MiB.
    size_t step = length > kOutputBlock ? kOutputBlock : static_cast<size_t>(length);
    if (!input.read(block.get(), step) || !write(block.get(), step)) return false;
    length -= step;
  }
  return true;
}

bool MemoryOutput::write(const void* data, size_t size) {
  // MemoryOutput never sets the flag itself; it only honours it.
  if (m_error) return false;
  m_bytes.append(static_cast<const char*>(data), size);
  return true;
}

FileOutput::FileOutput(qor_platform::File& file) : m_file(file) { m_buffer.reserve(kOutputBlock); }

FileOutput::~FileOutput() = default;

bool FileOutput::writeAll(const void* data, size_t size) {
  // Once a write fails, every later write and flush also fails.
  if (!m_file.Write(data, size)) m_error = true;
  return !m_error;
}

bool FileOutput::write(const void* data, size_t size) {
  if (m_error) return false;
  // A buffer holding 900 KiB plus a 200 KiB write exceeds 1 MiB, so the 900 KiB is flushed and the
  // 200 KiB buffered. A write of 1 MiB or more then goes straight to the file.
  if (m_buffer.size() + size > kOutputBlock) {
    if (!flush()) return false;
    if (size >= kOutputBlock) return writeAll(data, size);
  }
  m_buffer.append(static_cast<const char*>(data), size);
  return true;
}

bool FileOutput::copyFrom(InputStream& input, uint64_t offset, uint64_t length) {
  // Memory inputs and out-of-range requests take the block copy, where read reports a bad range.
  if (!input.file().IsOpen() || offset > input.length() || length > input.length() - offset)
    return OutputStream::copyFrom(input, offset, length);
  // Buffered bytes must reach the file before the copied range, or the output order would break.
  if (!flush()) return false;
  bool unsupported = false;
  if (m_file.CopyRangeFrom(input.file(), offset, length, &unsupported)) return true;
  if (unsupported) return OutputStream::copyFrom(input, offset, length);  // nothing copied yet: plain copy
  m_error = true;
  return false;
}

bool FileOutput::flush() {
  if (m_error) return false;
  if (m_buffer.empty()) return true;
  bool ok = writeAll(m_buffer.data(), m_buffer.size());
  // The buffer is emptied even after a failure; the sticky flag records that failure.
  m_buffer.clear();
  return ok;
}

}  // namespace spherical
