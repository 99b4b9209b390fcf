// libFuzzer target: the injection road to disk. Any bytes as an ".mp4" file
// in a temporary folder, through the gyrometa export (moov rewritten in
// place, or a sibling file renamed over the source), the MP4 getters, the
// audio timestamp repair and the camera-motion test. What must hold:
// - a failure leaves the file as it was and nothing beside it;
// - an injection leaves a file that loads, with the same top-level boxes,
//   the same media data, every chunk offset into it still pointing at the
//   same bytes, and the injected values read back from each video track;
// - the timestamp repair changes at most 16 adjacent bytes.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "box.h"
#include "gyrometa/gyrometa.h"
#include "utils.h"

using namespace spherical;

namespace {

constexpr char kStitchParam[] = "fuzz&param";
constexpr char kStitchDistance[] = "1.5";
constexpr int64_t kFirstFrameUs = 1234567;

std::string g_folder;
std::string g_path;

void RemoveFolder() {
  if (g_folder.empty()) return;
  if (DIR* dir = opendir(g_folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
        unlink((g_folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  rmdir(g_folder.c_str());
}

std::vector<std::string> FolderEntries() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(g_folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

bool WriteFile(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::string ReadFile() {
  std::string bytes;
  FILE* f = std::fopen(g_path.c_str(), "rb");
  if (!f) std::abort();
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
  std::fclose(f);
  return bytes;
}

// The file as it is now must be the only entry of the folder.
void ExpectAlone() {
  std::vector<std::string> names = FolderEntries();
  if (names.size() != 1 || names[0] != "in.mp4") __builtin_trap();
}

struct Tree {
  explicit Tree(const std::string& bytes) : bytes(bytes) {
    input.openMemory(reinterpret_cast<const uint8_t*>(this->bytes.data()), this->bytes.size());
    root.reset(Mpeg4Container::load(input));
  }
  const std::string bytes;
  InputStream input;
  std::unique_ptr<Mpeg4Container> root;
};

uint64_t ReadBe(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// The leaves holding absolute offsets, in tree order, with their first
// entries; moov's udta boxes are left out (the injection replaces them).
struct OffsetLeaf {
  uint32_t name;
  std::vector<uint64_t> offsets;
};

void CollectOffsets(const Box* box, InputStream& input, std::vector<OffsetLeaf>* out) {
  if (box->type() == 1) {
    const bool moov = box->m_name == boxName("moov");
    for (const Box* child : static_cast<const Container*>(box)->m_children) {
      if (!(moov && child->m_name == boxName("udta"))) CollectOffsets(child, input, out);
    }
    return;
  }
  OffsetTable table;
  if (box->offsetTable(input, table) != Box::Offsets::kTable) return;
  OffsetLeaf leaf{box->m_name, {}};
  for (uint64_t i = 0; i < table.count && i < 64; ++i) {
    uint8_t field[8];
    if (!box->readContent(input, table.start + i * table.entrySize + table.fieldAt, field, table.width)) break;
    leaf.offsets.push_back(ReadBe(field, table.width));
  }
  out->push_back(leaf);
}

// Whether `offset` (with 4 bytes after it) lies in a top-level leaf other
// than moov: media data, which no save rewrites.
bool InTopLevelLeaf(const Mpeg4Container& root, uint64_t offset) {
  for (const Box* box : root.m_children) {
    if (box == root.m_moovBox || box->type() == 1) continue;
    if (offset >= box->content_start() && offset + 4 <= box->m_position + box->size()) return true;
  }
  return false;
}

bool IsVideoTrack(const Box* trak, InputStream& input) {
  if (trak->m_name != boxName("trak") || trak->type() != 1) return false;
  for (const Box* mdia : static_cast<const Container*>(trak)->m_children) {
    if (mdia->m_name != boxName("mdia") || mdia->type() != 1) continue;
    for (const Box* hdlr : static_cast<const Container*>(mdia)->m_children) {
      uint8_t handler[4];
      if (hdlr->m_name == boxName("hdlr") && hdlr->m_contentSize >= 12 && hdlr->readContent(input, 8, handler, 4) &&
          std::memcmp(handler, "vide", 4) == 0)
        return true;
    }
  }
  return false;
}

void CheckInjected(const std::string& before, const std::string& after) {
  Tree source(before);
  Tree result(after);
  // The source loaded, or nothing would have been written.
  if (!source.root) __builtin_trap();
  if (!result.root || !result.root->m_moovBox) __builtin_trap();

  // The same top-level boxes in the same order; media data unchanged.
  const auto& a = source.root->m_children;
  const auto& b = result.root->m_children;
  if (a.size() != b.size()) __builtin_trap();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->m_name != b[i]->m_name) __builtin_trap();
    if (a[i]->m_name == boxName("mdat") &&
        (a[i]->m_contentSize != b[i]->m_contentSize ||
         before.compare(a[i]->content_start(), a[i]->m_contentSize, after, b[i]->content_start(),
                        b[i]->m_contentSize) != 0))
      __builtin_trap();
  }
  // Moov rewritten in place: every byte before it stays.
  if (source.root->m_moovIsLast && after.compare(0, source.root->m_moovBox->m_position, before, 0,
                                                 source.root->m_moovBox->m_position) != 0)
    __builtin_trap();

  // Every offset into media data still points at the same bytes.
  std::vector<OffsetLeaf> oldOffsets, newOffsets;
  CollectOffsets(source.root.get(), source.input, &oldOffsets);
  CollectOffsets(result.root.get(), result.input, &newOffsets);
  if (oldOffsets.size() != newOffsets.size()) __builtin_trap();
  for (size_t i = 0; i < oldOffsets.size(); ++i) {
    const OffsetLeaf& o = oldOffsets[i];
    const OffsetLeaf& n = newOffsets[i];
    if (o.name != n.name || o.offsets.size() != n.offsets.size()) __builtin_trap();
    for (size_t k = 0; k < o.offsets.size(); ++k) {
      if (!InTopLevelLeaf(*source.root, o.offsets[k])) continue;
      if (n.offsets[k] > after.size() || after.size() - n.offsets[k] < 4 ||
          before.compare(o.offsets[k], 4, after, n.offsets[k], 4) != 0)
        __builtin_trap();
    }
  }

  // Each video track carries the injected values, and the getters read them.
  bool video = false;
  for (const Box* trak : static_cast<const Container*>(result.root->m_moovBox)->m_children)
    video = video || IsVideoTrack(trak, result.input);
  if (!video) return;
  const char* param = getQorStitchParam(g_path.c_str());
  if (!param || std::strcmp(param, kStitchParam) != 0) __builtin_trap();
  const char* distance = getStitchDistance(g_path.c_str());
  if (!distance || std::strcmp(distance, kStitchDistance) != 0) __builtin_trap();
  if (getFirstFrameUsUTC(g_path.c_str()) != kFirstFrameUs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library prints a diagnostic for every malformed input.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  // No device serial: the injected text does not depend on the machine.
  setenv("GYROMETA_DEVICE_SERIAL_FILE", "/nonexistent/gyrometa-fuzz-serial", 1);
  // A folder in memory where there is one: every injection syncs the file.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = std::string(base) + "/gyrometa-fuzz-XXXXXX";
  if (!mkdtemp(&pattern[0])) std::abort();
  g_folder = pattern;
  g_path = g_folder + "/in.mp4";
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (!WriteFile(data, size)) std::abort();
  const std::string before(reinterpret_cast<const char*>(data), size);

  const int rc = gyrometa(g_path.c_str(), false, kStitchParam, kStitchDistance, 1, "fw01", kFirstFrameUs);
  ExpectAlone();
  std::string after = ReadFile();
  switch (rc) {
    case GYROMETA_OK:
      CheckInjected(before, after);
      break;
    case GYROMETA_NOT_LOADED:
    case GYROMETA_SIBLING_FAILED:
    case GYROMETA_IN_PLACE_FAILED:
    case GYROMETA_OFFSETS_NOT_MOVABLE:
      if (after != before) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }

  // The repair rewrites the first two entries of the audio track's stts in
  // place and nothing else.
  const int repaired = changeAudioTimestamp(g_path.c_str());
  ExpectAlone();
  const std::string fixed = ReadFile();
  if (fixed.size() != after.size()) __builtin_trap();
  size_t first = fixed.size(), last = 0;
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (fixed[i] == after[i]) continue;
    if (first == fixed.size()) first = i;
    last = i;
  }
  if (first != fixed.size() && (repaired != GYROMETA_TS_OK || last - first >= 16)) __builtin_trap();

  isGoogleStreetViewVideo(g_path.c_str());
  return 0;
}
