#include "track_walk.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace atomscope {
namespace {

constexpr uint32_t kMoov = FourCC('m', 'o', 'o', 'v');
constexpr uint32_t kMvhd = FourCC('m', 'v', 'h', 'd');
constexpr uint32_t kTrak = FourCC('t', 'r', 'a', 'k');
constexpr uint32_t kMdia = FourCC('m', 'd', 'i', 'a');
constexpr uint32_t kHdlr = FourCC('h', 'd', 'l', 'r');
constexpr uint32_t kVide = FourCC('v', 'i', 'd', 'e');
constexpr uint32_t kTkhd = FourCC('t', 'k', 'h', 'd');
constexpr uint32_t kMinf = FourCC('m', 'i', 'n', 'f');
constexpr uint32_t kStbl = FourCC('s', 't', 'b', 'l');
constexpr uint32_t kStsd = FourCC('s', 't', 's', 'd');
constexpr uint32_t kStsz = FourCC('s', 't', 's', 'z');
constexpr uint32_t kUdta = FourCC('u', 'd', 't', 'a');
constexpr uint32_t kMaker = FourCC('\xA9', 'm', 'a', 'k');
constexpr uint32_t kModel = FourCC('\xA9', 'm', 'o', 'd');
constexpr uint32_t kFirm = FourCC('F', 'I', 'R', 'M');

// Movie time scale taken when mvhd is missing or gives 0: fps then counts the
// duration as milliseconds, as for the camera's own files.
constexpr uint32_t kDefaultMovieTimeScale = 1000;

uint32_t Saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Reads `length` stored bytes into a text field, keeping at most
// kVendorTextSize - 1 of them; the stream ends after all stored bytes.
bool ReadBoundedText(BoxStream& stream, uint64_t length, char (&field)[kVendorTextSize]) {
  std::memset(field, 0, sizeof field);
  if (stream.Available() < length) return false;
  const size_t keep = length < kVendorTextSize - 1 ? static_cast<size_t>(length) : kVendorTextSize - 1;
  if (!stream.Read(field, keep)) return false;
  stream.Skip(length - keep);
  return true;
}

// A maker or model box: one reserved byte, the low byte of the length, the
// language code, then the text. Returns kOk or kMalformed.
int ReadQuickTimeText(BoxStream& stream, char (&field)[kVendorTextSize], const char* sizeError,
                      const char* valueError) {
  uint8_t length;
  stream.Skip(1);
  if (!stream.ReadU8(length)) {
    stream.Print(sizeError);
    return kMalformed;
  }
  stream.Skip(2);
  if (!ReadBoundedText(stream, length, field)) {
    stream.Print(valueError);
    return kMalformed;
  }
  return kOk;
}

// Reads the movie time scale from mvhd (quietly: it only refines fps).
uint32_t ReadMovieTimeScale(BoxStream& stream, uint64_t moovContent) {
  stream.Seek(moovContent);
  BoxHeader mvhd;
  if (!stream.FindBox(kMvhd, mvhd, /*quiet=*/true)) return 0;
  uint8_t version;
  if (!stream.ReadU8(version)) return 0;
  stream.Skip(3 + (version == 1 ? 16 : 8));  // flags, creation and modification times
  uint32_t timeScale;
  if (!stream.ReadU32(timeScale)) return 0;
  return timeScale;
}

// Finds the first track whose handler is "vide"; the search goes on after
// each other track's end.
int FindVideoTrack(BoxStream& stream, uint64_t moovContent, BoxHeader& trak, BoxHeader& mdia) {
  stream.Seek(moovContent);
  for (;;) {
    BoxHeader found;
    if (!stream.FindBox(kTrak, found)) {
      stream.Print("not find videoTrak");
      return kNoVideoTrack;
    }
    stream.Seek(found.start);
    uint32_t type;
    // A track that cannot hold its own header cannot be stepped over.
    if (!stream.ReadHeader(trak, type) || trak.size < trak.headerSize) {
      stream.Print("not find videoTrak");
      return kNoVideoTrack;
    }
    if (!stream.FindBox(kMdia, mdia)) {
      stream.Print("find mdia error");
      return kMalformed;
    }
    BoxHeader hdlr;
    if (!stream.FindBox(kHdlr, hdlr)) {
      stream.Print("find hdlr error");
      return kMalformed;
    }
    stream.Skip(8);  // version, flags, predefined
    uint32_t handler;
    if (!stream.ReadU32(handler)) {
      stream.Print("not find videoTrak");
      return kNoVideoTrack;
    }
    if (handler == kVide) return kOk;
    stream.Seek(trak.End());
  }
}

// The track header, which must be the track's first child; version 0 or 1.
int ReadTrackHeader(BoxStream& stream, const BoxHeader& trak, VideoTrackFacts& facts) {
  stream.Seek(trak.ContentStart());
  BoxHeader tkhd;
  uint32_t type;
  if (!stream.ReadHeader(tkhd, type)) return kMalformed;
  if (type != kTkhd) {
    stream.Print("find tkhd error");
    return kMalformed;
  }
  uint8_t version;
  if (!stream.ReadU8(version)) {
    stream.Print("read createion time error");
    return kMalformed;
  }
  stream.Skip(3);
  uint64_t creation, modification, duration;
  if (version == 1) {
    if (!stream.ReadU64(creation)) {
      stream.Print("read createion time error");
      return kMalformed;
    }
    if (!stream.ReadU64(modification)) {
      stream.Print("read modification time error");
      return kMalformed;
    }
    stream.Skip(8);  // track id, reserved
    if (!stream.ReadU64(duration)) {
      stream.Print("read duration error");
      return kMalformed;
    }
  } else {
    uint32_t c, m, d;
    if (!stream.ReadU32(c)) {
      stream.Print("read createion time error");
      return kMalformed;
    }
    if (!stream.ReadU32(m)) {
      stream.Print("read modification time error");
      return kMalformed;
    }
    stream.Skip(8);  // track id, reserved
    if (!stream.ReadU32(d)) {
      stream.Print("read duration error");
      return kMalformed;
    }
    creation = c;
    modification = m;
    duration = d;
  }
  stream.Skip(52);  // reserved, layer, alternate group, volume, reserved, matrix
  uint32_t width, height;
  if (!stream.ReadU32(width)) {
    stream.Print("read width error");
    return kMalformed;
  }
  if (!stream.ReadU32(height)) {
    stream.Print("read height error");
    return kMalformed;
  }
  facts.creationTime = Saturate32(creation);
  facts.modificationTime = Saturate32(modification);
  facts.duration = Saturate32(duration);
  facts.width = width >> 16;
  facts.height = height >> 16;
  return kOk;
}

// Format of the first sample entry and the sample count.
int ReadSampleTable(BoxStream& stream, const BoxHeader& mdia, VideoTrackFacts& facts) {
  stream.Seek(mdia.ContentStart());
  BoxHeader minf, stbl, stsd, stsz;
  if (!stream.FindBox(kMinf, minf)) {
    stream.Print("find minf error");
    return kMalformed;
  }
  if (!stream.FindBox(kStbl, stbl)) {
    stream.Print("find stbl error");
    return kMalformed;
  }
  if (!stream.FindBox(kStsd, stsd)) {
    stream.Print("find stsd error");
    return kMalformed;
  }
  // version and flags, entry count, first entry's size, then its format
  stream.Seek(stsd.ContentStart() + 12);
  if (!stream.Read(facts.videoCode, 4)) {
    stream.Print("read VideoCode error");
    return kMalformed;
  }
  facts.videoCode[4] = '\0';

  stream.Seek(stbl.ContentStart());
  if (!stream.FindBox(kStsz, stsz)) {
    stream.Print("find stsz error");
    return kMalformed;
  }
  // version and flags, common sample size, then the sample count
  stream.Seek(stsz.ContentStart() + 8);
  if (!stream.ReadU32(facts.frameCount)) {
    stream.Print("read FrameCount error");
    return kMalformed;
  }
  return kOk;
}

// Maker, model and firmware texts of moov's udta box. A missing box
// ends with kOk and no vendor texts.
int ReadVendorTexts(BoxStream& stream, uint64_t moovContent, VideoTrackFacts& facts) {
  stream.Seek(moovContent);
  BoxHeader udta, box;
  if (!stream.FindBox(kUdta, udta)) {
    stream.Print("not find udta");
    return kOk;
  }
  if (!stream.FindBox(kMaker, box)) {
    stream.Print("not find mak");
    return kOk;
  }
  int rc = ReadQuickTimeText(stream, facts.maker, "read mak size error", "read MakValue error");
  if (rc != kOk) return rc;

  stream.Seek(udta.ContentStart());
  if (!stream.FindBox(kModel, box)) {
    stream.Print("not find mod");
    return kOk;
  }
  rc = ReadQuickTimeText(stream, facts.model, "read mod size error", "read ModValue error");
  if (rc != kOk) return rc;

  stream.Seek(udta.ContentStart());
  if (!stream.FindBox(kFirm, box)) {
    stream.Print("not find FIRM");
    return kOk;
  }
  stream.Seek(box.start);
  BoxHeader firm;
  uint32_t type;
  if (!stream.ReadHeader(firm, type) || firm.size < firm.headerSize) {
    stream.Print("read FIRM header error");
    return kMalformed;
  }
  if (!ReadBoundedText(stream, firm.size - firm.headerSize, facts.firmware)) {
    stream.Print("read FIRM Value error");
    return kMalformed;
  }
  facts.vendorTextsPresent = true;
  return kOk;
}

}  // namespace

int RunWalk(BoxStream& stream, VideoTrackFacts& facts) {
  facts.vendorTextsPresent = false;

  stream.Seek(0);
  BoxHeader found, moov;
  if (!stream.FindBox(kMoov, found)) {
    stream.Print("not find moov");
    return kMalformed;
  }
  stream.Seek(found.start);
  uint32_t type;
  if (!stream.ReadHeader(moov, type)) {
    stream.Print("read moov error");
    return kMalformed;
  }
  facts.movieTimeScale = ReadMovieTimeScale(stream, moov.ContentStart());

  BoxHeader trak, mdia;
  int rc = FindVideoTrack(stream, moov.ContentStart(), trak, mdia);
  if (rc != kOk) return rc;
  rc = ReadTrackHeader(stream, trak, facts);
  if (rc != kOk) return rc;
  rc = ReadSampleTable(stream, mdia, facts);
  if (rc != kOk) return rc;

  char line[96];
  std::snprintf(line, sizeof line, "frameCount = %u, duration = %u", facts.frameCount, facts.duration);
  stream.Print(line);

  // The duration counts in the movie's time scale. Without samples or without
  // a duration (the empty moov of a fragmented file) there is no rate: 0,
  // never the NaN or infinity of the division.
  const uint32_t timeScale = facts.movieTimeScale ? facts.movieTimeScale : kDefaultMovieTimeScale;
  facts.fps = facts.frameCount == 0 || facts.duration == 0
                  ? 0.0
                  : facts.frameCount / (facts.duration / static_cast<double>(timeScale));
  facts.fileSize = stream.FileSize();
  std::snprintf(line, sizeof line, "fileSize = %zu", static_cast<size_t>(facts.fileSize));
  stream.Print(line);

  return ReadVendorTexts(stream, moov.ContentStart(), facts);
}

}  // namespace atomscope
