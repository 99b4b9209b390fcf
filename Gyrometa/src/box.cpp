/*
 * Parses an MP4/MOV file into a tree of boxes and writes it back with every absolute file offset
 * moved to follow the bytes it points to. Container::load recurses into known container types and
 * hands leaves to Box::load or SA3DBox::load. A shared LoadState budget decides which leaf
 * contents stay in memory; the rest are copied from the input by their loaded position when saved.
 * Mpeg4Container::plannedMoves resizes the tree and builds an OffsetShift from old and new
 * positions, offsetsMovable checks the tree against that plan, and save rewrites the stco, co64,
 * tfhd, tfra and stbl saio tables through moveOffsets.
 */
#include "box.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace spherical {

namespace {

// moof, traf and mfra are opened too: their tfhd and tfra boxes hold file
// offsets that must move with the fragments when a file is rewritten.
const char* const kContainerNames[] = {"mdia", "minf", "moov", "stbl", "stsd", "trak", "udta",
                                       "meta", "ilst", "wave", "moof", "traf", "mfra"};
// isContainerName also counts these as containers, so Container::load gives them padding that
// covers their fixed sample description fields before any child boxes.
const char* const kSoundSampleEntries[] = {"NONE", "raw ", "twos", "sowt", "fl32", "fl64",
                                           "in24", "in32", "ulaw", "alaw", "lpcm", "mp4a"};

// Every diagnostic in this file is printed without a newline and finished by this call.
void printLine() { std::printf("\n"); }

// The 32-bit size and the name that open every box at position.
bool readBoxStart(InputStream& input, uint64_t position, uint32_t& size32, uint32_t& name) {
  // Callers pass absolute positions, so the seek comes first; the read leaves the cursor just
  // after the name, which is where readBoxSize expects a 64-bit size.
  input.seek(position);
  return input.readU32(size32) && input.read(&name, 4);
}

// The box's whole size: a size field of 1 means a 64-bit size follows the
// name, and the header is 16 bytes instead of 8.
bool readBoxSize(InputStream& input, uint32_t size32, uint64_t& size, uint32_t& headerSize) {
  // A size field of 0 is kept as 0, so the callers' size < headerSize check rejects it.
  size = size32;
  headerSize = 8;
  if (size32 == 1) {
    if (!input.readU64(size)) return false;
    headerSize = 16;
  }
  return true;
}

// Box fields are big-endian whatever the host order, so bytes are assembled explicitly rather than
// copied.
uint32_t readBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t readBe64(const uint8_t* p) { return (uint64_t(readBe32(p)) << 32) | readBe32(p + 4); }

// Used to store moved offsets back in the file's big-endian order; 64-bit values are written as
// two halves.
void writeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Container children indents use the GBK box-drawing characters.
const std::string kGbkTee = "\xA9\xC0";     // ├
const std::string kGbkCorner = "\xA9\xB8";  // └
const std::string kGbkDash = "\xA9\xA4";    // ─
const std::string kGbkBar = "\xA9\xA6";     // │

// Only the first match changes, which is enough because Container::print keeps at most one marker
// of each kind in an indent it rewrites.
void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// The bytes are copied in memory order, so the result equals a name read raw with
// input.read(&name, 4) on any host; that is why names are never read with readU32.
uint32_t boxName(const char* fourChars) {
  uint32_t name;
  std::memcpy(&name, fourChars, 4);
  return name;
}

// The inverse of boxName: the word's four bytes in memory order, as text.
std::string boxNameText(uint32_t name) {
  char text[5];
  std::memcpy(text, &name, 4);
  text[4] = 0;
  // A type with a zero byte (a terminator box) still prints all four places.
  for (int i = 0; i < 4; ++i)
    if (text[i] == 0) text[i] = ' ';
  return std::string(text, 4);
}

// A linear scan of the short list; its first entry also lets a sample entry named that way load as
// a container.
bool isSoundSampleEntry(uint32_t name) {
  for (const char* entry : kSoundSampleEntries)
    if (boxName(entry) == name) return true;
  return false;
}

// Sound sample entries count as containers too, so their nested boxes are parsed.
bool isContainerName(uint32_t name) {
  for (const char* entry : kContainerNames)
    if (boxName(entry) == name) return true;
  return isSoundSampleEntry(name);
}

void OffsetShift::addLayout(const Box* box, uint64_t newPosition) {
  // The move is the new position minus the loaded one; for example, a box loaded at 1000 and saved
  // at 1100 gets shift +100.
  const int64_t shift = static_cast<int64_t>(newPosition) - static_cast<int64_t>(box->m_position);
  if (box->type() != 1) {
    // A leaf covers its whole loaded extent as one range, e.g. [1000, 1200) with shift +100; a box
    // built in memory (loaded size 0) has no old bytes and adds nothing.
    if (box->m_loadedSize != 0) ranges.push_back({box->m_position, box->m_position + box->m_loadedSize, shift});
    return;
  }
  // A type of 1 marks a Container, which makes this cast valid.
  const Container* container = static_cast<const Container*>(box);
  const uint64_t lead = container->m_headerSize + container->m_padding;
  // Only the header and padding belong to the container itself; its children add their own ranges,
  // so they can move by different amounts. The root has neither, so it adds no range.
  if (container->m_loadedSize != 0 && lead > 0)
    ranges.push_back({container->m_position, container->m_position + lead, shift});
  // Children are laid out back to back from the new content start using current sizes, which is
  // why resize must run before this.
  uint64_t at = newPosition + lead;
  for (const Box* child : container->m_children) {
    addLayout(child, at);
    at += child->size();
  }
}

void OffsetShift::finish() {
  // Sorting lets shiftFor and uniformFrom binary-search; the ranges come from disjoint loaded
  // boxes, so ordering by start also orders by end.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  anyRangeMoves = false;
  // Walking backwards lets each range read its successor's flag: with shifts [0, 8, 8], the last
  // range is true, the middle one is true (8 equals 8) and the first is false.
  for (size_t i = ranges.size(); i-- > 0;) {
    ranges[i].sameToEnd = i + 1 == ranges.size() || (ranges[i + 1].sameToEnd && ranges[i + 1].shift == ranges[i].shift);
    anyRangeMoves = anyRangeMoves || ranges[i].shift != 0;
  }
}

int64_t OffsetShift::shiftFor(uint64_t offset) const {
  // upper_bound finds the first range that starts after offset; since the ranges are disjoint,
  // only the range before it can contain offset.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                [](uint64_t value, const Range& r) { return value < r.start; });
  // With ranges [0,8) and [8,100), offset 50 lands in [8,100) and takes its shift; an offset in a
  // gap or past the last range takes the fallback.
  if (after != ranges.begin() && offset < std::prev(after)->end) return std::prev(after)->shift;
  return fallback;
}

bool OffsetShift::move(uint64_t offset, uint32_t width, uint64_t& moved) const {
  const int64_t shift = shiftFor(offset);
  // Both directions are checked for wrap-around: offset 100 with shift -200 fails instead of
  // wrapping to a huge value.
  if (shift < 0) {
    const uint64_t back = static_cast<uint64_t>(-shift);
    if (offset < back) return false;
    moved = offset - back;
  } else {
    const uint64_t ahead = static_cast<uint64_t>(shift);
    if (offset > UINT64_MAX - ahead) return false;
    moved = offset + ahead;
  }
  // A 4-byte field must still hold the result, so an offset pushed above 0xFFFFFFFF fails and the
  // caller refuses the save.
  return width == 8 || moved <= 0xFFFFFFFFull;
}

// Covers both ways bytes can move: through a range or through the fallback.
bool OffsetShift::moves() const { return fallback != 0 || anyRangeMoves; }

bool OffsetShift::uniformFrom(uint64_t offset, int64_t shift) const {
  // lower_bound finds the first range starting at or after offset; a range that began before
  // offset is not examined.
  auto first = std::lower_bound(ranges.begin(), ranges.end(), offset,
                                [](const Range& r, uint64_t value) { return r.start < value; });
  // With no loaded range after offset, nothing there can disagree, so the answer is true.
  return first == ranges.end() || (first->sameToEnd && first->shift == shift);
}

bool LoadState::hold(uint64_t size) {
  // The checks are ordered so that the subtraction cannot wrap: held is first shown to be within
  // the total. With the defaults, a 20 MiB leaf fails the 16 MiB per-leaf limit even when the
  // total has room.
  if (size > limits.maxHeldLeaf || held > limits.maxHeldTotal || size > limits.maxHeldTotal - held) return false;
  held += size;
  return true;
}

// ---------------------------------------------------------------- Box

Box::Box() : m_name(boxName("    ")) {}

Box::~Box() = default;

Box* Box::load(InputStream& input, uint64_t position, uint64_t end, LoadState& state) {
  uint32_t size32 = 0;
  uint32_t name = 0;
  if (!readBoxStart(input, position, size32, name)) return nullptr;
  uint64_t size = 0;
  uint32_t headerSize = 0;
  if (!readBoxSize(input, size32, size, headerSize)) return nullptr;
  std::string type = boxNameText(name);
  // A size below the header size includes the unexpanded size 0 and any value from 2 to 7.
  if (size < headerSize) {
    std::printf("Error, invalid size %lld in %s at %lld", (long long)size, type.c_str(), (long long)position);
    printLine();
    return nullptr;
  }
  // position is compared with end first, so end - position cannot wrap.
  if (position > end || size > end - position) {
    std::printf("Error, Leaf box size exceeds bounds name:%s pos:%lld size:%lld end:%lld", type.c_str(),
                (long long)position, (long long)size, (long long)end);
    printLine();
    return nullptr;
  }
  std::unique_ptr<Box> box(new Box());
  box->m_name = name;
  box->m_position = position;
  box->m_headerSize = headerSize;
  box->m_contentSize = size - headerSize;
  box->m_loadedSize = size;
  // mdat is never held, whatever its size; any other leaf is held only while the budget allows,
  // and otherwise its content stays in the file and is read through readContent or copied on save.
  const bool held = name != boxName("mdat") && state.hold(box->m_contentSize);
  if (held && box->m_contentSize > 0) {
    box->m_pContents.reset(new uint8_t[box->m_contentSize]);
    // On a short read the unique_ptr frees the half-built box.
    if (!input.read(box->m_pContents.get(), box->m_contentSize)) return nullptr;
  }
  return box.release();
}

bool Box::saveHeader(OutputStream& output) const {
  // The header keeps the form it was loaded with, while the size comes from the current content
  // size.
  uint64_t total = size();
  if (m_headerSize == 16) {
    return output.writeU32(1) && output.write(&m_name, 4) && output.writeU64(total);
  }
  // The 8-byte form cannot hold the size: refuse rather than write a wrong box.
  if (total > 0xFFFFFFFFull) return false;
  return output.writeU32(static_cast<uint32_t>(total)) && output.write(&m_name, 4);
}

bool Box::copyFromInput(InputStream& input, OutputStream& output) const {
  return copyContent(input, output, 0, m_contentSize);
}

bool Box::copyContent(InputStream& input, OutputStream& output, uint64_t offset, uint64_t length) const {
  // An empty copy still reports an earlier write failure.
  if (length == 0) return !output.failed();
  if (m_pContents) return output.write(m_pContents.get() + offset, length);
  // Unheld content is addressed from content_start, which is the loaded position, so m_position
  // must not change between load and save.
  return output.copyFrom(input, content_start() + offset, length);
}

bool Box::readContent(InputStream& input, uint64_t offset, void* buffer, size_t size) const {
  // Written as two comparisons so that offset + size cannot overflow.
  if (offset > m_contentSize || size > m_contentSize - offset) return false;
  if (size == 0) return true;
  if (m_pContents) {
    std::memcpy(buffer, m_pContents.get() + offset, size);
    return true;
  }
  // A box built in memory without held content has nothing in the input to read.
  if (m_loadedSize == 0) return false;
  input.seek(content_start() + offset);
  return input.read(buffer, size);
}

Box::Offsets Box::offsetTable(InputStream& input, OffsetTable& table) const {
  const bool stco = m_name == boxName("stco");
  const bool co64 = m_name == boxName("co64");
  const bool tfhd = m_name == boxName("tfhd");
  const bool tfra = m_name == boxName("tfra");
  // In a track fragment, saio offsets count from the fragment's base, which
  // moves with the fragment; in a sample table they are file offsets.
  const bool saio = m_name == boxName("saio") && m_parentName == boxName("stbl");
  // Only these five types are rewritten; any other leaf keeps its bytes as they are.
  if (!stco && !co64 && !tfhd && !tfra && !saio) return Offsets::kNone;
  uint8_t head[16];
  table = OffsetTable();
  if (stco || co64) {
    if (m_contentSize < 8) return Offsets::kNone;
    if (!readContent(input, 0, head, 8)) return Offsets::kUnknown;
    table.start = 8;
    table.width = stco ? 4 : 8;
    table.entrySize = table.width;
    // The entry count follows the 4-byte version and flags; entries start at byte 8, for example 8
    // + 4 * count bytes in a full stco.
    table.count = readBe32(head + 4);
  } else if (tfhd) {
    // The base data offset is there when flag 0x000001 is set.
    if (m_contentSize < 8) return Offsets::kNone;
    if (!readContent(input, 0, head, 4)) return Offsets::kUnknown;
    // Without the flag there is no base data offset, so there is nothing to move.
    if (!(readBe32(head) & 1)) return Offsets::kNone;
    table.start = 8;
    // The base data offset sits after the flags and the track id; if the content ends before byte
    // 16, the clamp below sets the count to 0.
    table.width = 8;
    table.entrySize = 8;
    table.count = 1;
  } else if (tfra) {
    // Version, flags, track id, the three field lengths, the entry count;
    // each entry: time and moof offset (32 or 64 bits), then the traf, trun
    // and sample numbers of 1 to 4 bytes each.
    if (m_contentSize < 16) return Offsets::kNone;
    if (!readContent(input, 0, head, 16)) return Offsets::kUnknown;
    // Only versions 0 and 1 have a known layout; anything higher is kUnknown, which blocks a save
    // that moves bytes.
    if (head[0] > 1) return Offsets::kUnknown;
    const uint32_t lengths = readBe32(head + 8);
    table.width = head[0] == 1 ? 8 : 4;
    table.fieldAt = table.width;
    // Each 2-bit length code means code + 1 bytes, and the + 3 adds the three minimum bytes.
    // Version 1 with every code 3 gives 2 * 8 + 3 + 3 + 3 + 3 = 28; version 0 with codes 0 gives 4
    // + 4 + 1 + 1 + 1 = 11.
    table.entrySize = 2 * table.width + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    table.start = 16;
    table.count = readBe32(head + 12);
  } else {
    // Version and flags, the aux-info type and parameter when flag 1 is
    // set, the entry count, then 32- (version 0) or 64-bit offsets.
    if (m_contentSize < 4) return Offsets::kNone;
    if (!readContent(input, 0, head, 4)) return Offsets::kUnknown;
    if (head[0] > 1) return Offsets::kUnknown;
    // With flag 1 the count is at 12 and the entries at 16; otherwise the count is at 4 and the
    // entries at 8.
    table.start = (readBe32(head) & 1) ? 16 : 8;
    if (m_contentSize < table.start) return Offsets::kNone;
    // The count is the 4 bytes just before the entries; it goes into head + 4 so the version byte
    // in head[0] survives.
    if (!readContent(input, table.start - 4, head + 4, 4)) return Offsets::kUnknown;
    table.width = head[0] == 0 ? 4 : 8;
    table.entrySize = table.width;
    table.count = readBe32(head + 4);
  }
  if (m_contentSize < table.start) return Offsets::kNone;
  // The count is trusted only as far as the content holds entries; bytes
  // after the entries are kept unchanged.
  const uint64_t room = (m_contentSize - table.start) / table.entrySize;
  if (table.count > room) table.count = room;
  return Offsets::kTable;
}

bool Box::moveOffsets(InputStream& input, OutputStream* output, const OffsetTable& table,
                      const OffsetShift& moves) const {
  // With no output this only reads and moves the offsets, so a failing offset is found before
  // anything is written.
  if (output && !copyContent(input, *output, 0, table.start)) return false;
  // Whole entries at a time, so a table that is not held streams through a
  // bounded buffer.
  constexpr uint64_t kBlockBytes = 1 << 16;
  // With 28-byte tfra entries a block holds 2340 entries; an entry wider than 64 KiB still gets a
  // block of one.
  const uint64_t perBlock = std::max<uint64_t>(1, kBlockBytes / table.entrySize);
  std::vector<uint8_t> block(static_cast<size_t>(std::min(table.count, perBlock) * table.entrySize));
  for (uint64_t done = 0; done < table.count;) {
    const uint64_t n = std::min(perBlock, table.count - done);
    const size_t bytes = static_cast<size_t>(n * table.entrySize);
    if (!readContent(input, table.start + done * table.entrySize, block.data(), bytes)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t* field = block.data() + i * table.entrySize + table.fieldAt;
      // fieldAt skips the leading time in tfra entries; it is 0 for every other table.
      const uint64_t offset = table.width == 4 ? readBe32(field) : readBe64(field);
      uint64_t moved = 0;
      // One offset that cannot move stops the whole box, leaving any output partly written.
      if (!moves.move(offset, table.width, moved)) return false;
      if (table.width == 4) {
        writeBe32(field, static_cast<uint32_t>(moved));
      } else {
        writeBe32(field, static_cast<uint32_t>(moved >> 32));
        writeBe32(field + 4, static_cast<uint32_t>(moved));
      }
    }
    if (output && !output->write(block.data(), bytes)) return false;
    done += n;
  }
  // Bytes after the counted entries, including any the clamp dropped, are copied unchanged.
  const uint64_t tableEnd = table.start + table.count * table.entrySize;
  return !output || copyContent(input, *output, tableEnd, m_contentSize - tableEnd);
}

bool Box::save(InputStream& input, OutputStream& output, const OffsetShift& delta) {
  if (!saveHeader(output)) return false;
  // An empty box has no table to move, so the header alone is the box.
  if (m_contentSize == 0) return !output.failed();
  OffsetTable table;
  switch (offsetTable(input, table)) {
    case Offsets::kTable:
      // A known table is written through moveOffsets, which also copies the bytes around it.
      return moveOffsets(input, &output, table, delta);
    case Offsets::kUnknown:
      // Offsets in an unknown layout can be kept only while nothing moves; otherwise the save
      // fails rather than leave them pointing at the wrong bytes.
      if (delta.moves()) return false;
      break;
    case Offsets::kNone:
      break;
  }
  if (m_pContents) return output.write(m_pContents.get(), m_contentSize);
  // mdat and other loaded boxes that were not held are copied from the input at their loaded
  // position.
  if (m_name == boxName("mdat") || m_loadedSize != 0) return copyFromInput(input, output);
  std::printf("Tag is not mdat but m_pContents == null");
  printLine();
  return true;
}

void Box::print(const std::string& indent) const {
  // Prints the header size, the content size and the loaded position.
  std::printf("%s %s [%d,%lld,%lld]", indent.c_str(), boxNameText(m_name).c_str(), (int)m_headerSize,
              (long long)m_contentSize, (long long)m_position);
  printLine();
}

// ---------------------------------------------------------------- Container

Container::Container() { m_type = 1; }

Container::~Container() {
  for (Box* child : m_children) delete child;
}

Box* Container::load(InputStream& input, uint64_t position, uint64_t end, LoadState& state, int depth) {
  uint32_t size32 = 0;
  uint32_t name = 0;
  if (!readBoxStart(input, position, size32, name)) return nullptr;
  // A name that is not a container goes to the leaf loaders, and so does an mp4a whose 32-bit size
  // is 12.
  if (!isContainerName(name) || (name == boxName("mp4a") && size32 == 12)) {
    if (name == boxName("SA3D")) return SA3DBox::load(input, position, end, state);
    return Box::load(input, position, end, state);
  }
  uint64_t size = 0;
  uint32_t headerSize = 0;
  if (!readBoxSize(input, size32, size, headerSize)) return nullptr;
  std::string type = boxNameText(name);
  if (size < headerSize) {
    std::printf("Error, invalid size %d in %s at %lld", (int)size, type.c_str(), (long long)position);
    printLine();
    return nullptr;
  }
  if (position > end || size > end - position) {
    std::printf("Error, Container box size exceeds bounds pos[%lld] size[%d] end[%lld]", (long long)position,
                (int)size, (long long)end);
    printLine();
    return nullptr;
  }
  // Each nesting level adds one to depth, so a file nested past kMaxBoxDepth fails instead of
  // recursing further.
  if (depth >= kMaxBoxDepth) {
    std::printf("Error, boxes nested too deep at %lld", (long long)position);
    printLine();
    return nullptr;
  }
  const uint64_t contentSize = size - headerSize;
  uint32_t padding = 0;
  // stsd's 8 bytes of padding are its version, flags and entry count, and come before the sample
  // entries.
  if (name == boxName("stsd")) {
    padding = 8;
  } else if (isSoundSampleEntry(name)) {
    uint16_t version = 0;
    // The version is read at content byte 8 when it is there; otherwise it stays 0, giving 28
    // bytes of padding, which the padding check below rejects for such a short box.
    if (contentSize >= 10) {
      input.seek(position + headerSize + 8);
      if (!input.readU16(version)) return nullptr;
    }
    switch (version) {
      case 0: padding = 28; break;
      case 1: padding = 44; break;
      case 2: padding = 64; break;
      default:
        std::printf("Unsupported sample description version:%d", version);
        printLine();
        // An unknown version leaves padding 0, so children are parsed from right after the header.
        break;
    }
  } else if (name == boxName("meta") && contentSize >= 4) {
    // An ISO meta box (as ffmpeg's mp4 muxer writes it) starts with a version
    // and flags word; a QuickTime meta box starts with its first child, whose
    // size is never 0.
    input.seek(position + headerSize);
    uint32_t first = 0;
    if (!input.readU32(first)) return nullptr;
    if (first == 0) padding = 4;
  }
  // Padding larger than the content would make the child loop start past the box's end.
  if (padding > contentSize) {
    std::printf("Error, Container box size exceeds bounds pos[%lld] size[%d] end[%lld]", (long long)position,
                (int)size, (long long)end);
    printLine();
    return nullptr;
  }
  std::unique_ptr<Container> box(new Container());
  box->m_name = name;
  box->m_position = position;
  box->m_headerSize = headerSize;
  box->m_contentSize = contentSize;
  box->m_loadedSize = size;
  box->m_padding = padding;
  // The padding bytes are kept in m_pContents so that save can write them back; they are not
  // charged to the LoadState budget.
  if (padding > 0) {
    box->m_pContents.reset(new uint8_t[padding]);
    input.seek(position + headerSize);
    if (!input.read(box->m_pContents.get(), padding)) return nullptr;
  }
  const uint64_t boxEnd = position + size;
  uint64_t offset = position + headerSize + padding;
  // Each child is bounded by boxEnd, so the next offset never passes it and the loop ends exactly
  // at the box's end.
  while (offset < boxEnd) {
    Box* child = Container::load(input, offset, boxEnd, state, depth + 1);
    if (!child) {
      std::printf("Error, failed to load box");
      printLine();
      return nullptr;  // box's destructor destroys the children read so far
    }
    // Only children get a parent name; top-level boxes keep 0.
    child->m_parentName = name;
    box->m_children.push_back(child);
    offset = child->m_position + child->size();
  }
  return box.release();
}

std::vector<Box*> load_multiple(InputStream& input, uint64_t position, uint64_t end, LoadState& state, int depth) {
  std::vector<Box*> boxes;
  // All or nothing: one bad box deletes every box loaded so far, and an empty range also yields an
  // empty list, which Mpeg4Container::load treats as failure.
  while (position < end) {
    Box* box = Container::load(input, position, end, state, depth);
    if (!box) {
      std::printf("Error, failed to load box");
      printLine();
      for (Box* b : boxes) delete b;
      return {};
    }
    boxes.push_back(box);
    position = box->m_position + box->size();
  }
  return boxes;
}

bool Container::save(InputStream& input, OutputStream& output, const OffsetShift& delta) {
  if (!saveHeader(output)) return false;
  // The padding is written from the bytes held at load time, before the children, in the same
  // order it was read.
  if (m_padding > 0 && !output.write(m_pContents.get(), m_padding)) return false;
  for (Box* child : m_children)
    if (!child->save(input, output, delta)) return false;
  // Every child is saved with the same delta, and the header size is whatever resize last
  // computed.
  return !output.failed();
}

void Container::print(const std::string& indent) const {
  std::printf("%s %s [%d(%d),%lld,%lld]", indent.c_str(), boxNameText(m_name).c_str(), (int)m_headerSize,
              (int)m_padding, (long long)m_contentSize, (long long)m_position);
  printLine();
  // The child's indent is derived from this one: a last-child marker becomes blank space, a
  // middle-child marker becomes a vertical bar, and a tee marker is added for the new level.
  std::string childIndent = indent;
  replaceFirst(childIndent, "   " + kGbkCorner + kGbkDash + kGbkDash, "        ");
  replaceFirst(childIndent, "   " + kGbkTee + kGbkDash + kGbkDash, "   " + kGbkBar + "   ");
  childIndent += "   " + kGbkTee + kGbkDash + kGbkDash;
  for (size_t i = 0; i < m_children.size(); ++i) {
    // The last child gets the corner marker instead of the tee.
    if (i + 1 == m_children.size()) replaceFirst(childIndent, kGbkTee, kGbkCorner);
    m_children[i]->print(childIndent);
  }
}

void Container::resize() {
  // Post-order: nested containers are resized first, so a child's size() is current when it is
  // added. For example, padding 8 plus children of 16 and 24 gives content 48.
  uint64_t total = m_padding;
  for (Box* child : m_children) {
    if (child->type() == 1) static_cast<Container*>(child)->resize();
    total += child->size();
  }
  m_contentSize = total;
}

void Container::remove(uint32_t name) {
  std::vector<Box*> kept;
  // Matching direct children are deleted together with their subtrees; only the kept containers
  // are searched further, so the name is removed at every depth.
  for (Box* child : m_children) {
    if (child->m_name == name) {
      delete child;
    } else {
      kept.push_back(child);
    }
  }
  m_children.swap(kept);
  for (Box* child : m_children)
    if (child->type() == 1) static_cast<Container*>(child)->remove(name);
}

bool Container::merge(Box* box) {
  // The given box is freed on every return unless it is appended; its children are first swapped
  // out, so deleting it frees none of them.
  std::unique_ptr<Box> given(box);
  for (Box* child : m_children) {
    if (child->m_name != box->m_name) continue;
    // Only containers merge: a leaf of the same name makes the whole merge fail.
    if (child->type() != 1) {
      std::printf("Error, cannot merge leafs");
      printLine();
      return false;
    }
    Container* target = static_cast<Container*>(child);
    // A leaf given for a container of the same name is dropped, and true is still returned.
    if (box->type() == 1) {
      Container* from = static_cast<Container*>(box);
      std::vector<Box*> moving;
      moving.swap(from->m_children);
      for (size_t i = 0; i < moving.size(); ++i) {
        if (!target->merge(moving[i])) {
          // Children that already merged stay in the target; the one that failed was freed by its
          // own call, and the rest are freed here.
          for (size_t j = i + 1; j < moving.size(); ++j) delete moving[j];
          return false;
        }
      }
    }
    return true;
  }
  // With no child of the same name, the box is appended whole.
  m_children.push_back(given.release());
  return true;
}

// ---------------------------------------------------------------- Mpeg4Container

Mpeg4Container::Mpeg4Container() { m_headerSize = 0; }

Mpeg4Container* Mpeg4Container::load(InputStream& input, const LoadLimits& limits) {
  const uint64_t end = input.tell();
  LoadState state(limits);
  // Top-level boxes are parsed from 0 to the value tell() returned, at depth 0, and share one
  // budget.
  std::vector<Box*> boxes = load_multiple(input, 0, end, state);
  if (boxes.empty()) {
    std::printf("Error, failed to load .mp4 file.");
    printLine();
    return nullptr;
  }
  std::unique_ptr<Mpeg4Container> file(new Mpeg4Container());
  file->m_children = boxes;
  uint64_t total = 0;
  // Records moov and whether it is last, the last free box, the first mdat and ftyp; the root has
  // a header size of 0, so its size equals the sum of its children.
  for (size_t i = 0; i < boxes.size(); ++i) {
    Box* b = boxes[i];
    if (b->m_name == boxName("moov")) {
      file->m_moovBox = b;
      file->m_moovIsLast = i + 1 == boxes.size();
    } else if (b->m_name == boxName("free")) {
      file->m_freeBox = b;
    } else if (b->m_name == boxName("mdat")) {
      if (!file->m_firstMdatBox) file->m_firstMdatBox = b;
    } else if (b->m_name == boxName("ftyp")) {
      file->m_ftypBox = b;
    }
    total += b->size();
  }
  if (!file->m_moovBox) {
    std::printf("Error, file does not contain moov box");
    printLine();
    return nullptr;
  }
  if (!file->m_firstMdatBox) {
    std::printf("Error, file does not contain mdat box.");
    printLine();
    return nullptr;
  }
  // The content start of the first mdat as loaded, which save does not change.
  file->m_firstMdatPosition = file->m_firstMdatBox->content_start();
  file->m_contentSize = total;
  file->m_loadedSize = total;
  return file.release();
}

OffsetShift Mpeg4Container::plannedMoves() {
  resize();
  OffsetShift moves;
  // The root has no header, so its children are laid out from file offset 0.
  moves.addLayout(this, 0);
  moves.finish();
  // An offset outside every loaded box moves like the first mdat: if moov before it grows by 100
  // bytes, such offsets move by +100 too.
  if (m_firstMdatBox) moves.fallback = moves.shiftFor(m_firstMdatBox->m_position);
  return moves;
}

bool Mpeg4Container::save(InputStream& input, OutputStream& output, const OffsetShift&) {
  const OffsetShift moves = plannedMoves();
  // The plan is rebuilt here from the current tree; save itself checks neither iloc nor sidx,
  // which only offsetsMovable refuses.
  for (Box* child : m_children)
    if (!child->save(input, output, moves)) return false;
  return !output.failed();
}

namespace {
void refuseMove(const Box* box, const char* why) {
  std::printf("Error, the offsets in %s at %lld cannot be moved with the data they point to (%s)",
              boxNameText(box->m_name).c_str(), (long long)box->m_position, why);
  printLine();
}
}  // namespace

bool offsetsMovable(const Box* box, InputStream& input, const OffsetShift& moves) {
  if (box->type() == 1) {
    for (const Box* child : static_cast<const Container*>(box)->m_children)
      if (!offsetsMovable(child, input, moves)) return false;
    return true;
  }
  // Item locations hold file offsets in a layout this code does not rewrite.
  if (box->m_name == boxName("iloc") && moves.moves()) {
    refuseMove(box, "item locations");
    return false;
  }
  // A segment index counts from its own end: right only while everything
  // after it moves as it does.
  if (box->m_name == boxName("sidx") && box->m_loadedSize != 0 &&
      !moves.uniformFrom(box->m_position + box->m_loadedSize, moves.shiftFor(box->m_position))) {
    refuseMove(box, "the data it indexes moves by another amount");
    return false;
  }
  // Offset tables are checked by a dry run of moveOffsets with no output, which finds offsets that
  // would wrap or outgrow their field.
  OffsetTable table;
  switch (box->offsetTable(input, table)) {
    case Box::Offsets::kNone:
      return true;
    case Box::Offsets::kUnknown:
      // An unknown layout is accepted only when no byte moves, the same rule that save applies.
      if (!moves.moves()) return true;
      refuseMove(box, "unknown layout");
      return false;
    case Box::Offsets::kTable:
      if (box->moveOffsets(input, nullptr, table, moves)) return true;
      refuseMove(box, "an offset would not fit its field");
      return false;
  }
  return false;
}

void Mpeg4Container::print(const std::string&) const {
  std::printf("mpeg4 [%lld]", (long long)m_contentSize);
  printLine();
  for (size_t i = 0; i < m_children.size(); ++i) {
    bool last = i + 1 == m_children.size();
    m_children[i]->print(last ? "   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80" : "   \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80");
  }
}

// ---------------------------------------------------------------- SA3DBox

SA3DBox::SA3DBox() {
  m_name = boxName("SA3D");
  // Each table maps a name to a code and holds one entry, so nameForCode prints any other code as
  // unknown.
  m_ambisonicTypes["periphonic"] = 0;
  m_ambisonicOrderings["ACN"] = 0;
  m_ambisonicNormalizations["SN3D"] = 0;
}

Box* SA3DBox::load(InputStream& input, uint64_t position, uint64_t end, LoadState& state) {
  uint32_t size32 = 0;
  uint32_t name = 0;
  if (!readBoxStart(input, position, size32, name)) return nullptr;
  uint64_t size = 0;
  uint32_t headerSize = 0;
  if (!readBoxSize(input, size32, size, headerSize)) return nullptr;
  // SA3D is rejected here unlike in Box::load, because this loader is also a public entry point.
  if (name != boxName("SA3D")) {
    std::printf("Error: box is not an SA3D box.");
    printLine();
    return nullptr;
  }
  if (size < headerSize) {
    std::printf("Error, invalid size %lld in %s at %lld", (long long)size, "SA3D", (long long)position);
    printLine();
    return nullptr;
  }
  if (position > end || size > end - position) {
    std::printf("Error: SA3D box size exceeds bounds.");
    printLine();
    return nullptr;
  }
  std::unique_ptr<SA3DBox> box(new SA3DBox());
  box->m_position = position;
  box->m_headerSize = headerSize;
  box->m_contentSize = size - headerSize;
  box->m_loadedSize = size;
  // The content is held only within budget; otherwise readContent below fetches the fields from
  // the input.
  if (box->m_contentSize > 0 && state.hold(box->m_contentSize)) {
    box->m_pContents.reset(new uint8_t[box->m_contentSize]);
    if (!input.read(box->m_pContents.get(), box->m_contentSize)) return nullptr;
  }
  // Decode what the content holds, for printing; the raw bytes stay the
  // box's truth. Ambisonics of order 31 have 1024 channels: a longer map is
  // printed that far only, so a box that declares a huge map costs no more.
  constexpr uint64_t kMaxDecodedChannels = 1024;
  uint8_t p[12];
  if (box->m_contentSize >= 12 && box->readContent(input, 0, p, 12)) {
    box->m_version = p[0];
    box->m_ambisonicType = p[1];
    // The layout: version, type, a 32-bit order, ordering, normalization, then a 32-bit channel
    // count, followed by 4-byte channel map entries.
    box->m_ambisonicOrder = readBe32(p + 2);
    box->m_ambisonicChannelOrdering = p[6];
    box->m_ambisonicNormalization = p[7];
    box->m_numChannels = readBe32(p + 8);
    const uint64_t room = (box->m_contentSize - 12) / 4;
    // Limited by the declared count, by the entries that fit, and by 1024: a count of 4 with 16
    // bytes after the fields reads 4 entries.
    const uint64_t count = std::min<uint64_t>({box->m_numChannels, room, kMaxDecodedChannels});
    std::vector<uint8_t> map(static_cast<size_t>(count * 4));
    // A short read here fails the whole load, even though the fields are only printed.
    if (!box->readContent(input, 12, map.data(), map.size())) return nullptr;
    for (uint64_t i = 0; i < count; ++i) box->m_channelMap.push_back(readBe32(map.data() + 4 * i));
  }
  return box.release();
}

bool SA3DBox::save(InputStream& input, OutputStream& output, const OffsetShift& delta) {
  // Written back exactly as read: header form and every content byte.
  return Box::save(input, output, delta);
}

namespace {
std::string nameForCode(const std::map<std::string, int>& table, int code) {
  // A linear search by value that returns the first name in key order with that code.
  for (const auto& entry : table)
    if (entry.second == code) return entry.first;
  return "unknown (" + std::to_string(code) + ")";
}
}  // namespace

void SA3DBox::print_box() const {
  std::printf("\t\tAmbisonic Type: %s", nameForCode(m_ambisonicTypes, m_ambisonicType).c_str());
  printLine();
  std::printf("\t\tAmbisonic Order: %d", (int)m_ambisonicOrder);
  printLine();
  std::printf("\t\tAmbisonic Channel Ordering: %s",
              nameForCode(m_ambisonicOrderings, m_ambisonicChannelOrdering).c_str());
  printLine();
  std::printf("\t\tAmbisonic Normalization: %s",
              nameForCode(m_ambisonicNormalizations, m_ambisonicNormalization).c_str());
  printLine();
  std::printf("\t\tNumber of Channels: %d", (int)m_numChannels);
  printLine();
  std::string map;
  // Each entry is followed by a comma and a space, the last one included.
  for (uint32_t channel : m_channelMap) map += std::to_string(channel) + ", ";
  std::printf("\t\tChannel Map: %s", map.c_str());
  printLine();
}

}  // namespace spherical
