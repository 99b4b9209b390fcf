// The exported handle API. A handle is a VideoTrackFacts record made complete
// by QorAtomscope_Create and read-only until QorAtomscope_Release.
#include <cstdio>
#include <new>

#include "atomscope/atomscope.h"
#include "box_stream.h"
#include "track_walk.h"

namespace {

using atomscope::VideoTrackFacts;

// Diagnostics go to standard output as they are, without line ends.
void PrintToStdout(const char* text) { std::fputs(text, stdout); }

const VideoTrackFacts* Facts(void* handle) { return static_cast<const VideoTrackFacts*>(handle); }

template <typename T, typename F>
int Get(void* handle, T* out, F field) {
  if (!handle || !out) return atomscope::kNullArgument;
  *out = field(*Facts(handle));
  return atomscope::kOk;
}

}  // namespace

extern "C" {

int QorAtomscope_Create(void** handle, const char* path) {
  if (!handle || !path) return atomscope::kNullArgument;
  // The UTF-8 path goes into the user's ANSI code page (on Linux it stays
  // as it is); a character that has no place there leaves the file unopenable.
  bool lossless = false;
  const std::string converted = qor_platform::Utf8ToCodePage(path, &lossless);
  atomscope::FileSource file;
  if (!lossless || !file.Open(converted)) {
    std::printf("Failed to open file: %s", converted.c_str());
    return atomscope::kCannotOpen;
  }
  auto* facts = new (std::nothrow) VideoTrackFacts();
  if (!facts) return atomscope::kMalformed;
  atomscope::BoxStream stream(file, PrintToStdout);
  int rc = atomscope::RunWalk(stream, *facts);
  // The file closes with `file` on every path.
  if (rc != atomscope::kOk) {
    delete facts;
    return rc;
  }
  *handle = facts;
  return atomscope::kOk;
}

void QorAtomscope_Release(void* handle) { delete static_cast<VideoTrackFacts*>(handle); }

int QorAtomscope_GetResolution(void* handle, uint32_t* width, uint32_t* height) {
  if (!handle || !width || !height) return atomscope::kNullArgument;
  *width = Facts(handle)->width;
  *height = Facts(handle)->height;
  return atomscope::kOk;
}

int QorAtomscope_GetDuration(void* handle, uint32_t* duration) {
  return Get(handle, duration, [](const VideoTrackFacts& f) { return f.duration; });
}

int QorAtomscope_GetCreateionTime(void* handle, uint32_t* creationTime) {
  return Get(handle, creationTime, [](const VideoTrackFacts& f) { return f.creationTime; });
}

int QorAtomscope_GetModificationTime(void* handle, uint32_t* modificationTime) {
  return Get(handle, modificationTime, [](const VideoTrackFacts& f) { return f.modificationTime; });
}

int QorAtomscope_GetFrameCount(void* handle, uint32_t* frameCount) {
  return Get(handle, frameCount, [](const VideoTrackFacts& f) { return f.frameCount; });
}

int QorAtomscope_GetFileSize(void* handle, uint64_t* fileSize) {
  return Get(handle, fileSize, [](const VideoTrackFacts& f) { return f.fileSize; });
}

int QorAtomscope_GetFps(void* handle, double* fps) {
  return Get(handle, fps, [](const VideoTrackFacts& f) { return f.fps; });
}

const char* QorAtomscope_GetVideoCode(void* handle) { return handle ? Facts(handle)->videoCode : nullptr; }

const char* QorAtomscope_GetMak(void* handle) {
  return handle && Facts(handle)->vendorTextsPresent ? Facts(handle)->maker : nullptr;
}

const char* QorAtomscope_GetMod(void* handle) {
  return handle && Facts(handle)->vendorTextsPresent ? Facts(handle)->model : nullptr;
}

const char* QorAtomscope_GetFirm(void* handle) {
  return handle && Facts(handle)->vendorTextsPresent ? Facts(handle)->firmware : nullptr;
}

}  // extern "C"
