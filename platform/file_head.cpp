/*
 * Reads the start of a file into a buffer: the byte count ReadSome reports, or -1 if opening
 * fails.
 */
#include "platform/file.h"

namespace qor_platform {

int64_t ReadFileHead(const std::string& path, PathText text, void* buffer, size_t max) {
  File file;
  if (!file.Open(path, File::Access::kRead, text)) return -1;
  return static_cast<int64_t>(file.ReadSome(buffer, max));
}

}  // namespace qor_platform
