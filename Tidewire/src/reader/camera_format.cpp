/*
 * Splits bytes read from the camera's FLV stream into whole tags and turns each audio, video and
 * script tag into a batch of items, handed to the caller's handler with the tag's timestamp.
 * ParseCameraChunk walks the chunk, leaves a tag that is not yet whole for the next read and
 * returns how many bytes it used. Video tags go through ParseVideo to the sequence-header,
 * coded-frame or end-of-sequence parser. The configSent flag, kept by the caller across chunks,
 * records that a video configuration has gone out. Coded-frame parsing writes start codes into the
 * chunk in place, so the caller's bytes change.
 */
#include "reader/camera_format.h"

#include <cstring>
#include <map>

#include "reader/byte_range.h"
#include "tamrel_logger.h"

namespace {

const char kFunc[] = "RtmpReader::read";
constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
constexpr int kFlvHeaderSize = 13;  // file header and the first previous-tag-size
constexpr int kTagHeaderSize = 11;
constexpr int kTrailerSize = 8;
constexpr int kSoundFormatAac = 10;
constexpr int kHevcNalVps = 32;

void LogSizeFault() { TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "data size not right"); }

// Compares four bytes with kStreamMarker; the caller must already have checked that four bytes are
// there.
bool IsMarker(const uint8_t* p) { return std::memcmp(p, kStreamMarker, 4) == 0; }

void Append(std::vector<uint8_t>& out, const uint8_t* bytes, size_t size) {
  out.insert(out.end(), bytes, bytes + size);
}

void AddItem(NaluBatch& batch, int32_t type, int32_t frameIndex, bool key, const std::vector<uint8_t>& bytes,
             int64_t pts, uint8_t codec) {
  AddNalu(batch, type, frameIndex, key, bytes.data(), static_cast<int32_t>(bytes.size()), pts, codec);
}

// The first byte's high nibble is the sound format, and only AAC (10) is taken. The second byte
// picks config (0) or data (1), and every byte after it becomes one item.
void ParseAudio(ByteRange body, int64_t pts, const NaluBatchHandler& handler) {
  if (!body.Need(2)) {
    LogSizeFault();
    return;
  }
  int soundFormat = body.U8() >> 4;
  if (soundFormat != kSoundFormatAac) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "soundFormat is not 10");
    return;
  }
  int aacPacketType = body.U8();
  int32_t type;
  if (aacPacketType == 0) {
    type = AUDIO_CONFIG;
  } else if (aacPacketType == 1) {
    type = AUDIO_DATA;
  } else {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "aacPacketType is %d", aacPacketType);
    return;
  }
  NaluBatch batch;
  AddNalu(batch, type, 0, false, body.Position(), static_cast<int32_t>(body.Remaining()), pts, 0);
  handler(pts, batch);
}

// Sequence header: one SPS entry, then E entries of which entry 0 carries the
// configuration (an H.264 PPS, an HEVC SPS with its PPS glued behind, or the
// camera's sub-stream count and whole configuration) and entry 1 the
// camera's extra information.
void ParseSequenceHeader(ByteRange& body, int tagCodec, int64_t pts, bool* configSent,
                         const NaluBatchHandler& handler) {
  if (!body.Need(8)) {
    LogSizeFault();
    return;
  }
  // Skips the five leading bytes of the decoder configuration record. The sixth byte's low five
  // bits give the SPS count, but only the first SPS is read.
  body.Skip(5);
  int numOfSps = body.U8() & 0x1F;
  uint32_t spsLength = body.U16();
  TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "sps numOfSps[%d] spsLength[%d]", numOfSps, static_cast<int>(spsLength));
  const uint8_t* sps = body.Take(spsLength);
  if (!sps) {
    LogSizeFault();
    return;
  }
  std::vector<uint8_t> config;
  // A start code goes before the SPS unless its first byte is 0; an empty SPS still gets one.
  if (spsLength == 0 || sps[0] != 0) Append(config, kStartCode, 4);
  Append(config, sps, spsLength);
  if (!body.Need(1)) {
    LogSizeFault();
    return;
  }
  const int entryCount = body.U8();
  const uint8_t* extraInfo = nullptr;
  uint32_t extraInfoSize = 0;
  int subStreams = 1;
  NaluBatch batch;
  // Entries past index 1 are read and skipped. A short entry ends the loop, yet the VIDEO_INFO
  // item and configSent below are still produced.
  for (int i = 0; i < entryCount; ++i) {
    if (!body.Need(2)) {
      LogSizeFault();
      break;
    }
    uint32_t length = body.U16();
    TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "pps index[%d/%d] ppsLength[%d]", i, entryCount, static_cast<int>(length));
    const uint8_t* entry = body.Take(length);
    if (!entry) {
      LogSizeFault();
      break;
    }
    if (i == 1) {
      extraInfo = entry;
      extraInfoSize = length;
      continue;
    }
    if (i != 0) continue;
    int codec = tagCodec;
    if (length >= 1 && entry[0] == 0x68) {
      Append(config, kStartCode, 4);
      Append(config, entry, length);
    } else if (length >= 1 && entry[0] == 0x42) {
      // HEVC: the SPS entry, then one byte, then the PPS with its own length.
      Append(config, kStartCode, 4);
      Append(config, entry, length);
      // The PPS is read from the body after this entry, not from inside it, so entry 1 comes after
      // that PPS.
      body.Skip(1);
      uint32_t ppsLength = body.U16();
      const uint8_t* pps = body.Take(ppsLength);
      if (body.Error()) {
        LogSizeFault();
        break;
      }
      Append(config, kStartCode, 4);
      Append(config, pps, ppsLength);
      codec = kFlvCodecHevc;
    } else {
      // The camera's layout: the sub-stream count, three bytes not used, and
      // the whole decoder configuration.
      if (length < 4) {
        LogSizeFault();
        continue;
      }
      subStreams = entry[0];
      // assign drops the SPS gathered above, so the camera's configuration stands alone.
      config.assign(entry + 4, entry + length);
      codec = kFlvCodecHevc;
    }
    AddItem(batch, VIDEO_CONFIG, 0, true, config, pts, static_cast<uint8_t>(codec));
  }
  // The sub-stream count travels in the frame-index slot. With no entry 1 the item has no bytes.
  AddNalu(batch, VIDEO_INFO, subStreams, true, extraInfo, static_cast<int32_t>(extraInfoSize), pts, 0);
  handler(pts, batch);
  *configSent = true;
}

// Side-data records between the sections and the trailer: 0xAA, a signed
// type, a 24-bit length, and for negative types that many payload bytes.
// Non-negative types give the length of that sub-stream's section.
void ParseRecords(ByteRange records, NaluBatch& batch, std::map<int, uint32_t>* sections) {
  while (records.Remaining() > 0) {
    if (records.Position()[0] != 0xAA) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "infoData must start with 0xAA");
      return;
    }
    if (!records.Need(5)) {
      LogSizeFault();
      return;
    }
    records.Skip(1);
    // The type byte is signed: 0x05 gives section 5 and 0xFE gives item type -2. A repeated
    // section type keeps the last length.
    int type = static_cast<int8_t>(records.U8());
    uint32_t length = records.U24();
    if (type >= 0) {
      (*sections)[type] = length;
      continue;
    }
    const uint8_t* payload = records.Take(length);
    if (!payload) {
      LogSizeFault();
      return;
    }
    AddNalu(batch, type, 0, false, payload, static_cast<int32_t>(length), 0, 0);
  }
}

void ParseCodedFrame(ByteRange& body, bool keyFrame, int64_t pts, bool* configSent,
                     const NaluBatchHandler& handler) {
  const int32_t frameNumber = NextZerinFrameNumber();
  uint8_t* p = body.Position();
  uint8_t* const end = body.End();
  // The 8-byte trailer must fit, which also covers the four bytes the start code overwrites below.
  if (end - p < kTrailerSize) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "read avc NALU size not right");
    return;
  }
  // The first four bytes of the body become a start code in place.
  std::memcpy(p, kStartCode, 4);
  NaluBatch batch;
  uint8_t* const trailer = end - kTrailerSize;
  if (IsMarker(trailer)) {
    // The trailer's last three bytes give the size of the records that sit right before it.
    uint32_t recordBytes = (uint32_t{trailer[5]} << 16) | (uint32_t{trailer[6]} << 8) | trailer[7];
    if (recordBytes > static_cast<uint32_t>(trailer - p)) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "read avc NALU size not right");
      return;
    }
    std::map<int, uint32_t> sections;
    ParseRecords(ByteRange(trailer - recordBytes, trailer), batch, &sections);
    // std::map visits sections in ascending index order, and each section starts where the
    // previous one ended. The marker behind each section is overwritten with a start code, so the
    // next section opens with one. Example: section 0 of 500 bytes and section 1 of 300 give items
    // [0,500) and [500,800).
    for (const auto& [index, length] : sections) {
      // Checks that the section and the four-byte marker after it both fit before the body's end.
      if (static_cast<size_t>(end - p) < static_cast<size_t>(length) + 4) {
        LogSizeFault();
        break;
      }
      if (!IsMarker(p + length)) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "read avc NALU data not start with 0x12345678 index[%d]", index);
        break;
      }
      std::memcpy(p + length, kStartCode, 4);
      AddNalu(batch, index, frameNumber, keyFrame, p, static_cast<int32_t>(length), pts, 0);
      p += length;
    }
    // The batch goes out even when a section check broke the loop, carrying the items taken so
    // far.
    handler(pts, batch);
    return;
  }
  // No trailer: Annex B data of an ordinary HEVC stream. Its parameter sets
  // become the configuration once, taken only from a frame that opens with a
  // VPS (the first three units: VPS, SPS, PPS).
  if (!*configSent && end - p > 4 && ((p[4] >> 1) & 0x3F) == kHevcNalVps) {
    *configSent = true;
    // Counts only four-byte start codes. The one at p is the first, so the scan stops at the
    // fourth, where the unit after the PPS begins. Example: VPS at 0, SPS at 30, PPS at 80 and a
    // slice at 90 give config [0,90) and a frame from 90.
    uint8_t* q = p + 4;
    int startCodes = 1;
    while (q + 4 <= end) {
      if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 1 && ++startCodes == 4) break;
      ++q;
    }
    // With fewer than four start codes the whole body is configuration, and no frame item follows.
    if (startCodes < 4) q = end;
    AddNalu(batch, VIDEO_CONFIG, 0, true, p, static_cast<int32_t>(q - p), pts, kFlvCodecHevc);
    AddNalu(batch, VIDEO_INFO, 1, true, nullptr, 0, pts, 0);
    p = q;
  }
  if (p < end) AddNalu(batch, 0, frameNumber, keyFrame, p, static_cast<int32_t>(end - p), pts, 0);
  handler(pts, batch);
}

void ParseEndOfSequence(ByteRange& body, int64_t pts, const NaluBatchHandler& handler) {
  if (!body.Need(4)) {
    LogSizeFault();
    return;
  }
  uint32_t length = body.U32();
  const uint8_t* bytes = body.Take(length);
  if (!bytes) {
    LogSizeFault();
    return;
  }
  // Only the second byte decides pause. The item carries just the first byte, or nothing when the
  // length is 0.
  bool pause = length > 1 && bytes[1] != 0;
  TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "read avc end size[%d] isPause[%d]", static_cast<int>(length), pause ? 1 : 0);
  NaluBatch batch;
  AddNalu(batch, PAUSE, 0, pause, bytes, length >= 1 ? 1 : 0, pts, 0);
  handler(pts, batch);
}

void ParseVideo(ByteRange body, int64_t pts, bool* configSent, const NaluBatchHandler& handler) {
  if (!body.Need(1)) {
    LogSizeFault();
    return;
  }
  // A high nibble of 1 marks a key frame; the low nibble is the codec.
  uint8_t first = body.U8();
  int codec = first & 0x0F;
  bool keyFrame = (first >> 4) == 1;
  if (codec != kFlvCodecH264 && codec != kFlvCodecHevc) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "codec ID is not 7 or 12");
    return;
  }
  if (!body.Need(4)) {
    LogSizeFault();
    return;
  }
  int packetType = body.U8();
  // Composition time is skipped, so every item carries the tag's timestamp.
  body.Skip(3);  // composition time
  switch (packetType) {
    case 0:
      ParseSequenceHeader(body, codec, pts, configSent, handler);
      break;
    case 1:
      ParseCodedFrame(body, keyFrame, pts, configSent, handler);
      break;
    case 2:
      ParseEndOfSequence(body, pts, handler);
      break;
    default:
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "avcPacketType is %d", packetType);
      break;
  }
}

}  // namespace

// Whole size of a tag is the 11-byte header, the body and the 4-byte previous-tag-size, so a body
// of 100 gives 115. Zero means the header itself is not there yet.
int64_t FlvTagBytes(const uint8_t* p, int64_t available) {
  if (!p || available < kTagHeaderSize) return 0;
  const uint32_t bodySize = (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return int64_t{kTagHeaderSize} + bodySize + 4;
}

int ParseCameraChunk(uint8_t* chunk, int n, bool* configSent, const NaluBatchHandler& handler,
                     const FlvTagWatch& watch) {
  if (!chunk || n <= 0 || !configSent) return 0;
  uint8_t* p = chunk;
  uint8_t* const end = chunk + n;
  while (p < end) {
    // An FLV file header is skipped wherever a tag would start, not only at the chunk's beginning.
    if (end - p >= kFlvHeaderSize && p[0] == 'F' && p[1] == 'L' && p[2] == 'V') p += kFlvHeaderSize;
    const int64_t tagBytes = FlvTagBytes(p, end - p);
    // A tag not yet whole (its header or its body and previous-tag-size run
    // past the bytes read so far) waits for the next read.
    if (tagBytes == 0 || tagBytes > end - p) break;
    ByteRange header(p, p + kTagHeaderSize);
    int tagType = header.U8() & 0x1F;
    uint32_t bodySize = header.U24();
    uint32_t timeLow = header.U24();
    uint32_t timeHigh = header.U8();
    // The fourth byte is the timestamp's high byte, and the result is read as signed 32-bit, so
    // 0x80 there makes it negative.
    int64_t pts = static_cast<int32_t>((timeHigh << 24) | timeLow);
    p += kTagHeaderSize;
    if (watch) watch(tagType, pts, p, bodySize);
    ByteRange body(p, p + bodySize);
    switch (tagType) {
      case kFlvTagAudio:
        ParseAudio(body, pts, handler);
        break;
      case kFlvTagVideo:
        ParseVideo(body, pts, configSent, handler);
        break;
      case kFlvTagScript: {
        TAMREL_LOG(TAMREL_LOG_DEBUG, kFunc, "read metadata size[%d]", static_cast<int>(bodySize));
        NaluBatch batch;
        AddNalu(batch, METADATA, 0, false, p, static_cast<int32_t>(bodySize), pts, 0);
        handler(pts, batch);
        break;
      }
      default:
        break;
    }
    p += bodySize + 4;
  }
  // Returns the bytes used. The rest, a tag not yet whole, is the caller's to keep for the next
  // read.
  return static_cast<int>(p - chunk);
}
