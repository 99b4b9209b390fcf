// Atomscope: facts of an MP4/MOV file's first video track and the vendor
// udta texts (maker, model, firmware), read once into a record behind a handle.
//
// Host contract
// - No threads, no locks, no initialisation call. QorAtomscope_Create blocks
//   while it reads the box headers of the file (a few dozen small reads,
//   independent of the file's size); the file is open only during that call.
// - A handle is complete when Create returns 0 and never changes until
//   QorAtomscope_Release. Any export may be called from any thread.
// - Handles: every export checks its handle against the library's live
//   records. A null handle, one never made and one already released are
//   refused (-4; the text getters return null; Release does nothing) and
//   never followed, so a second release (an explicit one, then a
//   finalizer's) is harmless. A handle is never given out again, also after
//   its record has been freed. A release on one thread while another thread
//   is inside a getter of the same handle frees the record only once that
//   getter has returned; a call that comes after the release is refused.
// - Ownership: the handle is made by Create and freed by Release (never by
//   the host). Text pointers returned by the getters point into the handle's
//   record: copy them, never free them; they stay valid until Release. A
//   managed host takes them as a pointer (C#: IntPtr, then
//   Marshal.PtrToStringUTF8): declared as a string, the marshaller would
//   free the record's storage. Output pointers stay the caller's; the
//   numeric getters write them only on success.
// - Paths are UTF-8 (C#: LPUTF8Str). Windows opens them through their
//   UTF-16 form, so any name opens, also one outside the user's ANSI code
//   page; Linux takes the bytes as they are. Only regular files are read.
// - Diagnostics go to standard output with printf, each without a line end
//   (for instance "not find moov", "frameCount = 300, duration = 10000").
//
// Result codes
//    0  success
//   -1  the file is malformed (a required box of the video track is missing
//       or cannot be read)
//   -2  the file cannot be opened ("Failed to open file: <path>" is printed)
//   -3  the file has no video track
//   -4  a null argument (handle, handle out, path or output pointer), or a
//       handle that is not live (released, or never made)
#pragma once
#include <stdint.h>

#if defined(ATOMSCOPE_BUILD) && !defined(_WIN32)
#define ATOMSCOPE_API __attribute__((visibility("default")))
#else
#define ATOMSCOPE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens `path` (UTF-8), reads the facts and closes the file. On 0 *handle
// holds a new record; on any other result *handle is left unchanged.
ATOMSCOPE_API int QorAtomscope_Create(void** handle, const char* path);
// Frees the record; a handle that is null or not live is ignored.
ATOMSCOPE_API void QorAtomscope_Release(void* handle);

// Track header width and height (integer parts of the 16.16 values).
ATOMSCOPE_API int QorAtomscope_GetResolution(void* handle, uint32_t* width, uint32_t* height);
// Track header duration, in the movie's time scale (saturated to 32 bits).
ATOMSCOPE_API int QorAtomscope_GetDuration(void* handle, uint32_t* duration);
// Track header creation time, seconds since 1904-01-01 (saturated to 32 bits).
// The name is the one hosts already bind to.
ATOMSCOPE_API int QorAtomscope_GetCreateionTime(void* handle, uint32_t* creationTime);
// Track header modification time, seconds since 1904-01-01.
ATOMSCOPE_API int QorAtomscope_GetModificationTime(void* handle, uint32_t* modificationTime);
// Sample count of the track's sample-size box (0 for a fragmented file whose
// samples live in fragments).
ATOMSCOPE_API int QorAtomscope_GetFrameCount(void* handle, uint32_t* frameCount);
// Length of the file in bytes.
ATOMSCOPE_API int QorAtomscope_GetFileSize(void* handle, uint64_t* fileSize);
// Frame count divided by the track duration in seconds (movie time scale);
// 0 when the track has no samples in moov or no duration (the empty moov of
// a fragmented file), so never infinite or NaN.
ATOMSCOPE_API int QorAtomscope_GetFps(void* handle, double* fps);

// Four-character code of the first sample entry ("avc1", "hvc1", ...), in
// the handle's record (copy it, never free it); null for a handle that is
// null or not live.
ATOMSCOPE_API const char* QorAtomscope_GetVideoCode(void* handle);
// Vendor texts (at most 31 bytes each), in the handle's record (copy them,
// never free them); null for a handle that is null or not live, or when the
// file lacks any of the maker, model and firmware boxes.
ATOMSCOPE_API const char* QorAtomscope_GetMak(void* handle);
ATOMSCOPE_API const char* QorAtomscope_GetMod(void* handle);
ATOMSCOPE_API const char* QorAtomscope_GetFirm(void* handle);

#ifdef __cplusplus
}
#endif
