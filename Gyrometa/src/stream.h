// Byte streams of the box model: a seekable input over an open file and
// outputs into a file or into memory. Every read is positioned explicitly and
// either fills the whole buffer or fails; every failure is sticky, so a
// loader or a writer checks once at the end of a step.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace spherical {

using qor_platform::PathText;

class InputStream {
 public:
  InputStream() = default;
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Opens a regular file for reading (or reading and writing), the path in
  // the stated encoding, and takes the file length.
  bool open(const char* path, bool writable, PathText text);
  // Wraps bytes in memory (fuzzing and tests); the bytes must outlive the stream.
  void openMemory(const uint8_t* data, size_t size);
  void close();
  bool isOpen() const { return m_file.IsOpen() || m_memory != nullptr; }
  // The open file; not open for a stream over memory.
  qor_platform::File& file() { return m_file; }

  uint64_t length() const { return m_length; }
  bool seek(uint64_t position);
  uint64_t tell() const { return m_position; }
  // Reads exactly size bytes at the current position; a short read fails.
  bool read(void* buffer, size_t size);
  bool readU8(uint8_t& value);
  bool readU16(uint16_t& value);
  bool readU32(uint32_t& value);
  bool readU64(uint64_t& value);
  bool readDouble(double& value);
  bool failed() const { return m_error; }

 private:
  qor_platform::File m_file;
  const uint8_t* m_memory = nullptr;
  uint64_t m_length = 0;
  uint64_t m_position = 0;
  bool m_error = false;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Appends at the current position; false (and sticky) when the bytes did not land.
  virtual bool write(const void* data, size_t size) = 0;
  bool writeU32(uint32_t value);
  bool writeU64(uint64_t value);
  // Appends length bytes of the input from offset (media data), through one
  // 1 MiB block at a time.
  virtual bool copyFrom(InputStream& input, uint64_t offset, uint64_t length);
  bool failed() const { return m_error; }

 protected:
  bool m_error = false;
};

// Collects the output in memory; the in-place road serialises moov here so it
// can be written to the file in one go.
class MemoryOutput : public OutputStream {
 public:
  bool write(const void* data, size_t size) override;
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Writes through a buffer to a file it does not own, starting at the file's
// current position; flush() must be called (and checked) before the file is
// synced or closed.
class FileOutput : public OutputStream {
 public:
  explicit FileOutput(qor_platform::File& file);
  ~FileOutput() override;
  bool write(const void* data, size_t size) override;
  // Lets the system copy between the two files (shared extents where the
  // file system allows); falls back to the block copy.
  bool copyFrom(InputStream& input, uint64_t offset, uint64_t length) override;
  bool flush();
  // The system's code of the failed write (errno, or GetLastError on Windows).
  int lastError() const { return m_file.LastError(); }

 private:
  bool writeAll(const void* data, size_t size);
  qor_platform::File& m_file;
  std::string m_buffer;
};

}  // namespace spherical
