// Spherical metadata injection: the gyrometa export and the two roads of
// rewriting a file (moov in place, or a new file renamed over the source).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gyrometa/gyrometa.h"
#include "platform/file.h"
#include "utils.h"

namespace spherical {

using qor_platform::File;

const uint8_t kSphericalUuid[16] = {0xFF, 0xCC, 0x82, 0x63, 0xF8, 0x55, 0x4A, 0x93,
                                    0x88, 0x14, 0x58, 0x7A, 0x02, 0x52, 0x1F, 0xDD};

namespace {

void printLine() { std::printf("\n"); }

const char kXmlHeader[] =
    "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
    "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">";
const char kXmlContents[] =
    "<GSpherical:Spherical>true</GSpherical:Spherical>"
    "<GSpherical:Stitched>true</GSpherical:Stitched>"
    "<GSpherical:StitchingSoftware>ZerinCamera</GSpherical:StitchingSoftware>"
    "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>";
const char kXmlFooter[] = "</rdf:SphericalVideo>";

void appendElement(std::string& body, const char* tag, const std::string& value) {
  body += "<GSpherical:";
  body += tag;
  body += ">";
  body += xmlEscape(value);
  body += "</GSpherical:";
  body += tag;
  body += ">";
}

// Wall-clock reading with millisecond resolution for the elapsed-time message.
struct ClockReading {
  long seconds;
  long milliseconds;
};

ClockReading readClock() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000)};
}

bool hasMp4OrMovExtension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return false;
  return std::strncmp(dot, ".mp4", 4) == 0 || std::strncmp(dot, ".mov", 4) == 0;
}

// The largest moov the in-place road rewrites: the new moov is built in
// memory before the first byte of the file changes.
constexpr uint64_t kMaxInPlaceMoov = 256ull << 20;

// Rewrites moov where it stands (it is the file's last box). Room is made
// before any old byte is overwritten, moov goes out in one write, and a
// shorter moov ends the file so no stale box bytes remain after it.
int saveInPlace(Mpeg4Container* tree, InputStream& input) {
  Container* moov = static_cast<Container*>(tree->m_moovBox);
  moov->resize();
  if (moov->size() > kMaxInPlaceMoov) {
    std::printf("Error moov of %llu bytes is too large to rewrite in place", (unsigned long long)moov->size());
    printLine();
    return GYROMETA_IN_PLACE_FAILED;
  }
  // Only moov's own boxes move (offsets into it, such as a sample table's
  // saio pointing at its senc); every other byte of the file stays.
  OffsetShift moves;
  moves.addLayout(moov, moov->m_position);
  moves.finish();
  if (!offsetsMovable(moov, input, moves)) return GYROMETA_OFFSETS_NOT_MOVABLE;
  MemoryOutput bytes;
  if (!moov->save(input, bytes, moves)) {
    std::printf("Error write moov failed %s", "(a size or offset does not fit its field)");
    printLine();
    return GYROMETA_IN_PLACE_FAILED;
  }
  File& file = input.file();
  const uint64_t oldEnd = input.length();
  const uint64_t newEnd = moov->m_position + bytes.bytes().size();
  if (newEnd > oldEnd && !file.Reserve(newEnd)) {
    std::printf("Error no room for the new moov ret=%d", file.LastError());
    printLine();
    return GYROMETA_IN_PLACE_FAILED;
  }
  if (!file.WriteAt(moov->m_position, bytes.bytes().data(), bytes.bytes().size())) {
    std::printf("Error write moov failed ret=%d", file.LastError());
    printLine();
    return GYROMETA_IN_PLACE_FAILED;
  }
  if ((newEnd < oldEnd && !file.Truncate(newEnd)) || !file.Sync()) {
    std::printf("Error write moov failed ret=%d", file.LastError());
    printLine();
    return GYROMETA_IN_PLACE_FAILED;
  }
  return GYROMETA_OK;
}

// The file the sibling replaces: the source with every link resolved, so a
// link stays a link and its target gets the new content. It must still be
// the file that was read (same volume and file id).
bool resolveSource(const char* path, InputStream& input, std::string& target) {
  target = qor_platform::ResolvedPath(path, PathText::kCodePage);
  return !target.empty() && input.file().IsFile(target, PathText::kCodePage);
}

// The new file beside the source; removed unless it was renamed into place.
struct SiblingFile {
  std::string path;
  File file;
  bool renamed = false;
  ~SiblingFile() {
    file.Close();
    if (!renamed && !path.empty()) qor_platform::RemoveFile(path, PathText::kCodePage);
  }
};

// Writes the whole tree into a new exclusive file beside the source and
// renames it over the source. The source is never touched before the rename,
// and on any failure the new file is removed.
int saveSibling(Mpeg4Container* tree, InputStream& input, const char* path) {
  if (!offsetsMovable(tree, input, tree->plannedMoves())) return GYROMETA_OFFSETS_NOT_MOVABLE;
  std::string target;
  if (!resolveSource(path, input, target)) {
    std::printf("Error source file \"%s\" could not be resolved or changed while it was read", path);
    printLine();
    return GYROMETA_SIBLING_FAILED;
  }
  SiblingFile sibling;
  if (!sibling.file.CreateUnique(target + "_s", PathText::kCodePage, &sibling.path)) {
    std::printf("Error file: \"%s\" could not create or do not have permission.", (target + "_s").c_str());
    printLine();
    sibling.path.clear();
    return GYROMETA_SIBLING_FAILED;
  }
  // The new file gets the source's owner, group and permission bits as far
  // as the process may.
  sibling.file.CopyOwnershipFrom(input.file());
  FileOutput output(sibling.file);
  bool ok = tree->save(input, output, OffsetShift{});
  ok = output.flush() && ok;
  int err = output.lastError();
  if (ok && !sibling.file.Sync()) {
    ok = false;
    err = sibling.file.LastError();
  }
  if (!sibling.file.Close() && ok) {
    ok = false;
    err = sibling.file.LastError();
  }
  if (!ok) {
    std::printf("Error write output file failed ret=%d %s", err, sibling.path.c_str());
    printLine();
    return GYROMETA_SIBLING_FAILED;
  }
  // Nothing reads the source any more; Windows replaces a file no one holds
  // open.
  input.close();
  if (!qor_platform::ReplaceFileWith(sibling.path, target, PathText::kCodePage, &err)) {
    std::printf("Error rename output file failed ret=%d %s", err, target.c_str());
    printLine();
    return GYROMETA_SIBLING_FAILED;
  }
  sibling.renamed = true;
  qor_platform::SyncFolderOf(target, PathText::kCodePage);
  return GYROMETA_OK;
}

}  // namespace

std::string xmlEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string& deviceSerialText() {
  static std::string serial;
  return serial;
}

const std::string& readDeviceSerial() {
  std::string& serial = deviceSerialText();
  serial.clear();
  const char* path = std::getenv("GYROMETA_DEVICE_SERIAL_FILE");
  if (!path || !*path) path = "/efs/test1.properties";
  char buffer[21] = {0};
  if (qor_platform::ReadFileHead(path, PathText::kCodePage, buffer, 20) >= 0) serial.assign(buffer, strnlen(buffer, 20));
  return serial;
}

std::string Utils::generate_spherical_xml(const char* stitchParam, const char* stitchDistance,
                                          int64_t firstFrameUsUTC) {
  std::string body;
  if (stitchParam) appendElement(body, "QorStitchParam", stitchParam);
  const std::string& serial = readDeviceSerial();
  if (!serial.empty()) appendElement(body, "QorDeviceSN", serial);
  if (stitchDistance) appendElement(body, "QorStitchDistance", stitchDistance);
  if (firstFrameUsUTC != 0) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRId64, firstFrameUsUTC);
    appendElement(body, "QorFirstFrameUsUTC", number);
  }
  m_sphericalXml = std::string(kXmlHeader) + kXmlContents + body + kXmlFooter;
  return m_sphericalXml;
}

Box* Utils::make_vendor_udta(int model, const char* firmware) {
  static const uint8_t kMaker[20] = {0x00, 0x00, 0x00, 0x14, 0xA9, 'm', 'a', 'k', 0x00, 0x08,
                                     0x00, 0x00, 'T',  'o',  'v',  'a', 'n', 'e', 'l',  0x00};
  Box* box = new Box();
  box->m_name = boxName("udta");
  box->m_headerSize = 8;
  box->m_contentSize = 60;
  box->m_pContents.reset(new uint8_t[60]());
  uint8_t* p = box->m_pContents.get();
  std::memcpy(p, kMaker, 20);
  static const uint8_t kModelHeader[12] = {0x00, 0x00, 0x00, 0x16, 0xA9, 'm', 'o', 'd', 0x00, 0x0A, 0x00, 0x00};
  std::memcpy(p + 20, kModelHeader, 12);
  std::memcpy(p + 32, model == 1 ? "Zerin Kel" : "Zerin Vos", 9);  // byte 41 stays 0
  static const uint8_t kFirmHeader[8] = {0x00, 0x00, 0x00, 0x12, 'F', 'I', 'R', 'M'};
  std::memcpy(p + 42, kFirmHeader, 8);
  if (firmware) std::memcpy(p + 50, firmware, strnlen(firmware, 9));
  return box;
}

bool Utils::mpeg4_add_spherical(Mpeg4Container* tree, InputStream& input, const std::string& xml, int model,
                                const char* firmware) {
  if (!tree || !tree->m_moovBox || tree->m_moovBox->type() != 1) return false;
  Container* moov = static_cast<Container*>(tree->m_moovBox);
  moov->remove(boxName("udta"));
  if (!moov->merge(make_vendor_udta(model, firmware))) return false;
  for (Box* child : moov->m_children) {
    if (child->m_name != boxName("trak") || child->type() != 1) continue;
    Container* trak = static_cast<Container*>(child);
    trak->remove(boxName("uuid"));
    bool video = false;
    for (Box* mdia : trak->m_children) {
      if (mdia->m_name != boxName("mdia") || mdia->type() != 1) continue;
      for (Box* hdlr : static_cast<Container*>(mdia)->m_children) {
        if (hdlr->m_name != boxName("hdlr") || hdlr->m_contentSize < 12) continue;
        uint8_t handler[4];
        if (!hdlr->readContent(input, 8, handler, 4)) continue;
        if (std::memcmp(handler, "vide", 4) == 0) {
          video = true;
          break;
        }
      }
      if (video) break;
    }
    if (!video) continue;
    Box* uuid = new Box();
    uuid->m_name = boxName("uuid");
    uuid->m_headerSize = 8;
    uuid->m_contentSize = 16 + xml.size();
    uuid->m_pContents.reset(new uint8_t[uuid->m_contentSize]);
    std::memcpy(uuid->m_pContents.get(), kSphericalUuid, 16);
    std::memcpy(uuid->m_pContents.get() + 16, xml.data(), xml.size());
    if (!trak->merge(uuid)) return false;
  }
  tree->resize();
  return true;
}

int Utils::inject_metadata(const char* path, const Metadata& metadata, int model, const char* firmware,
                           bool printStructure) {
  {
    InputStream probe;
    if (!probe.open(path, false, PathText::kCodePage)) {
      std::printf("Error \"%s\" does not exist or do not have permission.", path);
      printLine();
      return GYROMETA_CANNOT_READ;
    }
    // The length comes from fstat and is never negative here; code 11 is kept
    // for hosts that know it.
  }
  if (!hasMp4OrMovExtension(path)) {
    std::printf("Unknown file type");
    printLine();
    return GYROMETA_UNKNOWN_TYPE;
  }
  return inject_mpeg4(path, metadata, model, firmware, printStructure);
}

int Utils::inject_mpeg4(const char* path, const Metadata& metadata, int model, const char* firmware,
                        bool printStructure) {
  InputStream input;
  if (!input.open(path, true, PathText::kCodePage)) {
    std::printf("Error \"%s\" does not exist or do not have permission.", path);
    printLine();
    return GYROMETA_CANNOT_WRITE;
  }
  std::unique_ptr<Mpeg4Container> tree(Mpeg4Container::load(input));
  if (!tree) {
    std::printf("Error, file could not be opened.");
    printLine();
    return GYROMETA_NOT_LOADED;
  }
  if (printStructure) tree->print("");
  if (!mpeg4_add_spherical(tree.get(), input, metadata.m_videoXml, model, firmware)) {
    std::printf("Error failed to insert spherical data");
    printLine();
  }
  parse_spherical_mpeg4(tree.get(), input);
  if (tree->m_moovIsLast) {
    std::printf("Spatial Moov at last");
    printLine();
    return saveInPlace(tree.get(), input);
  }
  return saveSibling(tree.get(), input, path);
}

}  // namespace spherical

using namespace spherical;

extern "C" GYROMETA_API int gyrometa(const char* path, bool printStructure, const char* stitchParam,
                                     const char* stitchDistance, int model, const char* firmware,
                                     int64_t firstFrameUsUTC) {
  if (!path || !*path) {
    std::printf("Spatial Please provide an input file");
    printLine();
    return GYROMETA_NO_PATH;
  }
  ClockReading start = readClock();
  std::printf("Spatial Begin file: %s", path);
  printLine();
  int rc = withoutThrowing(static_cast<int>(GYROMETA_NOT_LOADED), [&] {
    Utils utils;
    Metadata metadata;
    metadata.m_videoXml = utils.generate_spherical_xml(stitchParam, stitchDistance, firstFrameUsUTC);
    return utils.inject_metadata(path, metadata, model, firmware, printStructure);
  });
  if (rc != 0) {
    std::printf("Spatial Error ret = %d", rc);
  } else {
    ClockReading end = readClock();
    long elapsed = (end.seconds - start.seconds) * 1000 - start.milliseconds + end.milliseconds;
    std::printf("Spatial Complete use time %ldms", elapsed);
  }
  printLine();
  return rc;
}
