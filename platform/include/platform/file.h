// Files as the libraries read and rewrite them. Always binary (a Windows
// text-mode open would turn media bytes 0A into 0D 0A), always positioned
// explicitly or appended, and opened only when the name is a regular file:
// a folder, a device or a FIFO under the name is refused like a missing
// file and never blocks the caller.
//
// Paths are narrow text. Linux takes their bytes as they are; Windows turns
// them into UTF-16 by the encoding the caller states (the user's ANSI code
// page, or UTF-8) and opens them with the wide calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qor_platform {

enum class PathText {
  kCodePage,  // the user's default ANSI code page (CP_ACP)
  kUtf8,
};

class File {
 public:
  enum class Access { kRead, kReadWrite };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // An existing regular file, for reading or for reading and writing.
  bool Open(const std::string& path, Access access, PathText text);
  // For appending, created when missing (with the default permissions).
  bool OpenAppend(const std::string& path, PathText text);
  // A new file that did not exist, named `prefix` followed by a unique
  // suffix, for writing; its name goes to *path.
  bool CreateUnique(const std::string& prefix, PathText text, std::string* path);

  bool IsOpen() const { return m_handle != kNone; }
  // False when the system reported a failure while closing (a write that
  // had not landed yet).
  bool Close();

  // The current length in bytes; -1 on failure.
  int64_t Size();
  // Exactly n bytes at offset, or false.
  bool ReadAt(uint64_t offset, void* buffer, size_t n);
  // Up to n bytes from the current position; how many were read (0 at the
  // end or on failure).
  size_t ReadSome(void* buffer, size_t n);
  // Exactly n bytes at offset, or false.
  bool WriteAt(uint64_t offset, const void* data, size_t n);
  // Exactly n bytes at the current position (the end, for an append), or false.
  bool Write(const void* data, size_t n);
  // Makes sure the file can grow to `size` bytes without running out of
  // room midway: the blocks are allocated and the length becomes at least
  // `size` (posix_fallocate; on Windows the end of the file is moved).
  bool Reserve(uint64_t size);
  bool Truncate(uint64_t size);
  // The data and the length reach the disk.
  bool Sync();
  // Copies `length` bytes from `offset` of `source` to this file's current
  // position inside the system (shared extents where the file system allows).
  // False with *unsupported set when the system has no such copy between
  // these files and nothing was copied: the caller then copies itself.
  bool CopyRangeFrom(File& source, uint64_t offset, uint64_t length, bool* unsupported);
  // Gives this file the owner, group and permission bits of `source` as far
  // as the process may (nothing to do on Windows).
  void CopyOwnershipFrom(File& source);
  // Whether `path` names this very file (same volume and file id).
  bool IsFile(const std::string& path, PathText text);
  // errno (Linux) or GetLastError() (Windows) of the last call that failed.
  int LastError() const { return m_error; }

 private:
  static constexpr intptr_t kNone = -1;
  bool Fail();
  intptr_t m_handle = kNone;  // file descriptor, or Windows HANDLE
  int m_error = 0;
};

// The path with every link resolved and made absolute; empty when it
// cannot be resolved.
std::string ResolvedPath(const std::string& path, PathText text);
bool PathExists(const std::string& path, PathText text);
// The size of the file at path; -1 when there is none.
int64_t PathFileSize(const std::string& path, PathText text);
// Creates the folder's last level; false when it could not be made.
bool MakeFolder(const std::string& path, PathText text);
bool RemoveFile(const std::string& path, PathText text);
// Puts the file `from` in the place of `to`, replacing a file already there
// in one step (rename on Linux; ReplaceFileW, or MoveFileExW when nothing is
// there yet, on Windows). *error gets the system's code on failure.
bool ReplaceFileWith(const std::string& from, const std::string& to, PathText text, int* error = nullptr);
// Makes sure the folder entry of a file just renamed survives a crash (a
// rename on Windows is already durable with MOVEFILE_WRITE_THROUGH).
void SyncFolderOf(const std::string& path, PathText text);
// Reads the first bytes (at most max) of a regular file into buffer: the
// count read, or -1 when it cannot be opened. For small settings and key
// files: nothing blocks on a FIFO, and no buffer but the caller's holds the
// bytes.
int64_t ReadFileHead(const std::string& path, PathText text, void* buffer, size_t max);

}  // namespace qor_platform
