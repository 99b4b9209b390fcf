// Box tree: load and save round trips byte for byte, chunk offsets move with
// the boxes they point into, and malformed files are refused cleanly.
#include <gtest/gtest.h>

#include "box.h"
#include "media_helpers.h"

using namespace spherical;
using gmtest::TBox;
using gmtest::TFile;

namespace {

// Holds the bytes alongside the stream reading them in memory. Members are destroyed in reverse
// order, so bytes outlives input and tree; LoadBytes allocates this on the heap so the buffer
// address passed to openMemory never moves with the object.
struct Loaded {
  std::string bytes;  // the stream reads from here
  InputStream input;
  std::unique_ptr<Mpeg4Container> tree;
  std::string output;  // what load() printed
};

// Loads with the given limits while capturing what load() prints; on failure tree stays null and
// output holds the error text the malformed cases search for.
std::unique_ptr<Loaded> LoadBytes(const std::string& bytes, const LoadLimits& limits = LoadLimits()) {
  std::unique_ptr<Loaded> l(new Loaded());
  l->bytes = bytes;
  l->input.openMemory(reinterpret_cast<const uint8_t*>(l->bytes.data()), l->bytes.size());
  l->output = gmtest::CaptureStdout([&] { l->tree.reset(Mpeg4Container::load(l->input, limits)); });
  return l;
}

// Limits under which no leaf is held: every content, chunk-offset tables
// included, is read from the input when it is saved.
const LoadLimits kHoldNothing{0, 0};

// Saves with no offset shift into memory; ok receives save()'s result, and the bytes written so
// far are returned even when it fails.
std::string SaveTree(Loaded& l, bool* ok = nullptr) {
  MemoryOutput out;
  bool saved = l.tree->save(l.input, out, OffsetShift{});
  if (ok) *ok = saved;
  return out.bytes();
}

// Converts every stco of a moov-last file to co64 (offsets stay valid since
// only moov, the last box, grows).
std::string WithCo64(const std::string& bytes) {
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  for (TBox* stco : f.Top("moov")->All("stco")) {
    // An stco payload is 4 bytes of version and flags, a 32-bit count, then count 32-bit offsets;
    // each offset is widened to 64 bits, so a count of 3 turns 12 offset bytes into 24.
    uint32_t n = gmtest::Be32(stco->payload, 4);
    std::string p = stco->payload.substr(0, 8);
    for (uint32_t i = 0; i < n; ++i) p += gmtest::PutBe64(gmtest::Be32(stco->payload, 8 + 4 * i));
    stco->type = "co64";
    stco->payload = p;
  }
  return f.Bytes();
}

// Replaces the 8-byte "wide" box and the mdat header behind it by one
// 16-byte mdat header, as a muxer does when mdat passes 4 GiB: every media
// byte keeps its offset.
std::string WithLargeMdat(const std::string& bytes) {
  size_t wide = bytes.find("wide");
  EXPECT_NE(wide, std::string::npos);
  // at is the start of the wide box's size field; the mdat header must follow directly, 8 bytes
  // later.
  size_t at = wide - 4;
  uint64_t mdatSize = gmtest::Be32(bytes, at + 8);
  EXPECT_EQ(bytes.substr(at + 12, 4), "mdat");
  // The 64-bit size absorbs the wide box: a 32-bit mdat size of 5000 becomes 5008, covering the
  // 16-byte header and the same 4992 payload bytes, so file length and offsets are unchanged.
  std::string header = gmtest::PutBe32(1) + "mdat" + gmtest::PutBe64(mdatSize + 8);
  return bytes.substr(0, at) + header + bytes.substr(at + 16);
}

// The fields take 28 bytes: version, type, order 1, ordering, normalization, 4 channels and a map
// of 0 to 3; trailing filler bytes follow and must survive a round trip.
std::string Sa3dPayload(int trailing) {
  std::string p;
  p += char(0);                       // version
  p += char(0);                       // periphonic
  p += gmtest::PutBe32(1);            // first order
  p += char(0);                       // ACN
  p += char(0);                       // SN3D
  p += gmtest::PutBe32(4);            // channels
  for (uint32_t c = 0; c < 4; ++c) p += gmtest::PutBe32(c);
  p += std::string(trailing, '\x7f');
  return p;
}

// Splices an SA3D box into the audio sample entry of a moov-last file.
std::string WithSa3d(const std::string& bytes, bool large, int trailing) {
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  auto entries = f.Top("moov")->All("mp4a");
  EXPECT_FALSE(entries.empty());
  TBox sa3d;
  sa3d.type = "SA3D";
  sa3d.large = large;
  sa3d.payload = Sa3dPayload(trailing);
  // The SA3D box goes after the first mp4a entry's existing children.
  entries[0]->children.push_back(sa3d);
  return f.Bytes();
}

struct RoundTripCase {
  const char* name;
  std::function<std::string()> make;
};

class GyrometaRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GyrometaRoundTrip, SaveUnchangedIsByteIdentical) {
  std::string bytes = GetParam().make();
  ASSERT_FALSE(bytes.empty());
  // Each fixture is saved twice: once with default limits that keep leaf contents in memory and
  // once with kHoldNothing, where every leaf is copied from the input; both must reproduce the
  // file exactly.
  for (const LoadLimits& limits : {LoadLimits(), kHoldNothing}) {
    auto l = LoadBytes(bytes, limits);
    ASSERT_TRUE(l->tree) << l->output;
    bool ok = false;
    std::string saved = SaveTree(*l, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(saved == bytes) << "saved " << saved.size() << " bytes of " << bytes.size() << " holding up to "
                                << limits.maxHeldLeaf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GyrometaRoundTrip,
    ::testing::Values(
        RoundTripCase{"MovMoovLast", [] { return qortest::ReadFile(gmtest::MovMoovLast()); }},
        RoundTripCase{"Mp4FaststartFullBoxMeta", [] { return qortest::ReadFile(gmtest::Mp4Faststart()); }},
        RoundTripCase{"Mp4MoovLast", [] { return qortest::ReadFile(gmtest::Mp4MoovLast()); }},
        RoundTripCase{"TwoVideoTracks", [] { return qortest::ReadFile(gmtest::Mp4TwoVideo()); }},
        RoundTripCase{"Co64", [] { return WithCo64(qortest::ReadFile(gmtest::MovMoovLast())); }},
        RoundTripCase{"LargeMdatHeader", [] { return WithLargeMdat(qortest::ReadFile(gmtest::MovMoovLast())); }},
        RoundTripCase{"Sa3dInAudioEntry",
                      [] { return WithSa3d(qortest::ReadFile(gmtest::Mp4MoovLast()), false, 0); }},
        RoundTripCase{"Sa3dLargeHeaderTrailingBytes",
                      [] { return WithSa3d(qortest::ReadFile(gmtest::Mp4MoovLast()), true, 3); }}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST(GyrometaBoxModel, EditedFixturesAreValidMediaForFfmpeg) {
  // The spliced fixtures above are only worth something if real readers accept them.
  qortest::TempDir dir("gm");
  std::string source = qortest::ReadFile(gmtest::MovMoovLast());
  std::string reference = gmtest::Framemd5(gmtest::MovMoovLast());
  // Each edit must decode to the same per-frame checksums as the source, so the offsets still
  // address the same samples.
  for (auto& made : {WithCo64(source), WithLargeMdat(source)}) {
    std::string path = dir / "edited.mov";
    ASSERT_TRUE(qortest::WriteFile(path, made));
    EXPECT_EQ(gmtest::Framemd5(path), reference);
  }
}

// Sample descriptions load as containers: the test expects a padding of 8 for each of the two stsd
// boxes and 44 for the audio entry.
TEST(GyrometaBoxModel, SampleEntriesLoadAsContainersWithTheirPadding) {
  auto l = LoadBytes(qortest::ReadFile(gmtest::MovMoovLast()));
  ASSERT_TRUE(l->tree);
  std::vector<Container*> stsds, entries;
  std::function<void(Box*)> walk = [&](Box* b) {
    // type() of 1 marks a Container; other boxes have no children to visit.
    if (b->type() != 1) return;
    auto* c = static_cast<Container*>(b);
    if (b->m_name == boxName("stsd")) stsds.push_back(c);
    if (b->m_name == boxName("mp4a")) entries.push_back(c);
    for (Box* child : c->m_children) walk(child);
  };
  walk(l->tree.get());
  ASSERT_EQ(stsds.size(), 2u);
  for (auto* s : stsds) EXPECT_EQ(s->m_padding, 8u);
  ASSERT_EQ(entries.size(), 1u);  // the 12-byte mp4a inside wave is a leaf
  EXPECT_EQ(entries[0]->m_padding, 44u);
  bool sawWave = false;
  for (Box* c : entries[0]->m_children) {
    if (c->m_name != boxName("wave")) continue;
    sawWave = true;
    // Inside wave, an mp4a must stay a leaf (type 0) rather than be read as a sample entry.
    for (Box* w : static_cast<Container*>(c)->m_children)
      if (w->m_name == boxName("mp4a")) EXPECT_EQ(w->type(), 0);
  }
  EXPECT_TRUE(sawWave);
}

TEST(GyrometaBoxModel, Sa3dFieldsArePrintedFromTheRawContent) {
  auto l = LoadBytes(WithSa3d(qortest::ReadFile(gmtest::Mp4MoovLast()), false, 0));
  ASSERT_TRUE(l->tree);
  SA3DBox* sa3d = nullptr;
  std::function<void(Box*)> walk = [&](Box* b) {
    if (b->m_name == boxName("SA3D")) sa3d = static_cast<SA3DBox*>(b);
    if (b->type() == 1)
      for (Box* c : static_cast<Container*>(b)->m_children) walk(c);
  };
  walk(l->tree.get());
  ASSERT_NE(sa3d, nullptr);
  // Each expected line follows Sa3dPayload's bytes, e.g. the channel map 0 to 3 prints as "0, 1,
  // 2, 3, " with a trailing separator.
  std::string printed = gmtest::CaptureStdout([&] { sa3d->print_box(); });
  EXPECT_NE(printed.find("\t\tAmbisonic Type: periphonic\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\t\tAmbisonic Order: 1\n"), std::string::npos);
  EXPECT_NE(printed.find("\t\tAmbisonic Channel Ordering: ACN\n"), std::string::npos);
  EXPECT_NE(printed.find("\t\tAmbisonic Normalization: SN3D\n"), std::string::npos);
  EXPECT_NE(printed.find("\t\tNumber of Channels: 4\n"), std::string::npos);
  EXPECT_NE(printed.find("\t\tChannel Map: 0, 1, 2, 3, \n"), std::string::npos);
}

// Grows (or shrinks) moov of a faststart file and checks every chunk offset
// with the independent box reader and the decoded frames with ffmpeg.
struct MoveCase {
  const char* name;
  int growth;  // bytes added to moov; -1 removes its udta
  LoadLimits limits;
};

class GyrometaOffsetMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(GyrometaOffsetMove, ChunkOffsetsFollowTheMediaData) {
  const int growth = GetParam().growth;
  std::string source = qortest::ReadFile(gmtest::Mp4Faststart());
  auto l = LoadBytes(source, GetParam().limits);
  ASSERT_TRUE(l->tree);
  auto* moov = static_cast<Container*>(l->tree->m_moovBox);
  uint64_t oldMoov = moov->size();
  // A positive growth merges a zero-filled free box of exactly growth bytes, an 8-byte header plus
  // growth - 8 content; otherwise the udta child is removed and moov shrinks.
  if (growth > 0) {
    Box* pad = new Box();
    pad->m_name = boxName("free");
    pad->m_contentSize = growth - 8;
    pad->m_pContents.reset(new uint8_t[growth - 8]());
    ASSERT_TRUE(moov->merge(pad));
  } else {
    moov->remove(boxName("udta"));
  }
  bool ok = false;
  std::string saved = SaveTree(*l, &ok);
  ASSERT_TRUE(ok);
  // resize() recomputes moov's size from its children; its change from before the edit is the
  // amount every chunk offset must have moved, e.g. 64 for Grow64.
  moov->resize();
  int64_t shift = int64_t(moov->size()) - int64_t(oldMoov);
  if (growth > 0) EXPECT_EQ(shift, growth);
  else EXPECT_LT(shift, 0);

  TFile before, after;
  ASSERT_TRUE(before.Load(source));
  ASSERT_TRUE(after.Load(saved));
  auto b = before.Top("moov")->All("stco");
  auto a = after.Top("moov")->All("stco");
  ASSERT_EQ(a.size(), b.size());
  // Tables are paired by position, and each saved entry must equal the source entry plus the
  // shift.
  for (size_t t = 0; t < a.size(); ++t) {
    uint32_t n = gmtest::Be32(b[t]->payload, 4);
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(int64_t(gmtest::Be32(a[t]->payload, 8 + 4 * i)), int64_t(gmtest::Be32(b[t]->payload, 8 + 4 * i)) + shift);
  }
  qortest::TempDir dir("gm");
  ASSERT_TRUE(qortest::WriteFile(dir / "moved.mp4", saved));
  EXPECT_EQ(gmtest::Framemd5(dir / "moved.mp4"), gmtest::Framemd5(gmtest::Mp4Faststart()));
}

INSTANTIATE_TEST_SUITE_P(Shift, GyrometaOffsetMove,
                         ::testing::Values(MoveCase{"Grow64", 64, LoadLimits()}, MoveCase{"Grow1000", 1000, LoadLimits()},
                                           MoveCase{"Shrink", -1, LoadLimits()},
                                           MoveCase{"GrowWithTablesStreamed", 1000, kHoldNothing},
                                           MoveCase{"ShrinkWithTablesStreamed", -1, kHoldNothing}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// A tiny synthetic file: moov holding one leaf, then mdat.
std::string Synthetic(const std::string& moovChildren, const std::string& tail = "") {
  // Layout: a 16-byte ftyp, moov of 8 plus the children's bytes, a 16-byte mdat holding eight 'm'
  // bytes, then tail; with no children moov is 8 bytes and mdat starts at offset 24.
  std::string moov = gmtest::PutBe32(uint32_t(8 + moovChildren.size())) + "moov" + moovChildren;
  std::string mdat = gmtest::PutBe32(16) + "mdat" + std::string(8, 'm');
  return gmtest::PutBe32(16) + "ftyp" + "isom" + gmtest::PutBe32(0) + moov + mdat + tail;
}

TEST(GyrometaBoxModel, A32BitOffsetThatWouldPass4GiBRefusesTheSave) {
  // One stco entry of 0xFFFFFFF8. The merged free box has 8 content bytes, so moov grows by 16 and
  // the entry would become 0xFFFFFFF8 + 16 = 4294967304, beyond 32 bits; the save must report
  // failure.
  std::string stco = gmtest::PutBe32(20) + "stco" + gmtest::PutBe32(0) + gmtest::PutBe32(1) + gmtest::PutBe32(0xFFFFFFF8u);
  std::string bytes = Synthetic(stco);
  auto l = LoadBytes(bytes);
  ASSERT_TRUE(l->tree) << l->output;
  Box* pad = new Box();
  pad->m_name = boxName("free");
  pad->m_contentSize = 8;
  pad->m_pContents.reset(new uint8_t[8]());
  ASSERT_TRUE(static_cast<Container*>(l->tree->m_moovBox)->merge(pad));
  bool ok = true;
  SaveTree(*l, &ok);
  EXPECT_FALSE(ok);
}

TEST(GyrometaBoxModel, StcoCountLargerThanItsEntriesIsBounded) {
  // Claims 1000 entries but holds 2: both are moved, nothing is read past the box.
  std::string stco = gmtest::PutBe32(24) + "stco" + gmtest::PutBe32(0) + gmtest::PutBe32(1000) + gmtest::PutBe32(40) +
                     gmtest::PutBe32(44);
  auto l = LoadBytes(Synthetic(stco));
  ASSERT_TRUE(l->tree);
  std::string saved = SaveTree(*l);
  // With no edit the shift is zero, and the saved bytes equal the input with the count still 1000.
  EXPECT_EQ(saved, Synthetic(stco));
}

// A leaf over the per-leaf bound, or one that would take the tree past its
// total, keeps no content; it is saved from the input unchanged.
struct HeldCase {
  const char* name;
  LoadLimits limits;
  std::vector<bool> held;  // per leaf of moov
};

class GyrometaHeldLeaves : public ::testing::TestWithParam<HeldCase> {};

TEST_P(GyrometaHeldLeaves, AreBoundedAndTheRestIsStreamed) {
  std::string leaves;
  // moov holds three 108-byte free leaves of 100 content bytes each, then a 308-byte skip leaf of
  // 300.
  for (char fill : {'a', 'b', 'c'}) leaves += gmtest::PutBe32(8 + 100) + "free" + std::string(100, fill);
  std::string big = gmtest::PutBe32(8 + 300) + "skip" + std::string(300, 'z');
  std::string bytes = Synthetic(leaves + big);
  auto l = LoadBytes(bytes, GetParam().limits);
  ASSERT_TRUE(l->tree) << l->output;
  auto* moov = static_cast<Container*>(l->tree->m_moovBox);
  ASSERT_EQ(moov->m_children.size(), GetParam().held.size());
  for (size_t i = 0; i < moov->m_children.size(); ++i)
    EXPECT_EQ(moov->m_children[i]->m_pContents != nullptr, GetParam().held[i]) << i;
  bool ok = false;
  EXPECT_TRUE(SaveTree(*l, &ok) == bytes);
  EXPECT_TRUE(ok);
}

// The first limit bounds one leaf and the second the total held. With 200 per leaf only the
// 300-byte skip content is streamed; with a total of 250 the first two leaves fit in 200, the
// third would reach 300, so it and the skip leaf are streamed.
INSTANTIATE_TEST_SUITE_P(
    Limits, GyrometaHeldLeaves,
    ::testing::Values(HeldCase{"Defaults", LoadLimits(), {true, true, true, true}},
                      HeldCase{"LeafOverItsBound", LoadLimits{200, 1 << 20}, {true, true, true, false}},
                      HeldCase{"TotalSpent", LoadLimits{1 << 20, 250}, {true, true, false, false}},
                      HeldCase{"NothingHeld", kHoldNothing, {false, false, false, false}}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// Header-only udta and meta boxes load as containers with no children and save back unchanged.
TEST(GyrometaBoxModel, EmptyContainersLoadWithoutChildren) {
  std::string bytes = Synthetic(gmtest::PutBe32(8) + "udta" + gmtest::PutBe32(8) + "meta");
  auto l = LoadBytes(bytes);
  ASSERT_TRUE(l->tree) << l->output;
  auto* moov = static_cast<Container*>(l->tree->m_moovBox);
  ASSERT_EQ(moov->m_children.size(), 2u);
  EXPECT_EQ(moov->m_children[0]->type(), 1);
  EXPECT_TRUE(static_cast<Container*>(moov->m_children[0])->m_children.empty());
  EXPECT_EQ(SaveTree(*l), bytes);
}

TEST(GyrometaBoxModel, TopLevelBookkeeping) {
  std::string free8 = gmtest::PutBe32(8) + "free";
  std::string free9 = gmtest::PutBe32(9) + "free" + "x";
  std::string mdat2 = gmtest::PutBe32(12) + "mdat" + "abcd";
  // After the synthetic file come an 8-byte free, a second mdat with 4 content bytes and a 9-byte
  // free; the tree must keep the last free and the first mdat, and note that moov is not last.
  std::string bytes = Synthetic(free8) + free8 + mdat2 + free9;
  auto l = LoadBytes(bytes);
  ASSERT_TRUE(l->tree);
  EXPECT_EQ(l->tree->m_freeBox->size(), 9u);            // the last free
  EXPECT_EQ(l->tree->m_firstMdatBox->m_contentSize, 8u);  // the first mdat
  EXPECT_FALSE(l->tree->m_moovIsLast);
  EXPECT_EQ(l->tree->m_firstMdatPosition, l->tree->m_firstMdatBox->content_start());
}

TEST(GyrometaBoxModel, PrintShowsMoovLastOnTheClosingBranch) {
  auto l = LoadBytes(qortest::ReadFile(gmtest::Mp4MoovLast()));
  ASSERT_TRUE(l->tree);
  // Mp4MoovLast ends with moov, so moov's line must be drawn as the closing branch.
  ASSERT_TRUE(l->tree->m_moovIsLast);
  std::string printed = gmtest::CaptureStdout([&] { l->tree->print(""); });
  EXPECT_EQ(printed.rfind("mpeg4 [", 0), 0u);
  EXPECT_NE(printed.find("   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 moov [8(0),"), std::string::npos) << printed;
  // Children of a container use the two-byte branch characters.
  EXPECT_NE(printed.find("   \xA9\xC0\xA9\xA4\xA9\xA4 mvhd [8,"), std::string::npos) << printed;
}

struct BadCase {
  const char* name;
  std::string bytes;
  const char* message;
};

class GyrometaMalformed : public ::testing::TestWithParam<BadCase> {};

// A malformed input must give a null tree, and its message is matched as a substring of what
// load() printed.
TEST_P(GyrometaMalformed, IsRefusedWithItsMessage) {
  auto l = LoadBytes(GetParam().bytes);
  EXPECT_FALSE(l->tree);
  EXPECT_NE(l->output.find(GetParam().message), std::string::npos) << l->output;
}

// Wraps depth empty udta boxes one inside another; the outermost is 8 times depth bytes, so 40
// levels take 320.
std::string Nested(int depth) {
  std::string inner;
  for (int i = 0; i < depth; ++i) inner = gmtest::PutBe32(uint32_t(8 + inner.size())) + "udta" + inner;
  return inner;
}

// Cutting 10 bytes makes the last top-level box, moov in this fixture, claim more bytes than
// remain.
std::string Truncated() {
  std::string b = qortest::ReadFile(gmtest::Mp4MoovLast());
  return b.substr(0, b.size() - 10);
}

// LeafPastParent puts a 400-byte mvhd inside a moov whose own size is 16; LargeSizeBelowHeader
// gives a 64-bit size of 12, smaller than the 16-byte header; Sa3dPastParent claims 100 bytes for
// an SA3D inside a 24-byte trak.
INSTANTIATE_TEST_SUITE_P(
    Files, GyrometaMalformed,
    ::testing::Values(
        BadCase{"Empty", "", "Error, failed to load .mp4 file."},
        BadCase{"SizeZeroLeaf", Synthetic("", gmtest::PutBe32(0) + "free"), "Error, invalid size 0 in free at"},
        BadCase{"SizeZeroContainer", Synthetic(gmtest::PutBe32(0) + "trak"), "Error, invalid size 0 in trak at"},
        BadCase{"TruncatedLastBox", Truncated(), "Error, Container box size exceeds bounds"},
        BadCase{"LeafPastParent", Synthetic(gmtest::PutBe32(400) + "mvhd"), "Error, Leaf box size exceeds bounds"},
        BadCase{"HeaderCutShort", Synthetic("", std::string(2, 0)), "Error, failed to load box"},
        BadCase{"NoMoov", gmtest::PutBe32(12) + "mdat" + "abcd", "Error, file does not contain moov box"},
        BadCase{"NoMdat", gmtest::PutBe32(8) + "moov", "Error, file does not contain mdat box."},
        BadCase{"NestedTooDeep", Synthetic(Nested(40)), "Error, boxes nested too deep"},
        BadCase{"LargeSizeBelowHeader", Synthetic("", gmtest::PutBe32(1) + "free" + gmtest::PutBe64(12)),
                "Error, invalid size 12 in free"},
        BadCase{"Sa3dPastParent",
                Synthetic(gmtest::PutBe32(24) + "trak" + gmtest::PutBe32(100) + "SA3D" + std::string(8, 0)),
                "Error: SA3D box size exceeds bounds."}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
