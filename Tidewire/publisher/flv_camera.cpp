/*
 * Builds the bytes of FLV tags and of the bodies the camera's live format puts inside them: the
 * file header, tag framing, camera and AVC sequence headers, camera frames with their trailing
 * side-data area, plain Annex B frames, end of sequence, AAC and onMetaData. Each builder returns
 * a new Bytes and keeps no state. The public builders share PutBe for big-endian fields, and the
 * local helpers write records and AMF values. A body becomes a tag only through FlvTag, which adds
 * the 11-byte header and the previous-tag-size after it.
 */
#include "flv_camera.h"

#include <cstring>

namespace tidewire_pub {
namespace {

// Copied unchanged into every camera sequence header, right after its five-byte prefix.
constexpr uint8_t kSignature[27] = {0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x13, 0x67, 0x42, 0x00, 0x1F, 0xDA, 0x00,
                                    0xE4, 0x01, 0x1F, 0xF9, 0x50, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x0D, 0x88};
// Separates the sections inside a camera frame body, and closes both the run of sections and the
// side-data area.
constexpr uint8_t kMarker[4] = {0x12, 0x34, 0x56, 0x78};

void Append(Bytes& out, const uint8_t* bytes, size_t size) { out.insert(out.end(), bytes, bytes + size); }
void Append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The type is cut to one signed byte and the 24-bit length follows it. For a negative type the
// length is the payload's size, so type -8 with a 4-byte payload gives AA F8 00 00 04 and then the
// four bytes. A type of 0 or more writes record.length and no payload.
void PutRecord(Bytes& out, const SideRecord& record) {
  out.push_back(0xAA);
  out.push_back(static_cast<uint8_t>(static_cast<int8_t>(record.type)));
  PutBe(out, record.type < 0 ? static_cast<uint32_t>(record.payload.size()) : record.length, 3);
  if (record.type < 0) Append(out, record.payload);
}

void PutAmfString(Bytes& out, const std::string& text) {
  PutBe(out, static_cast<uint32_t>(text.size()), 2);
  Append(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// AMF0 number: marker 0x00, then the double's bits with the most significant byte first, on any
// host byte order.
void PutAmfNumber(Bytes& out, double value) {
  out.push_back(0x00);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace

// Writes the low `bytes` bytes, high byte first, and drops the higher bits: PutBe(out, 0x01020304,
// 3) appends 02 03 04.
void PutBe(Bytes& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Flags 0x05 set bit 0 (video) and bit 2 (audio). The data offset 9 is followed by a zero
// previous-tag-size.
Bytes FlvFileHeader() { return {'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}; }

// Reserves 11 header bytes and 4 trailer bytes around the body. The time's low 24 bits come first
// and bits 24 to 31 go in the extended byte, so 0x01020304 ms is written 02 03 04 01. The trailer
// counts header plus body: 111 for a 100-byte body.
Bytes FlvTag(int type, uint32_t timeMs, const Bytes& body) {
  Bytes tag;
  tag.reserve(body.size() + 15);
  tag.push_back(static_cast<uint8_t>(type));
  PutBe(tag, static_cast<uint32_t>(body.size()), 3);
  PutBe(tag, timeMs & 0xFFFFFF, 3);
  tag.push_back(static_cast<uint8_t>(timeMs >> 24));
  PutBe(tag, 0, 3);
  Append(tag, body);
  PutBe(tag, static_cast<uint32_t>(body.size() + 11), 4);
  return tag;
}

// The float's bits are always laid out little-endian by the shifts, unlike every PutBe field. Type
// -8 makes PutRecord send them as a 4-byte payload.
SideRecord StitchDistanceRecord(float distance) {
  uint32_t bits;
  std::memcpy(&bits, &distance, sizeof bits);
  Bytes le = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
              static_cast<uint8_t>(bits >> 24)};
  return {-8, le, 0};
}

SideRecord PayloadRecord(int type, const Bytes& payload) { return {type, payload, 0}; }

// Entry 0's 2-byte length covers the sub-stream byte, three zero bytes and the configuration,
// hence +4: a 40-byte configuration gives 44. An empty extraInfo still writes its zero length.
Bytes CameraSequenceHeaderBody(int subStreams, const Bytes& configuration, const Bytes& extraInfo) {
  Bytes body = {0x17, 0x00, 0x00, 0x00, 0x00};
  Append(body, kSignature, sizeof kSignature);
  body.push_back(2);
  PutBe(body, static_cast<uint32_t>(configuration.size() + 4), 2);
  body.push_back(static_cast<uint8_t>(subStreams));
  PutBe(body, 0, 3);
  Append(body, configuration);
  PutBe(body, static_cast<uint32_t>(extraInfo.size()), 2);
  Append(body, extraInfo);
  return body;
}

// Version 1, then profile, compatibility and level copied from SPS bytes 1 to 3, with 42 00 1F
// used when the SPS is too short. 0xFF and 0xE1 announce one SPS, and the single PPS follows with
// count 1.
Bytes AvcSequenceHeaderBody(const Bytes& sps, const Bytes& pps) {
  Bytes body = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01};
  body.push_back(sps.size() > 1 ? sps[1] : 0x42);
  body.push_back(sps.size() > 2 ? sps[2] : 0x00);
  body.push_back(sps.size() > 3 ? sps[3] : 0x1F);
  body.push_back(0xFF);
  body.push_back(0xE1);
  PutBe(body, static_cast<uint32_t>(sps.size()), 2);
  Append(body, sps);
  body.push_back(1);
  PutBe(body, static_cast<uint32_t>(pps.size()), 2);
  Append(body, pps);
  return body;
}

Bytes CameraFrameBody(bool keyFrame, const std::vector<Bytes>& sections, const std::vector<SideRecord>& records,
                      const std::vector<int>& sectionRecordOrder, int codecId) {
  // The frame type (1 key, 2 otherwise) goes in the high nibble and codecId in the low one, so a
  // key frame with codec 7 gives 0x17 and any other frame 0x27. Packet type 1 and a zero
  // composition time follow.
  Bytes body = {static_cast<uint8_t>(((keyFrame ? 1 : 2) << 4) | codecId), 0x01, 0x00, 0x00, 0x00};
  for (size_t i = 0; i < sections.size(); ++i) {
    const Bytes& section = sections[i];
    const size_t size = section.size();
    // Each section's first four bytes, its start code, are dropped. Section 0 writes its size
    // minus 4 in their place and later sections write kMarker: a 1000-byte section 0 writes
    // 000003E4 and then 996 bytes.
    if (i == 0) {
      PutBe(body, static_cast<uint32_t>(size >= 4 ? size - 4 : 0), 4);
    } else {
      Append(body, kMarker, 4);
    }
    if (size > 4) body.insert(body.end(), section.begin() + 4, section.end());
  }
  // The closing marker is written only when there is at least one section.
  if (!sections.empty()) Append(body, kMarker, 4);
  Bytes area;
  for (const SideRecord& record : records) PutRecord(area, record);
  // Section-length records follow the side records, in the order given or ascending when none is
  // given. An index outside `sections` is still written, with length 0. Each length is the whole
  // section size, start code included.
  std::vector<int> order = sectionRecordOrder;
  if (order.empty()) {
    for (size_t i = 0; i < sections.size(); ++i) order.push_back(static_cast<int>(i));
  }
  for (int index : order) {
    uint32_t length = index >= 0 && static_cast<size_t>(index) < sections.size()
                          ? static_cast<uint32_t>(sections[static_cast<size_t>(index)].size())
                          : 0;
    PutRecord(area, {index, {}, length});
  }
  Append(body, area);
  // The body ends with the area, kMarker, a zero byte and the area's size in 24 bits. Two sections
  // and no side records give two 5-byte records, so the last three bytes are 00 00 0A.
  Append(body, kMarker, 4);
  body.push_back(0);
  PutBe(body, static_cast<uint32_t>(area.size()), 3);
  return body;
}

// Only the first NAL unit's start code becomes the length field. Later start codes stay in the
// payload, and no trailer follows. The default codec 12 gives 0x1C for a key frame.
Bytes AnnexBFrameBody(bool keyFrame, const Bytes& annexB, int codecId) {
  Bytes body = {static_cast<uint8_t>(((keyFrame ? 1 : 2) << 4) | codecId), 0x01, 0x00, 0x00, 0x00};
  PutBe(body, static_cast<uint32_t>(annexB.size() >= 4 ? annexB.size() - 4 : 0), 4);
  if (annexB.size() > 4) body.insert(body.end(), annexB.begin() + 4, annexB.end());
  return body;
}

// Packet type 2, then a 4-byte value 2 and the two bytes 00 and the pause flag: 11 bytes in all.
Bytes EndOfSequenceBody(bool pause) {
  Bytes body = {0x17, 0x02, 0x00, 0x00, 0x00};
  PutBe(body, 2, 4);
  body.push_back(0);
  body.push_back(pause ? 1 : 0);
  return body;
}

Bytes AacBody(int packetType, const Bytes& payload) {
  // 0xAF is sound format 10 with the rate, size and stereo bits all set. Packet type 0 carries the
  // AudioSpecificConfig and 1 a raw frame.
  Bytes body = {0xAF, static_cast<uint8_t>(packetType)};
  Append(body, payload);
  return body;
}

// An AMF0 string marker with the name, then an ECMA array announcing 3 entries, each a key string
// and a number. An empty key and the object-end marker 0x09 close it.
Bytes MetadataBody(int width, int height, double fps) {
  Bytes body;
  body.push_back(0x02);
  PutAmfString(body, "onMetaData");
  body.push_back(0x08);  // ECMA array
  PutBe(body, 3, 4);
  PutAmfString(body, "width");
  PutAmfNumber(body, width);
  PutAmfString(body, "height");
  PutAmfNumber(body, height);
  PutAmfString(body, "framerate");
  PutAmfNumber(body, fps);
  PutBe(body, 0, 2);
  body.push_back(0x09);
  return body;
}

}  // namespace tidewire_pub
