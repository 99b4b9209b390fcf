// The exported handle API. A handle names a VideoTrackFacts record made
// complete by QorAtomscope_Create and read-only until QorAtomscope_Release.
// The library's table of live handles answers for every export: a handle
// never made, or already released, is refused (-4, or null for the text
// getters), never followed; a getter holds a lease on its record for the
// length of the call, so a release on another thread frees it only after.
#include <cstdio>
#include <new>

#include "atomscope/atomscope.h"
#include "box_stream.h"
#include "common/handle_table.h"
#include "track_walk.h"

namespace {

using atomscope::VideoTrackFacts;
using FactsTable = qor_common::HandleTable<VideoTrackFacts>;

FactsTable& Records() {
  static FactsTable table(0xA5);
  return table;
}

// Diagnostics go to standard output as they are, without line ends.
void PrintToStdout(const char* text) { std::fputs(text, stdout); }

template <typename T, typename F>
int Get(void* handle, T* out, F field) {
  FactsTable::Lease facts = Records().Use(handle);
  if (!facts || !out) return atomscope::kNullArgument;
  *out = field(*facts.get());
  return atomscope::kOk;
}

// A text of the record, or null for a handle that is not live; the lease
// ends with the call, the record (and the text) lives until its release.
template <typename F>
const char* Text(void* handle, F field) {
  FactsTable::Lease facts = Records().Use(handle);
  return facts ? field(*facts.get()) : nullptr;
}

}  // namespace

extern "C" {

int QorAtomscope_Create(void** handle, const char* path) {
  if (!handle || !path) return atomscope::kNullArgument;
  // The path is UTF-8; Windows opens it through its UTF-16 form, so a name
  // outside the user's ANSI code page opens too.
  atomscope::FileSource file;
  if (!file.Open(path)) {
    std::printf("Failed to open file: %s", path);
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
  *handle = Records().Add(facts);
  return atomscope::kOk;
}

void QorAtomscope_Release(void* handle) {
  // Only the first release of a live handle frees; any other does nothing.
  if (!Records().BeginClose(handle)) return;
  delete Records().FinishClose(handle);
}

int QorAtomscope_GetResolution(void* handle, uint32_t* width, uint32_t* height) {
  FactsTable::Lease facts = Records().Use(handle);
  if (!facts || !width || !height) return atomscope::kNullArgument;
  *width = facts->width;
  *height = facts->height;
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

const char* QorAtomscope_GetVideoCode(void* handle) {
  return Text(handle, [](const VideoTrackFacts& f) -> const char* { return f.videoCode; });
}

const char* QorAtomscope_GetMak(void* handle) {
  return Text(handle, [](const VideoTrackFacts& f) { return f.vendorTextsPresent ? f.maker : nullptr; });
}

const char* QorAtomscope_GetMod(void* handle) {
  return Text(handle, [](const VideoTrackFacts& f) { return f.vendorTextsPresent ? f.model : nullptr; });
}

const char* QorAtomscope_GetFirm(void* handle) {
  return Text(handle, [](const VideoTrackFacts& f) { return f.vendorTextsPresent ? f.firmware : nullptr; });
}

}  // extern "C"
