// Linux form of the file layer: file descriptors, paths as bytes.
#include "platform/file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qor_platform {
namespace {

// The handle is stored as intptr_t and narrowed back to an int descriptor here.
int Fd(intptr_t handle) { return static_cast<int>(handle); }

// Opens without blocking on a FIFO and keeps only a regular file.
int OpenRegular(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY stops a
  // terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Directories, devices, FIFOs and every other non-regular file are reported as EISDIR.
    errno = EISDIR;
    return -1;
  }
  // Regular files ignore O_NONBLOCK, but later readers need not see it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool File::Fail() {
  // Records errno, so it must be called right after the failing system call.
  m_error = errno;
  return false;
}

bool File::Open(const std::string& path, Access access, PathText) {
  // Any descriptor already open is closed first, and a failure of that close is ignored here.
  Close();
  int fd = OpenRegular(path, access == Access::kRead ? O_RDONLY : O_RDWR);
  if (fd < 0) return Fail();
  m_handle = fd;
  return true;
}

bool File::OpenAppend(const std::string& path, PathText) {
  Close();
  // Creates the file with mode 0644, less the umask, and appends every write at the end; unlike
  // Open, it does not check for a regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail();
  m_handle = fd;
  return true;
}

bool File::CreateUnique(const std::string& prefix, PathText, std::string* path) {
  Close();
  // mkostemp replaces the six X characters in place; *path is set only on success.
  std::string name = prefix + ".XXXXXX";
  int fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return Fail();
  m_handle = fd;
  *path = name;
  return true;
}

bool File::Close() {
  if (m_handle == kNone) return true;
  const int fd = Fd(m_handle);
  // The handle is cleared before close, so a failing close still leaves the object empty and is
  // never retried.
  m_handle = kNone;
  if (::close(fd) != 0) return Fail();
  return true;
}

int64_t File::Size() {
  struct stat st;
  if (m_handle == kNone || ::fstat(Fd(m_handle), &st) != 0) {
    Fail();
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// Loops over short reads without moving the file offset; reaching end of file before n bytes are
// read is reported as EIO.
bool File::ReadAt(uint64_t offset, void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(Fd(m_handle), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail();
    if (got == 0) {
      m_error = EIO;
      return false;
    }
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Returns the bytes read before n is reached, end of file, or an error; an error is recorded, but
// the partial count is still returned.
size_t File::ReadSome(void* buffer, size_t n) {
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < n) {
    ssize_t got = ::read(Fd(m_handle), out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) Fail();
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

// Loops over short writes at explicit offsets; a write of zero bytes is treated as EIO so the loop
// cannot spin.
bool File::WriteAt(uint64_t offset, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = ::pwrite(Fd(m_handle), p, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail();
    if (put == 0) {
      m_error = EIO;
      return false;
    }
    p += put;
    offset += static_cast<uint64_t>(put);
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Writes at the current file offset, which advances; the loop finishes partial writes.
bool File::Write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = ::write(Fd(m_handle), p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail();
    if (put == 0) {
      m_error = EIO;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Only grows the file's allocation, from its current size up to size; a smaller size succeeds
// without change.
bool File::Reserve(uint64_t size) {
  const int64_t now = Size();
  if (now < 0) return false;
  if (size <= static_cast<uint64_t>(now)) return true;
  int rc = ::posix_fallocate(Fd(m_handle), static_cast<off_t>(now), static_cast<off_t>(size - now));
  if (rc != 0) {
    // posix_fallocate returns its error code rather than setting errno.
    m_error = rc;
    return false;
  }
  return true;
}

bool File::Truncate(uint64_t size) {
  if (::ftruncate(Fd(m_handle), static_cast<off_t>(size)) != 0) return Fail();
  return true;
}

bool File::Sync() {
  if (::fsync(Fd(m_handle)) != 0) return Fail();
  return true;
}

// The source offset advances in from, while the destination writes at its own current offset.
bool File::CopyRangeFrom(File& source, uint64_t offset, uint64_t length, bool* unsupported) {
  *unsupported = false;
  loff_t from = static_cast<loff_t>(offset);
  uint64_t left = length;
  while (left > 0) {
    // Each call is capped at 1 GiB.
    size_t step = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
    ssize_t n = ::copy_file_range(Fd(source.m_handle), &from, Fd(m_handle), nullptr, step, 0);
    if (n < 0 && errno == EINTR) continue;
    // *unsupported is set only when the very first call fails with one of these codes, so the
    // caller can fall back to another copy; after a partial copy these errors go to Fail.
    if (n < 0 && left == length && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      *unsupported = true;  // nothing copied yet
      return false;
    }
    if (n < 0) return Fail();
    if (n == 0) {
      m_error = EIO;
      return false;
    }
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

// Only root can give a file away, and an owner may set a group it belongs
// to; chown clears set-id bits, so the mode comes last.
void File::CopyOwnershipFrom(File& source) {
  struct stat st;
  if (::fstat(Fd(source.m_handle), &st) != 0) return;
  const int fd = Fd(m_handle);
  // If the full change is refused, the group alone is tried, and both failures are ignored.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  (void)::fchmod(fd, st.st_mode & 07777);
}

bool File::IsFile(const std::string& path, PathText) {
  struct stat named, opened;
  // Matching device and inode numbers show that the path still names this open file rather than a
  // replacement.
  return ::stat(path.c_str(), &named) == 0 && ::fstat(Fd(m_handle), &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

std::string ResolvedPath(const std::string& path, PathText) {
  // With a null buffer, realpath allocates the result, which is freed after copying; a failure
  // yields an empty string.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string resolved = real;
  std::free(real);
  return resolved;
}

bool PathExists(const std::string& path, PathText) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t PathFileSize(const std::string& path, PathText) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Fails when the folder already exists or its parent is missing.
bool MakeFolder(const std::string& path, PathText) { return ::mkdir(path.c_str(), 0755) == 0; }

bool RemoveFile(const std::string& path, PathText) { return ::unlink(path.c_str()) == 0; }

bool ReplaceFileWith(const std::string& from, const std::string& to, PathText, int* error) {
  // rename replaces the target in one step within a file system; on failure errno is passed out
  // through error.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (error) *error = errno;
  return false;
}

void SyncFolderOf(const std::string& path, PathText) {
  // dirname may change its argument, so it works on a copy.
  std::string copy = path;
  const char* folder = ::dirname(&copy[0]);
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder makes a rename or creation inside it durable; failures are ignored.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace qor_platform
