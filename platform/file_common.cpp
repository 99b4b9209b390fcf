// The parts of the file layer that every platform shares.
#include "platform/file.h"

#include <utility>

namespace qor_platform {

// Any error from the closing call is lost.
File::~File() { Close(); }

// The moved-from object is left holding kNone, so its destructor closes nothing.
File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNone)), m_error(other.m_error) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The target's own descriptor is closed before it takes the other's.
    Close();
    m_handle = std::exchange(other.m_handle, kNone);
    m_error = other.m_error;
  }
  return *this;
}

// Returns -1 when the open fails, otherwise the bytes read up to max, which are fewer for a short
// file or a read error.
int64_t ReadFileHead(const std::string& path, PathText text, void* buffer, size_t max) {
  File file;
  if (!file.Open(path, File::Access::kRead, text)) return -1;
  return static_cast<int64_t>(file.ReadSome(buffer, max));
}

}  // namespace qor_platform
