// Audio timestamp repair: the first 32 samples of the second (audio) track
// get duration 0 by rewriting the first two entries of its stts table in
// place. Walks the file with its own box-header reader; no size changes.
#include <cstdio>
#include <cstring>

#include "gyrometa/gyrometa.h"
#include "platform/file.h"

namespace {

using qor_platform::File;

void printLine() { std::printf("\n"); }

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct Found {
  uint64_t position = 0;
  uint64_t size = 0;
  uint32_t headerSize = 8;
};

// Looks for the first box of the given type among the boxes of [start, end).
// A box whose size is below 1 (or below its header), or that runs past end,
// stops the scan.
bool scan(File& file, uint64_t start, uint64_t end, const char* type, int wantedIndex, Found& found) {
  int seen = 0;
  uint64_t position = start;
  while (position < end && end - position >= 8) {
    uint8_t head[8];
    if (!file.ReadAt(position, head, 8)) return false;
    int32_t size32 = static_cast<int32_t>(be32(head));
    uint64_t size = static_cast<uint64_t>(size32);
    uint32_t headerSize = 8;
    if (size32 < 1) return false;
    if (size32 == 1) {
      uint8_t large[8];
      if (!file.ReadAt(position + 8, large, 8)) return false;
      size = (uint64_t(be32(large)) << 32) | be32(large + 4);
      headerSize = 16;
    }
    if (size < headerSize || size > end - position) return false;
    if (std::memcmp(head + 4, type, 4) == 0 && seen++ == wantedIndex) {
      found = {position, size, headerSize};
      return true;
    }
    position += size;
  }
  return false;
}

int missing(File& file, const char* what) {
  file.Close();
  std::printf("changeAudioTimestamp error: %s", what);
  printLine();
  return GYROMETA_TS_BOX_MISSING;
}

int repair(File& file, const Found& stts) {
  if (stts.size < 32) return GYROMETA_TS_STTS_TOO_SMALL;
  const uint64_t contentPosition = stts.position + stts.headerSize;
  const uint64_t contentSize = stts.size - stts.headerSize;
  if (contentSize < 24) return GYROMETA_TS_STTS_TOO_SMALL;
  // Version and flags, the entry count and the first two entries: all the
  // repair looks at, whatever size the table declares.
  uint8_t content[24];
  if (!file.ReadAt(contentPosition, content, sizeof content)) return GYROMETA_TS_STTS_UNREADABLE;
  if (be32(&content[4]) < 2) return GYROMETA_TS_STTS_TOO_SMALL;
  const uint64_t first = be32(&content[8]);
  const uint64_t second = be32(&content[16]);
  const uint64_t sum = first + second;  // 64 bits: two large counts never wrap
  if (sum < 32) return GYROMETA_TS_TOO_FEW_SAMPLES;
  if (first >= 32) return GYROMETA_TS_ALREADY_DONE;
  uint8_t entries[16];
  putBe32(entries, 32);
  putBe32(entries + 4, 0);
  putBe32(entries + 8, static_cast<uint32_t>(sum - 32));  // below the second count, so it fits
  std::memcpy(entries + 12, &content[20], 4);             // second delta stays
  if (!file.WriteAt(contentPosition + 8, entries, sizeof entries) || !file.Sync()) return GYROMETA_TS_WRITE_FAILED;
  return GYROMETA_TS_OK;
}

}  // namespace

extern "C" GYROMETA_API int changeAudioTimestamp(const char* path) {
  if (!path) {
    std::printf("changeAudioTimestamp filename is null");
    printLine();
    return GYROMETA_TS_NO_PATH;
  }
  // The path is in the user's code page; only a regular file opens.
  File file;
  const int64_t size = file.Open(path, File::Access::kReadWrite, qor_platform::PathText::kCodePage) ? file.Size() : -1;
  if (size < 0) {
    std::printf("changeAudioTimestamp can not find file: %s", path);
    printLine();
    return GYROMETA_TS_CANNOT_OPEN;
  }
  const uint64_t fileEnd = static_cast<uint64_t>(size);
  Found moov, trak, mdia, hdlr, minf, stbl, stts;
  if (!scan(file, 0, fileEnd, "moov", 0, moov)) return missing(file, "can not find moov");
  const uint64_t moovEnd = moov.position + moov.size;
  if (!scan(file, moov.position + moov.headerSize, moovEnd, "trak", 1, trak)) return missing(file, "can not find trak");
  const uint64_t trakEnd = trak.position + trak.size;
  if (!scan(file, trak.position + trak.headerSize, trakEnd, "mdia", 0, mdia)) return missing(file, "can not find mdia");
  const uint64_t mdiaStart = mdia.position + mdia.headerSize, mdiaEnd = mdia.position + mdia.size;
  // Only an audio track is rewritten: the second track of another file may
  // be anything.
  uint8_t handler[4] = {0, 0, 0, 0};
  if (!scan(file, mdiaStart, mdiaEnd, "hdlr", 0, hdlr) || hdlr.size < hdlr.headerSize + 12 ||
      !file.ReadAt(hdlr.position + hdlr.headerSize + 8, handler, 4) || std::memcmp(handler, "soun", 4) != 0) {
    file.Close();
    std::printf("changeAudioTimestamp error: %s", "track is not audio");
    printLine();
    return GYROMETA_TS_NOT_AUDIO;
  }
  if (!scan(file, mdiaStart, mdiaEnd, "minf", 0, minf)) return missing(file, "can not find minf");
  if (!scan(file, minf.position + minf.headerSize, minf.position + minf.size, "stbl", 0, stbl))
    return missing(file, "can not find stbl");
  if (!scan(file, stbl.position + stbl.headerSize, stbl.position + stbl.size, "stts", 0, stts))
    return missing(file, "can not find stts");
  int rc = repair(file, stts);
  file.Close();
  std::printf("changeAudioTimestamp succeed %s", path);
  printLine();
  return rc;
}
