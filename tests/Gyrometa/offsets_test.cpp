// Absolute file offsets through injection: fragmented files (fragment base
// offsets, the random-access index), encrypted files (aux-info offsets that
// point into moov) and the files whose offsets cannot follow their data,
// which are refused untouched. Checked with the test's own box reader and
// with ffmpeg decoding and seeking the result.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "gyrometa/gyrometa.h"
#include "media_helpers.h"

using gmtest::TBox;
using gmtest::TFile;

namespace {

const char kKey[] = "00112233445566778899aabbccddeeff";

void PutAt(std::string& b, size_t at, uint64_t value, int width) {
  std::string v = width == 4 ? gmtest::PutBe32(uint32_t(value)) : gmtest::PutBe64(value);
  b.replace(at, width, v);
}

// Calls visit for every absolute file offset of the tree, in file order,
// with the kind of box holding it; a value visit changes is written back.
// The layouts are read here independently of the library: stco and co64
// entries, the base data offset of a tfhd with flag 1, the moof offset of
// every tfra entry (version 0 or 1) and the entries of a saio in stbl.
using OffsetVisitor = std::function<void(const std::string& kind, uint64_t& offset)>;

void VisitOffsets(TBox& box, const std::string& parent, const OffsetVisitor& visit) {
  if (box.container) {
    for (auto& c : box.children) VisitOffsets(c, box.type, visit);
    return;
  }
  std::string& p = box.payload;
  auto each = [&](size_t at, int width) {
    uint64_t value = width == 4 ? gmtest::Be32(p, at) : gmtest::Be64(p, at);
    uint64_t old = value;
    visit(box.type, value);
    if (value != old) PutAt(p, at, value, width);
  };
  if ((box.type == "stco" || box.type == "co64") && p.size() >= 8) {
    int width = box.type == "stco" ? 4 : 8;
    for (uint32_t i = 0; i < gmtest::Be32(p, 4); ++i) each(8 + size_t(i) * width, width);
  } else if (box.type == "tfhd" && p.size() >= 16 && (gmtest::Be32(p, 0) & 1)) {
    each(8, 8);
  } else if (box.type == "tfra" && p.size() >= 16) {
    int width = p[0] == 1 ? 8 : 4;
    uint32_t lengths = gmtest::Be32(p, 8);
    size_t entry = 2 * width + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    for (uint32_t i = 0; i < gmtest::Be32(p, 12); ++i) each(16 + i * entry + width, width);
  } else if (box.type == "saio" && parent == "stbl" && p.size() >= 8) {
    int width = p[0] == 0 ? 4 : 8;
    size_t start = (gmtest::Be32(p, 0) & 1) ? 16 : 8;
    for (uint32_t i = 0; i < gmtest::Be32(p, start - 4); ++i) each(start + size_t(i) * width, width);
  }
}

void VisitOffsets(TFile& f, const OffsetVisitor& visit) {
  for (auto& b : f.top) VisitOffsets(b, "", visit);
}

std::vector<std::pair<std::string, uint64_t>> AbsoluteOffsets(const std::string& bytes) {
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  std::vector<std::pair<std::string, uint64_t>> found;
  VisitOffsets(f, [&](const std::string& kind, uint64_t& offset) { found.push_back({kind, offset}); });
  return found;
}

// Every offset of the new file points at the bytes its counterpart pointed
// at in the old one.
void ExpectOffsetsFollowTheirBytes(const std::string& before, const std::string& after,
                                   const std::vector<std::string>& kinds) {
  auto old = AbsoluteOffsets(before);
  auto now = AbsoluteOffsets(after);
  ASSERT_EQ(now.size(), old.size());
  std::map<std::string, int> seen;
  for (size_t i = 0; i < old.size(); ++i) {
    ++seen[old[i].first];
    ASSERT_EQ(now[i].first, old[i].first);
    ASSERT_LT(old[i].second, before.size()) << old[i].first << " " << i;
    ASSERT_LT(now[i].second, after.size()) << now[i].first << " " << i;
    EXPECT_EQ(after.substr(now[i].second, 16), before.substr(old[i].second, 16))
        << old[i].first << " entry " << i << " was " << old[i].second << ", is " << now[i].second;
  }
  for (const auto& kind : kinds) EXPECT_GT(seen[kind], 0) << "the file holds no " << kind;
}

// ffmpeg's fragmented output with moov moved behind the fragments and every
// fragment offset corrected: the in-place road's layout. No reader of
// ffmpeg takes fragments before moov, so this file is checked by offsets only.
std::string FragmentsBeforeMoov() {
  TFile f;
  EXPECT_TRUE(f.Load(qortest::ReadFile(gmtest::Fragmented(
      "gm_frag_empty_moov.mp4", {"-movflags", "frag_keyframe+empty_moov"}))));
  TBox moov = *f.Top("moov");
  std::vector<TBox> top;
  for (auto& b : f.top)
    if (b.type != "moov") top.push_back(b);
  top.push_back(moov);
  f.top = top;
  VisitOffsets(f, [&](const std::string&, uint64_t& offset) { offset -= moov.Size(); });
  return f.Bytes();
}

struct OffsetCase {
  const char* name;
  std::function<std::string()> make;  // the file's bytes
  bool inPlace;
  bool ffmpegReads;
  std::vector<std::string> decodeOptions;            // before -i
  std::vector<std::vector<std::string>> seekOptions;  // each one seek compared before and after
  std::vector<std::string> kinds;                     // offset kinds the file must hold
};

class GyrometaOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(GyrometaOffsets, FollowTheBytesTheyPointAt) {
  const OffsetCase& c = GetParam();
  qortest::TempDir dir("gm");
  const std::string path = dir / "clip.mp4";
  const std::string before = c.make();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(qortest::WriteFile(path, before));
  std::string frames;
  std::vector<std::string> seeks;
  if (c.ffmpegReads) {
    frames = gmtest::AllStreamsFramemd5(path, c.decodeOptions);
    for (const auto& seek : c.seekOptions) seeks.push_back(gmtest::AllStreamsFramemd5(path, seek));
  }

  std::string out = gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "A1", "2", 1, "fw", 0), 0); });
  EXPECT_EQ(out.find("Spatial Moov at last") != std::string::npos, c.inPlace) << out;
  EXPECT_EQ(gmtest::FolderEntries(dir.Path()), std::vector<std::string>{"clip.mp4"});

  const std::string after = qortest::ReadFile(path);
  ExpectOffsetsFollowTheirBytes(before, after, c.kinds);
  if (c.inPlace) {
    TFile f;
    ASSERT_TRUE(f.Load(before));
    const size_t moovAt = before.size() - f.top.back().Size();
    EXPECT_EQ(after.compare(0, moovAt, before, 0, moovAt), 0) << "bytes in front of moov changed";
  }
  if (c.ffmpegReads) {
    EXPECT_EQ(gmtest::AllStreamsFramemd5(path, c.decodeOptions), frames);
    for (size_t i = 0; i < seeks.size(); ++i) EXPECT_EQ(gmtest::AllStreamsFramemd5(path, c.seekOptions[i]), seeks[i]);
  }
  const char* stitch = nullptr;
  gmtest::CaptureStdout([&] { stitch = getQorStitchParam(path.c_str()); });
  EXPECT_STREQ(stitch, "A1");
}

std::function<std::string()> FragmentedBytes(const std::string& name, const std::vector<std::string>& options) {
  return [=] { return qortest::ReadFile(gmtest::Fragmented(name, options)); };
}

std::function<std::string()> EncryptedBytes(const std::string& name, bool faststart) {
  return [=] {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=2", "-f", "lavfi", "-i",
                                     "sine=sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                     "-c:a", "aac", "-shortest", "-encryption_scheme", "cenc-aes-ctr",
                                     "-encryption_key", kKey, "-encryption_kid", kKey};
    if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
    return qortest::ReadFile(qortest::MediaFixture(name, args));
  };
}

const std::vector<std::vector<std::string>> kFragmentSeeks = {{"-ss", "1.5"}, {"-use_mfra_for", "pts", "-ss", "1.5"}};

INSTANTIATE_TEST_SUITE_P(
    Files, GyrometaOffsets,
    ::testing::Values(
        // Explicit base data offsets in every tfhd, moof offsets in tfra.
        OffsetCase{"EmptyMoov", FragmentedBytes("gm_frag_empty_moov.mp4", {"-movflags", "frag_keyframe+empty_moov"}),
                   false, true, {}, kFragmentSeeks, {"tfhd", "tfra"}},
        // Fragment data counted from its moof: only tfra is absolute.
        OffsetCase{"DefaultBaseMoof",
                   FragmentedBytes("gm_frag_base_moof.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}),
                   false, true, {}, kFragmentSeeks, {"tfra"}},
        // A segment index behind moov counts from its own end and moves with
        // what it indexes. (ffmpeg's global_sidx without default_base_moof
        // writes base offsets that miss the index it inserts: that output
        // does not decode before injection either.)
        OffsetCase{"GlobalSidx",
                   FragmentedBytes("gm_frag_sidx.mp4",
                                   {"-movflags", "frag_keyframe+empty_moov+default_base_moof+global_sidx"}),
                   false, true, {}, kFragmentSeeks, {"tfra"}},
        OffsetCase{"Ismv", FragmentedBytes("gm_frag.ismv", {}), false, true, {}, kFragmentSeeks, {"tfra"}},
        // The first fragment's samples in moov's chunk offsets, the rest in
        // fragments.
        OffsetCase{"FirstPartInMoov", FragmentedBytes("gm_frag_first_part.mp4", {"-movflags", "frag_keyframe"}),
                   false, true, {}, kFragmentSeeks, {"stco", "tfhd", "tfra"}},
        OffsetCase{"FragmentsBeforeMoovInPlace", FragmentsBeforeMoov, true, false, {}, {}, {"tfhd", "tfra"}},
        // Sample-table aux-info offsets point into senc inside moov: the
        // second track's senc moves when the first track gains its uuid box.
        OffsetCase{"EncryptedInPlace", EncryptedBytes("gm_cenc_moov_last.mp4", false), true, true,
                   {"-decryption_key", kKey}, {}, {"stco", "saio"}},
        OffsetCase{"EncryptedFaststart", EncryptedBytes("gm_cenc_faststart.mp4", true), false, true,
                   {"-decryption_key", kKey}, {}, {"stco", "saio"}}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

TBox Leaf(const std::string& type, const std::string& payload) {
  TBox b;
  b.type = type;
  b.payload = payload;
  return b;
}

TBox Holder(const std::string& type, std::vector<TBox> children, const std::string& padding = "") {
  TBox b;
  b.type = type;
  b.container = true;
  b.padding = padding;
  b.children = std::move(children);
  return b;
}

// An item-location box (version 0, 4-byte offsets and lengths) with one
// item stored at a file offset.
TBox ItemLocations(uint32_t offset) {
  return Leaf("iloc", gmtest::PutBe32(0) + std::string("\x44\x00", 2) + std::string("\x00\x01", 2) +
                          std::string("\x00\x01", 2) + std::string("\x00\x00", 2) + std::string("\x00\x01", 2) +
                          gmtest::PutBe32(offset) + gmtest::PutBe32(16));
}

std::string Edited(const std::string& fixture, const std::function<void(TFile&)>& edit) {
  TFile f;
  EXPECT_TRUE(f.Load(qortest::ReadFile(fixture)));
  edit(f);
  return f.Bytes();
}

struct RefusalCase {
  const char* name;
  std::function<std::string()> make;
  bool inPlace;
  const char* box;  // named in the refusal
};

class GyrometaUnmovableOffsets : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GyrometaUnmovableOffsets, RefuseTheSaveAndLeaveTheFile) {
  const RefusalCase& c = GetParam();
  qortest::TempDir dir("gm");
  const std::string path = dir / "clip.mp4";
  const std::string before = c.make();
  ASSERT_TRUE(qortest::WriteFile(path, before));
  int rc = -1;
  std::string out = gmtest::CaptureStdout([&] { rc = gyrometa(path.c_str(), false, "A1", nullptr, 1, "fw", 0); });
  EXPECT_EQ(rc, GYROMETA_OFFSETS_NOT_MOVABLE) << out;
  EXPECT_NE(out.find(std::string("Error, the offsets in ") + c.box + " at "), std::string::npos) << out;
  EXPECT_NE(out.find("Spatial Error ret = 24\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Spatial Moov at last") != std::string::npos, c.inPlace) << out;
  EXPECT_TRUE(qortest::ReadFile(path) == before);
  EXPECT_EQ(gmtest::FolderEntries(dir.Path()), std::vector<std::string>{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, GyrometaUnmovableOffsets,
    ::testing::Values(
        // An index in front of moov counts across moov, which grows.
        RefusalCase{"SidxBeforeMoov",
                    [] {
                      return Edited(gmtest::Mp4Faststart(), [](TFile& f) {
                        std::string sidx = gmtest::PutBe32(0) + gmtest::PutBe32(1) + gmtest::PutBe32(1000) +
                                           gmtest::PutBe32(0) + gmtest::PutBe32(0) + gmtest::PutBe32(0);
                        f.top.insert(f.top.begin() + 1, Leaf("sidx", sidx));
                      });
                    },
                    false, "sidx"},
        RefusalCase{"ItemLocations",
                    [] {
                      return Edited(gmtest::Mp4Faststart(), [](TFile& f) {
                        f.top.insert(f.top.begin() + 1,
                                     Holder("meta", {Leaf("hdlr", std::string(8, 0) + "pict" + std::string(13, 0)),
                                                     ItemLocations(40)},
                                            gmtest::PutBe32(0)));
                      });
                    },
                    false, "iloc"},
        RefusalCase{"ItemLocationsInMoovInPlace",
                    [] {
                      return Edited(gmtest::Mp4MoovLast(), [](TFile& f) {
                        f.Top("moov")->children.push_back(Holder(
                            "meta", {Leaf("hdlr", std::string(8, 0) + "pict" + std::string(13, 0)), ItemLocations(40)},
                            gmtest::PutBe32(0)));
                      });
                    },
                    true, "iloc"},
        // A 32-bit chunk offset that would pass 4 GiB once moved.
        RefusalCase{"ChunkOffsetPast4GiB",
                    [] {
                      return Edited(gmtest::Mp4Faststart(), [](TFile& f) {
                        TBox* stco = f.Top("moov")->All("stco").at(0);
                        stco->payload.replace(8, 4, gmtest::PutBe32(0xFFFFFFF0u));
                      });
                    },
                    false, "stco"},
        // A random-access index of a version whose layout is unknown.
        RefusalCase{"UnknownTfraVersion",
                    [] {
                      return Edited(gmtest::Fragmented("gm_frag_empty_moov.mp4",
                                                       {"-movflags", "frag_keyframe+empty_moov"}),
                                    [](TFile& f) { f.Top("mfra")->All("tfra").at(0)->payload[0] = 2; });
                    },
                    false, "tfra"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
