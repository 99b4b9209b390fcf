// The camera's live format inside the FLV data that the RTMP client returns:
// the tag walk of one chunk and the parse of each tag body into stream items.
// Every multi-byte integer of the format is big-endian, except the stitch
// distance (a little-endian float inside a side-data record).
//
// Runs on the receiver's read thread. Pure apart from the log and the
// process-wide frame counter, so tests and the fuzz target drive it with
// bytes made in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/ffmpeg_input.h"
#include "stream/nalu_info.h"

// The stream marker: section separator and trailer mark of a camera frame.
constexpr uint8_t kStreamMarker[4] = {0x12, 0x34, 0x56, 0x78};
// Opens the video codec data of the camera's live streams (common/): the
// FFmpeg reader recognises the camera's stream by it.
using qor_common::kZerinLiveSignature;

// FLV tag kinds (low 5 bits of a tag's first byte).
constexpr int kFlvTagAudio = 8;
constexpr int kFlvTagVideo = 9;
constexpr int kFlvTagScript = 18;

// Walks the tags of `n` bytes as RTMP_Read returned them, possibly after
// bytes an earlier walk left: an optional 13-byte FLV file header, then tags,
// each followed by its 4-byte previous-tag-size. Each whole tag is parsed
// within its own body and yields at most one handler call with the tag's
// time. Returns how many bytes were walked: the walk stops before a tag that
// does not lie whole within the n bytes (its header or body runs past them),
// and the caller keeps those bytes for the next read, so a tag larger than
// one read still arrives whole. Length fields and markers of coded frames
// are rewritten to start codes in place, so `chunk` is changed.
// `configSent` is the reader's flag: whether a video configuration was
// produced (only a coded frame that begins with a VPS makes one when no
// sequence header came first). `watch`, when set, sees each whole tag just
// before it is parsed.
using FlvTagWatch = std::function<void(int tagType, int64_t pts, const uint8_t* body, size_t size)>;
int ParseCameraChunk(uint8_t* chunk, int n, bool* configSent, const NaluBatchHandler& handler,
                     const FlvTagWatch& watch = nullptr);

// Bytes of the FLV tag whose header starts at `p` (11 + body + 4), or 0 when
// fewer than 11 bytes are there.
int64_t FlvTagBytes(const uint8_t* p, int64_t available);
// The largest FLV tag: an RTMP message holds at most 2^24 - 1 bytes.
constexpr int64_t kMaxFlvTagBytes = 11 + 0xFFFFFF + 4;
