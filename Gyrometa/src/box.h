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

// How chunk offsets move when a file is rewritten: an offset that points into
// a top-level box as it was loaded moves by that box's shift; any other offset
// moves by the fallback (the first mdat's shift).
struct OffsetShift {
  struct Range {
    uint64_t start;
    uint64_t end;
    int64_t shift;
  };
  std::vector<Range> ranges;
  int64_t fallback = 0;
  int64_t shiftFor(uint64_t offset) const;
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

  static Box* load(InputStream& input, uint64_t position, uint64_t end, bool topLevel = false);

  uint64_t size() const { return m_headerSize + m_contentSize; }
  uint64_t content_start() const { return m_position + m_headerSize; }

  int m_type = 0;
  uint32_t m_name;
  uint64_t m_position = 0;
  uint32_t m_headerSize = 8;
  uint64_t m_contentSize = 0;
  std::unique_ptr<uint8_t[]> m_pContents;
  // Size as loaded (0 for boxes built in memory): the file's save uses it to
  // know where each top-level box stood.
  uint64_t m_loadedSize = 0;

 protected:
  bool saveHeader(OutputStream& output) const;
  bool copyFromInput(InputStream& input, OutputStream& output) const;
};

class Container : public Box {
 public:
  Container();
  ~Container() override;

  bool save(InputStream& input, OutputStream& output, const OffsetShift& delta) override;
  void print(const std::string& indent) const override;

  static Box* load(InputStream& input, uint64_t position, uint64_t end, int depth = 0, bool topLevel = false);

  void resize();
  void remove(uint32_t name);
  bool merge(Box* box);  // takes ownership of box in every case

  uint32_t m_padding = 0;
  std::vector<Box*> m_children;
};

std::vector<Box*> load_multiple(InputStream& input, uint64_t position, uint64_t end, int depth = 0,
                                bool topLevel = false);

class Mpeg4Container : public Container {
 public:
  Mpeg4Container();

  // Whole-file save: works out the chunk-offset shifts itself (the delta it
  // is given is ignored).
  bool save(InputStream& input, OutputStream& output, const OffsetShift& delta) override;
  void print(const std::string& indent) const override;

  // The stream's length is the file's end.
  static Mpeg4Container* load(InputStream& input);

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
  static Box* load(InputStream& input, uint64_t position, uint64_t end);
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
// A top-level leaf larger than this is streamed from the input when saved
// instead of being held in memory, like mdat.
constexpr uint64_t kMaxInMemoryTopLevelLeaf = 16ull << 20;

}  // namespace spherical
