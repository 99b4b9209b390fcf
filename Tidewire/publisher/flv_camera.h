// Byte builders of the camera's live format inside FLV, for the test
// publisher, the parse tests and the fuzz corpus. Every multi-byte integer is
// big-endian, except the stitch distance (a little-endian float).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tidewire_pub {

using Bytes = std::vector<uint8_t>;

constexpr int kTagAudio = 8;
constexpr int kTagVideo = 9;
constexpr int kTagScript = 18;

// The 13-byte FLV file header (audio and video flags set) with the first
// previous-tag-size.
Bytes FlvFileHeader();
// One tag: the 11-byte header (type, body size, 32-bit time with its high
// byte last, stream id 0), the body and the 4-byte previous-tag-size.
Bytes FlvTag(int type, uint32_t timeMs, const Bytes& body);

// A side-data record at the end of a camera frame: 0xAA, the signed type,
// a 24-bit length and, for a negative type, the payload. A type of 0 or more
// gives the length of that sub-stream's section (no payload).
struct SideRecord {
  int type;
  Bytes payload;     // negative types
  uint32_t length;   // non-negative types: the section length
};
SideRecord StitchDistanceRecord(float distance);
SideRecord PayloadRecord(int type, const Bytes& payload);

// The camera's sequence header body (video tag, packet type 0): the 27
// signature bytes, the entry count 2, entry 0 (sub-stream count, three zero
// bytes, the whole decoder configuration) and entry 1 (extra information).
// The frame-type/codec byte is 0x17 (key frame, codec 7) as the camera sends.
Bytes CameraSequenceHeaderBody(int subStreams, const Bytes& configuration, const Bytes& extraInfo);
// An ordinary AVC sequence header body: one SPS, entry 0 the PPS.
Bytes AvcSequenceHeaderBody(const Bytes& sps, const Bytes& pps);

// A camera frame body (video tag, packet type 1). `sections` are the
// sub-streams' access units in index order, each Annex B opening with a
// 4-byte start code: section 0's start code travels as the FLV length field
// (its size minus 4), every later one as the stream marker, and a marker
// follows the last. `records` lists the side data in the order sent; the
// section-length records come after them in `sectionRecordOrder` (indexes;
// empty: ascending).
Bytes CameraFrameBody(bool keyFrame, const std::vector<Bytes>& sections, const std::vector<SideRecord>& records,
                      const std::vector<int>& sectionRecordOrder = {}, int codecId = 7);
// A coded frame without the trailer: plain Annex B (first start code sent as
// the length field).
Bytes AnnexBFrameBody(bool keyFrame, const Bytes& annexB, int codecId = 12);
// End of sequence (packet type 2): P = 2, bytes 00 and the pause flag.
Bytes EndOfSequenceBody(bool pause);
// Audio tag bodies: AAC (sound format 10), packet type 0 (config) or 1.
Bytes AacBody(int packetType, const Bytes& payload);
// A script-data body: onMetaData with width, height and framerate.
Bytes MetadataBody(int width, int height, double fps);

void PutBe(Bytes& out, uint32_t value, int bytes);

}  // namespace tidewire_pub
