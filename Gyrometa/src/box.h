// The MP4/MOV box tree: loaded from a file, edited by the injector and saved
// back, either as a whole new file or as one rewritten moov box.
//
// Ownership: a container owns its children; a box owns m_pContents. A tree
// lives for one export call and is used from that call's thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"

namespace spherical {

// A box type as the four bytes appear in the file, read as one word.
uint32_t boxName(const char* fourChars);
std::string boxNameText(uint32_t name);

class Box;

// How the bytes of a file move when a tree is saved: every loaded box (a
// leaf whole, a container's header and padding) moves by its own amount, so
// an absolute offset moves with the bytes it points to. An offset outside
// every loaded box (past the end, or into a removed box) moves by the
// fallback, the first mdat's move.
struct OffsetShift {
  struct Range {
    uint64_t start;
    uint64_t end;
    int64_t shift;
    bool sameToEnd = false;  // every range from this one on moves by shift (set by finish)
  };
  std::vector<Range> ranges;  // disjoint, sorted by start once finish() ran
  int64_t fallback = 0;
  bool anyRangeMoves = false;  // set by finish

  // Adds the ranges of box's subtree as it is saved from newPosition (sizes
  // must be current: resize first). finish() must follow the last one.
  void addLayout(const Box* box, uint64_t newPosition);
  void finish();
  int64_t shiftFor(uint64_t offset) const;
  // The offset moved; false when the result does not fit width bytes.
  bool move(uint64_t offset, uint32_t width, uint64_t& moved) const;
  // Whether any byte moves.
  bool moves() const;
  // Whether every loaded byte from offset on moves by shift (a box holding
  // offsets relative to its own end stays right only then).
  bool uniformFrom(uint64_t offset, int64_t shift) const;
};

// Where a leaf keeps absolute file offsets: count entries of entrySize
// bytes from content offset start, the offset being width bytes at fieldAt
// of each entry.
struct OffsetTable {
  uint64_t start = 0;
  uint64_t count = 0;
  uint32_t entrySize = 0;
  uint32_t fieldAt = 0;
  uint32_t width = 0;
};

// What a tree may hold in memory. A leaf larger than maxHeldLeaf, or one
// that would take the tree past maxHeldTotal, keeps no content: it is read
// from the input when it is looked at or saved, as mdat always is.
struct LoadLimits {
  uint64_t maxHeldLeaf = 16ull << 20;
  uint64_t maxHeldTotal = 64ull << 20;
};

struct LoadState {
  explicit LoadState(const LoadLimits& l) : limits(l) {}
  // Takes size bytes from the budget when they may be held.
  bool hold(uint64_t size);
  LoadLimits limits;
  uint64_t held = 0;
};

class Box {
 public:
  Box();
  virtual ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  virtual int type() const { return m_type; }
  // Writes the box at the output's current position. False when a write
  // failed or a chunk offset would not fit its field; the output then holds
  // a partial box and must be discarded.
  virtual bool save(InputStream& input, OutputStream& output, const OffsetShift& delta);
  virtual void print(const std::string& indent) const;

  static Box* load(InputStream& input, uint64_t position, uint64_t end, LoadState& state);

  // Reads size content bytes from offset, from memory when the content is
  // held, else from the input. False outside the content or on a short read.
  bool readContent(InputStream& input, uint64_t offset, void* buffer, size_t size) const;
  // The absolute offsets this leaf holds. kNone: it holds none; kUnknown: it
  // holds some in a layout this code does not know (a version it does not
  // know, or a table cut short), so they cannot be moved.
  enum class Offsets { kNone, kTable, kUnknown };
  Offsets offsetTable(InputStream& input, OffsetTable& table) const;
  // Writes the content with every offset of the table moved; with no output
  // only checks that every moved offset fits its field.
  bool moveOffsets(InputStream& input, OutputStream* output, const OffsetTable& table,
                   const OffsetShift& moves) const;

  uint64_t size() const { return m_headerSize + m_contentSize; }
  uint64_t content_start() const { return m_position + m_headerSize; }

  int m_type = 0;
  uint32_t m_name;
  uint64_t m_position = 0;
  uint32_t m_headerSize = 8;
  uint64_t m_contentSize = 0;
  std::unique_ptr<uint8_t[]> m_pContents;
  // Size as loaded (0 for boxes built in memory): the saves use it to know
  // where each box stood.
  uint64_t m_loadedSize = 0;
  // Type of the container the box was loaded from (0 at the top level or for
  // boxes built in memory): a saio box holds absolute offsets only in stbl.
  uint32_t m_parentName = 0;

 protected:
  bool saveHeader(OutputStream& output) const;
  bool copyFromInput(InputStream& input, OutputStream& output) const;
  bool copyContent(InputStream& input, OutputStream& output, uint64_t offset, uint64_t length) const;
};

class Container : public Box {
 public:
  Container();
  ~Container() override;

  bool save(InputStream& input, OutputStream& output, const OffsetShift& delta) override;
  void print(const std::string& indent) const override;

  static Box* load(InputStream& input, uint64_t position, uint64_t end, LoadState& state, int depth = 0);

  void resize();
  void remove(uint32_t name);
  bool merge(Box* box);  // takes ownership of box in every case

  uint32_t m_padding = 0;
  std::vector<Box*> m_children;
};

std::vector<Box*> load_multiple(InputStream& input, uint64_t position, uint64_t end, LoadState& state,
                                int depth = 0);

class Mpeg4Container : public Container {
 public:
  Mpeg4Container();

  // Whole-file save: works out the moves itself (plannedMoves; the delta it
  // is given is ignored).
  bool save(InputStream& input, OutputStream& output, const OffsetShift& delta) override;
  void print(const std::string& indent) const override;

  // The stream's length is the file's end.
  static Mpeg4Container* load(InputStream& input, const LoadLimits& limits = LoadLimits());

  // Resizes the tree and works out how its bytes move when the whole file
  // is saved.
  OffsetShift plannedMoves();

  Box* m_moovBox = nullptr;
  Box* m_freeBox = nullptr;
  Box* m_ftypBox = nullptr;
  Box* m_firstMdatBox = nullptr;
  uint64_t m_firstMdatPosition = 0;
  bool m_moovIsLast = false;
};

// Spatial audio box. The raw content is kept and written back unchanged; the
// fields are decoded from it for printing only.
class SA3DBox : public Box {
 public:
  SA3DBox();

  bool save(InputStream& input, OutputStream& output, const OffsetShift& delta) override;
  static Box* load(InputStream& input, uint64_t position, uint64_t end, LoadState& state);
  void print_box() const;

  uint8_t m_version = 0;
  uint8_t m_ambisonicType = 0;
  uint32_t m_ambisonicOrder = 0;
  uint8_t m_ambisonicChannelOrdering = 0;
  uint8_t m_ambisonicNormalization = 0;
  uint32_t m_numChannels = 0;
  std::vector<uint32_t> m_channelMap;
  std::map<std::string, int> m_ambisonicTypes;
  std::map<std::string, int> m_ambisonicOrderings;
  std::map<std::string, int> m_ambisonicNormalizations;
};

// Type lists that steer the loader.
bool isContainerName(uint32_t name);
bool isSoundSampleEntry(uint32_t name);

// Boxes nest no deeper than this; a deeper file is refused.
constexpr int kMaxBoxDepth = 32;

// Whether every absolute offset under root still points at its bytes once
// they move as moves says. Prints the box that stands in the way.
bool offsetsMovable(const Box* root, InputStream& input, const OffsetShift& moves);

}  // namespace spherical
