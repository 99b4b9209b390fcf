// Windows form of the file layer: handles from the wide calls, opened for
// binary access (no text-mode translation exists at this level), shared for
// reading and writing so that a reader elsewhere does not block us.
#include "platform/file.h"

#include <windows.h>

#include <vector>

#include "wide_text.h"

namespace qor_platform {
namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

UINT PageOf(PathText text) { return text == PathText::kUtf8 ? CP_UTF8 : CP_ACP; }

// The narrow path as UTF-16, by the stated encoding; empty when it does not
// convert.
std::wstring Wide(const std::string& path, PathText text) { return WideFrom(path, PageOf(text)); }

std::string Narrow(const std::wstring& wide, PathText text) { return NarrowFrom(wide, PageOf(text)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps only a regular disk file: a folder cannot be opened this way, and a
// pipe or a device is closed again.
HANDLE OpenRegular(const std::wstring& path, DWORD access, DWORD disposition) {
  if (path.empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

constexpr DWORD kMaxStep = 1u << 30;

}  // namespace

bool File::Fail() {
  m_error = static_cast<int>(::GetLastError());
  return false;
}

bool File::Open(const std::string& path, Access access, PathText text) {
  Close();
  const DWORD rights = access == Access::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE h = OpenRegular(Wide(path, text), rights, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

bool File::OpenAppend(const std::string& path, PathText text) {
  Close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // also when another process appends to the same file.
  HANDLE h = OpenRegular(Wide(path, text), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

bool File::CreateUnique(const std::string& prefix, PathText text, std::string* path) {
  Close();
  const std::wstring base = Wide(prefix, text);
  if (base.empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return Fail();
  }
  // CREATE_NEW never opens a file that exists: try fresh suffixes until one
  // is free.
  LARGE_INTEGER seed;
  ::QueryPerformanceCounter(&seed);
  unsigned value = static_cast<unsigned>(seed.QuadPart) ^ (::GetCurrentProcessId() << 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    value = value * 1103515245u + 12345u;
    wchar_t suffix[16];
    _snwprintf(suffix, 16, L".%06x", value & 0xFFFFFF);
    const std::wstring name = base + suffix;
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      m_handle = reinterpret_cast<intptr_t>(h);
      *path = Narrow(name, text);
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return Fail();
  }
  return Fail();
}

bool File::Close() {
  if (m_handle == kNone) return true;
  HANDLE h = H(m_handle);
  m_handle = kNone;
  if (!::CloseHandle(h)) return Fail();
  return true;
}

int64_t File::Size() {
  LARGE_INTEGER size;
  if (m_handle == kNone || !::GetFileSizeEx(H(m_handle), &size)) {
    Fail();
    return -1;
  }
  return static_cast<int64_t>(size.QuadPart);
}

bool File::ReadAt(uint64_t offset, void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const DWORD step = n > kMaxStep ? kMaxStep : static_cast<DWORD>(n);
    OVERLAPPED o = At(offset);
    DWORD got = 0;
    if (!::ReadFile(H(m_handle), out, step, &got, &o)) return Fail();
    if (got == 0) {
      m_error = ERROR_HANDLE_EOF;
      return false;
    }
    out += got;
    offset += got;
    n -= got;
  }
  return true;
}

size_t File::ReadSome(void* buffer, size_t n) {
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < n) {
    const size_t left = n - done;
    const DWORD step = left > kMaxStep ? kMaxStep : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!::ReadFile(H(m_handle), out + done, step, &got, nullptr)) {
      Fail();
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const DWORD step = n > kMaxStep ? kMaxStep : static_cast<DWORD>(n);
    OVERLAPPED o = At(offset);
    DWORD put = 0;
    if (!::WriteFile(H(m_handle), p, step, &put, &o)) return Fail();
    if (put == 0) {
      m_error = ERROR_WRITE_FAULT;
      return false;
    }
    p += put;
    offset += put;
    n -= put;
  }
  return true;
}

bool File::Write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const DWORD step = n > kMaxStep ? kMaxStep : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!::WriteFile(H(m_handle), p, step, &put, nullptr)) return Fail();
    if (put == 0) {
      m_error = ERROR_WRITE_FAULT;
      return false;
    }
    p += put;
    n -= put;
  }
  return true;
}

bool File::Reserve(uint64_t size) {
  const int64_t now = Size();
  if (now < 0) return false;
  if (size <= static_cast<uint64_t>(now)) return true;
  // Moving the end of a (non-sparse) file allocates its clusters, or fails
  // when the volume has no room: the twin of posix_fallocate, which grows
  // the length too.
  return Truncate(size);
}

bool File::Truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(H(m_handle), FileEndOfFileInfo, &info, sizeof info)) return Fail();
  return true;
}

bool File::Sync() {
  if (!::FlushFileBuffers(H(m_handle))) return Fail();
  return true;
}

// Windows has no in-kernel copy between two open handles of this kind.
bool File::CopyRangeFrom(File&, uint64_t, uint64_t, bool* unsupported) {
  *unsupported = true;
  return false;
}

// A new file takes the folder's inherited security; there are no POSIX
// owner and mode bits to carry over.
void File::CopyOwnershipFrom(File&) {}

bool File::IsFile(const std::string& path, PathText text) {
  File other;
  if (!other.Open(path, Access::kRead, text)) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!::GetFileInformationByHandle(H(m_handle), &a) || !::GetFileInformationByHandle(H(other.m_handle), &b))
    return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::string ResolvedPath(const std::string& path, PathText text) {
  const std::wstring wide = Wide(path, text);
  if (wide.empty()) return {};
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= buffer.size()) return {};
  std::wstring resolved(buffer.data(), n);
  // "\\?\C:\..." back to "C:\..."; a UNC name "\\?\UNC\host\..." to "\\host\...".
  if (resolved.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.compare(0, 4, L"\\\\?\\") == 0) {
    resolved = resolved.substr(4);
  }
  return Narrow(resolved, text);
}

bool PathExists(const std::string& path, PathText text) {
  const std::wstring wide = Wide(path, text);
  return !wide.empty() && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int64_t PathFileSize(const std::string& path, PathText text) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  const std::wstring wide = Wide(path, text);
  if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool MakeFolder(const std::string& path, PathText text) {
  const std::wstring wide = Wide(path, text);
  return !wide.empty() && ::CreateDirectoryW(wide.c_str(), nullptr);
}

bool RemoveFile(const std::string& path, PathText text) {
  const std::wstring wide = Wide(path, text);
  return !wide.empty() && ::DeleteFileW(wide.c_str());
}

bool ReplaceFileWith(const std::string& from, const std::string& to, PathText text, int* error) {
  const std::wstring source = Wide(from, text);
  const std::wstring target = Wide(to, text);
  if (source.empty() || target.empty()) {
    if (error) *error = ERROR_INVALID_NAME;
    return false;
  }
  // ReplaceFileW keeps the replaced file's identity (attributes, streams)
  // and needs an existing target; MoveFileExW covers a target that is not
  // there (or a file system without ReplaceFileW).
  if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return true;
  }
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  if (error) *error = static_cast<int>(::GetLastError());
  return false;
}

void SyncFolderOf(const std::string&, PathText) {}

}  // namespace qor_platform
