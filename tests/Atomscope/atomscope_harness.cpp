/*
 * Runs the Atomscope analyzer on a media file, collecting every getter's answer plus whatever the
 * library printed, and queries exiftool and ffprobe for the values those getters should match.
 * Standard output is captured by pointing file descriptor 1 at a temporary file while a callback
 * runs. The two oracle parsers turn each tool's text into string maps, and SecondsSince1904 turns
 * exiftool dates into the counts the analyzer's time getters return.
 */
#include "atomscope_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "atomscope/atomscope.h"
#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace astest {

template <typename F>
std::string CaptureStdout(F fn) {
  qortest::TempDir dir("as-out");
  const std::string path = dir / "stdout.txt";
  std::fflush(stdout);
  // Flushing before the swap keeps earlier buffered output on the real stdout; flushing after fn
  // pushes all of fn's output into the file before the saved descriptor is restored.
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::close(fd);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return qortest::ReadFile(path);
}

Analysis Analyze(const std::string& path) {
  Analysis a;
  void* handle = nullptr;
  // Only Create runs under capture; on a nonzero rc no getter is called and the other fields keep
  // their defaults.
  a.printed = CaptureStdout([&] { a.rc = QorAtomscope_Create(&handle, path.c_str()); });
  if (a.rc != 0) return a;
  QorAtomscope_GetResolution(handle, &a.width, &a.height);
  QorAtomscope_GetDuration(handle, &a.duration);
  QorAtomscope_GetCreateionTime(handle, &a.creationTime);
  QorAtomscope_GetModificationTime(handle, &a.modificationTime);
  QorAtomscope_GetFrameCount(handle, &a.frameCount);
  QorAtomscope_GetFileSize(handle, &a.fileSize);
  QorAtomscope_GetFps(handle, &a.fps);
  if (const char* code = QorAtomscope_GetVideoCode(handle)) a.videoCode = code;
  if (const char* s = QorAtomscope_GetMak(handle)) a.maker = s;
  if (const char* s = QorAtomscope_GetMod(handle)) a.model = s;
  if (const char* s = QorAtomscope_GetFirm(handle)) a.firmware = s;
  QorAtomscope_Release(handle);
  return a;
}

TagGroups ExifTool(const std::string& path) {
  auto r = qortest::Run({"exiftool", "-api", "LargeFileSupport=1", "-n", "-s", "-G1", "-a", "-HandlerType", "-TrackDuration", "-TrackCreateDate",
                         "-TrackModifyDate", "-TimeScale", "-UserData:Make", "-UserData:Model",
                         "-UserData:FirmwareVersion", path});
  TagGroups groups;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // "[Track2]        HandlerType                     : vide"
    auto close = line.find(']');
    auto colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    // For "[Track2]   HandlerType   : vide" the group is Track2, the tag is the space-trimmed text
    // between ']' and " : ", and the value is vide.
    std::string group = line.substr(1, close - 1);
    std::string tag = line.substr(close + 1, colon - close - 1);
    tag.erase(0, tag.find_first_not_of(' '));
    tag.erase(tag.find_last_not_of(' ') + 1);
    // The first value wins: a QuickTime track also has a data handler
    // ("url ") after its media handler.
    groups[group].emplace(tag, line.substr(colon + 3));
  }
  return groups;
}

std::map<std::string, std::string> FfprobeVideo(const std::string& path) {
  auto r = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height,nb_frames,codec_tag_string", "-of", "default=nw=1", path});
  std::map<std::string, std::string> entries;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

uint64_t SecondsSince1904(const std::string& exifDate) {
  struct tm t {};
  if (std::sscanf(exifDate.c_str(), "%d:%d:%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6 ||
      t.tm_year == 0)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  constexpr uint64_t k1904To1970 = 2082844800ull;
  // timegm reads the fields as UTC; the offset then shifts Unix seconds to the 1904 epoch, so
  // 1970:01:01 00:00:00 gives 2082844800.
  return static_cast<uint64_t>(timegm(&t)) + k1904To1970;
}

}  // namespace astest
