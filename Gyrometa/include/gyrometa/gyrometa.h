// Gyrometa: spherical-video metadata for the camera's MP4/MOV and JPEG files.
//
// Host contract
// - Threads: every export runs on the caller's thread, blocks until its file
//   work is done and starts no thread. The library keeps process-wide result
//   texts (see below), so the host calls it from one thread at a time.
// - Failures: every export returns its failure result (below) instead of
//   throwing; a lack of memory gives the result of a file that does not
//   load. Memory stays bounded whatever sizes a file declares: large boxes
//   are streamed from the file, not held.
// - Text results are static storage of the library: copy them, never free
//   them. The pointer returned by an MP4 getter points into one static
//   text, that of a JPEG getter into another; each is overwritten by the
//   next call of the same road. setUseOpticalFlow's text stays valid until
//   the next setUseOpticalFlow, getDeviceSNFromZerin's until the next
//   injection or serial read. A managed host takes them as a pointer (C#:
//   IntPtr, then Marshal.PtrToStringUTF8): declared as a string, the
//   marshaller would free the library's storage. The texts are the file's
//   own bytes (UTF-8 in the camera's files).
// - bool, as argument or result, is one byte (C's _Bool): a returned bool
//   sets only the low byte of the return register, so read one byte (C#:
//   MarshalAs(UnmanagedType.U1)).
// - Paths, per export (Linux takes the bytes as they are; Windows turns them
//   into UTF-16 by the encoding named and opens them with the wide calls):
//   - gyrometa, changeAudioTimestamp, isGoogleStreetViewVideo: the user's
//     ANSI code page (a C# string marshalled as LPStr);
//   - the getters and setUseOpticalFlow: UTF-8 (C#: LPUTF8Str), so any name
//     opens.
//   The library never changes the process-wide locale.
// - Which files each export takes, by the path's text (every match is
//   case-sensitive; ".MP4" and ".MOV" are not ".mp4" and ".mov"):
//   - gyrometa: the extension (from the last ".") starts with ".mp4" or
//     ".mov" (so ".mp4x" passes); ".MP4", ".MOV" and a path without "." give
//     GYROMETA_UNKNOWN_TYPE.
//   - The getters take the MP4 road when the path contains ".mp4" or ".MP4"
//     anywhere, and the JPEG road (GPano attributes of the XMP packet) for
//     every other path. On the MP4 road the extension must then start with
//     ".mp4" or ".mov": a path ending in ".MP4" prints "Unknown file type"
//     and gives null. A path ending in ".mov" contains neither text, so it
//     is read as a JPEG and gives null for a real MOV file.
//   - setUseOpticalFlow: a path containing ".mp4" or ".MP4" gives an empty
//     text at once; every other path is read as a JPEG.
//   - isGoogleStreetViewVideo: the path must contain ".mp4" (".MP4" and
//     ".mov" give false).
//   - changeAudioTimestamp: any path; the file's content decides.
// - Files: gyrometa rewrites the given file, moov in place when it is the
//   last top-level box, otherwise through a new file written beside it and
//   renamed over it. On that road a symbolic link keeps pointing at the
//   rewritten file (the link's target is replaced), the new file keeps the
//   source's owner, group and permission bits where the process may set
//   them, and a hard link of the source keeps the old content (it is another
//   name of the old file, which the rename does not change). Every absolute
//   offset the file holds (chunk offsets, fragment base offsets, fragment
//   random-access entries, sample-table aux-info offsets) moves with the
//   bytes it points to; a file with offsets that cannot be moved that way
//   is refused untouched (GYROMETA_OFFSETS_NOT_MOVABLE).
//   changeAudioTimestamp changes 16 bytes of the file in place; every other
//   export only reads.
// - Diagnostics are printed to standard output.
// - The device-serial file is "/efs/test1.properties"; the environment
//   variable GYROMETA_DEVICE_SERIAL_FILE, when set, names another file (for a
//   desktop or a test that has no camera file system).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define GYROMETA_API __attribute__((visibility("default")))
#else
#define GYROMETA_API
#endif

// Results of gyrometa. From 22 on the file is unchanged.
enum GyrometaResult {
  GYROMETA_OK = 0,                 // loaded and handled (a failed edit is printed, still 0)
  GYROMETA_NO_PATH = 1,            // path null or empty
  GYROMETA_CANNOT_READ = 10,       // cannot be opened for reading
  GYROMETA_NO_LENGTH = 11,         // the file length cannot be told
  GYROMETA_UNKNOWN_TYPE = 12,      // extension is not .mp4 or .mov (see above)
  GYROMETA_CANNOT_WRITE = 20,      // cannot be opened for reading and writing
  GYROMETA_NOT_LOADED = 21,        // the box tree does not load (or memory ran out)
  GYROMETA_SIBLING_FAILED = 22,    // new file could not be written; the source is untouched
  GYROMETA_IN_PLACE_FAILED = 23,   // moov could not be rewritten (too large, room or write failed)
  GYROMETA_OFFSETS_NOT_MOVABLE = 24,  // an offset cannot follow its data (a sidx before moved data,
                                      // item locations, a 32-bit offset past 4 GiB)
};

// Results of changeAudioTimestamp.
enum GyrometaTimestampResult {
  GYROMETA_TS_OK = 0,              // first two stts entries rewritten
  GYROMETA_TS_NO_PATH = 1,
  GYROMETA_TS_CANNOT_OPEN = 2,     // cannot be opened for reading and writing
  GYROMETA_TS_BOX_MISSING = 3,     // moov, second trak, mdia, minf, stbl or stts not found
  GYROMETA_TS_STTS_TOO_SMALL = 4,  // fewer than two entries
  GYROMETA_TS_STTS_UNREADABLE = 5,
  GYROMETA_TS_TOO_FEW_SAMPLES = 6, // first two entries hold fewer than 32 samples
  GYROMETA_TS_ALREADY_DONE = 7,    // first entry already holds 32 samples or more
  GYROMETA_TS_WRITE_FAILED = 8,
  GYROMETA_TS_NOT_AUDIO = 9,       // the second track's handler is not "soun"
};

#ifdef __cplusplus
extern "C" {
#endif

// Injects Spherical Video V1 XML into every video track and the vendor udta
// box into moov. `path` in the user's code page. Null texts (and
// firstFrameUsUTC 0) omit their elements. Returns a GyrometaResult.
GYROMETA_API int gyrometa(const char* path, bool printStructure, const char* stitchParam,
                          const char* stitchDistance, int model, const char* firmware, int64_t firstFrameUsUTC);

// True when a track's sample descriptions hold a "camm" entry. `path` in the
// user's code page.
GYROMETA_API bool isGoogleStreetViewVideo(const char* path);

// Gives the first 32 samples of the second (audio) track duration 0. `path`
// in the user's code page. Returns a GyrometaTimestampResult.
GYROMETA_API int changeAudioTimestamp(const char* path);

// Getters (roads above), `path` in UTF-8. Texts: static storage, copy them,
// never free them (see above). Null when the value is absent or the file
// does not read; an empty text when a JPEG's description lacks the
// attribute. getFirstFrameUsUTC gives 0 and getUseOpticalFlow false then.
GYROMETA_API const char* getQorStitchParam(const char* path);
GYROMETA_API const char* getDeviceSN(const char* path);
GYROMETA_API const char* getStitchDistance(const char* path);
GYROMETA_API int64_t getFirstFrameUsUTC(const char* path);
GYROMETA_API bool getUseOpticalFlow(const char* path);
GYROMETA_API const char* getHeading(const char* path);
GYROMETA_API const char* getRotationVector(const char* path);
GYROMETA_API const char* getVerticalVector(const char* path);
// Returns the JPEG's XMP document with the flag set (the file is not changed);
// an empty text for MP4 paths and on failure. `path` in UTF-8; the text is
// static storage: copy it, never free it.
GYROMETA_API const char* setUseOpticalFlow(const char* path, bool flag);
// The camera's device serial (at most 20 characters); empty, never null.
// Static storage: copy it, never free it.
GYROMETA_API const char* getDeviceSNFromZerin(void);

#ifdef __cplusplus
}
#endif
