// Camera-motion track test and audio timestamp repair on ffmpeg-made files
// edited by the test's own box reader; results checked with ffprobe and cmp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gyrometa/gyrometa.h"
#include "media_helpers.h"

using gmtest::TBox;
using gmtest::TFile;

namespace {

// ---------------------------------------------------------------- camm

TBox Leaf(const std::string& type, const std::string& payload) {
  TBox b;
  b.type = type;
  b.payload = payload;
  return b;
}

// A copy of the audio trak turned into a camera-motion track: handler
// "camm" sample entry (reserved bytes and data reference index 1).
std::string WithCammTrack(const std::string& bytes) {
  // Each helper loads with EXPECT rather than ASSERT because gtest's ASSERT macros only work in
  // functions returning void, and this one returns the edited bytes.
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  TBox* moov = f.Top("moov");
  TBox copy;
  // Keeps the last trak whose handler is "soun" (later matches overwrite earlier ones); if there
  // is none, copy stays an empty box and the size check below reports it.
  for (auto& t : moov->children)
    if (t.type == "trak" && gmtest::HandlerOf(t) == "soun") copy = t;
  // The copied trak must hold exactly one stsd, because the code below edits only the first one
  // found.
  auto stsds = copy.All("stsd");
  EXPECT_EQ(stsds.size(), 1u);
  // Replaces every sample entry with a single camm entry whose 8-byte payload is six zero reserved
  // bytes followed by the big-endian data reference index 0x0001.
  stsds[0]->children.clear();
  stsds[0]->children.push_back(Leaf("camm", std::string(6, 0) + std::string("\x00\x01", 2)));
  // The copy is appended after the existing traks, so the source audio track stays in place and
  // the file gains one track.
  moov->children.push_back(copy);
  return f.Bytes();
}

// Appends an 8-byte all-zero camm box either straight into moov or into the first box that
// moov->All finds with the given type; .at(0) throws if there is no such box.
std::string WithBoxIn(const std::string& bytes, const std::string& parent) {
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  TBox* moov = f.Top("moov");
  TBox* target = parent == "moov" ? moov : moov->All(parent).at(0);
  target->children.push_back(Leaf("camm", std::string(8, 0)));
  return f.Bytes();
}

// One detection case: name becomes the test-name suffix, make builds the file bytes, fileName is
// relative to the temp folder, and message must appear in the captured output (an empty message
// matches any output, since find("") returns 0).
struct CammCase {
  const char* name;
  std::function<std::string()> make;  // file bytes
  const char* fileName;
  bool expected;
  const char* message;
};

class GyrometaCamm : public ::testing::TestWithParam<CammCase> {};

TEST_P(GyrometaCamm, DetectsOnlyACammSampleEntry) {
  qortest::TempDir dir("gm");
  std::string path = dir / GetParam().fileName;
  // A file name with a slash needs its folder made first; the one such case lives in
  // "folder.mp4.d", and it expects detection even though the file itself ends in ".bin".
  if (std::string(GetParam().fileName).find('/') != std::string::npos)
    ASSERT_EQ(mkdir((dir / "folder.mp4.d").c_str(), 0755), 0);
  ASSERT_TRUE(qortest::WriteFile(path, GetParam().make()));
  // Starting from the opposite of the expected answer means a call that never assigns cannot pass
  // by accident.
  bool answer = !GetParam().expected;
  std::string out = gmtest::CaptureStdout([&] { answer = isGoogleStreetViewVideo(path.c_str()); });
  EXPECT_EQ(answer, GetParam().expected) << out;
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

std::string Source() { return qortest::ReadFile(gmtest::Mp4Faststart()); }

// Only a camm sample entry inside stsd counts: camm boxes placed directly in trak or in stbl give
// false. The upper-case extension is rejected before reading, and cutting 7 bytes off the end
// makes the file fail to open.
INSTANTIATE_TEST_SUITE_P(
    Files, GyrometaCamm,
    ::testing::Values(
        CammCase{"CammTrack", [] { return WithCammTrack(Source()); }, "street.mp4", true, ""},
        CammCase{"CammTrackInFolderNamedMp4", [] { return WithCammTrack(Source()); }, "folder.mp4.d/clip.bin", true,
                 ""},
        CammCase{"Plain", Source, "plain.mp4", false, ""},
        CammCase{"CammDirectlyInTrak", [] { return WithBoxIn(Source(), "trak"); }, "trak.mp4", false, ""},
        CammCase{"CammInStbl", [] { return WithBoxIn(Source(), "stbl"); }, "stbl.mp4", false, ""},
        CammCase{"UpperCaseExtension", [] { return WithCammTrack(Source()); }, "STREET.MP4", false,
                 "isGoogleStreetViewVideo error must be mp4 file"},
        CammCase{"Truncated", [] { std::string b = WithCammTrack(Source()); return b.substr(0, b.size() - 7); },
                 "cut.mp4", false, "isGoogleStreetViewVideo, file could not be opened.\n"}),
    [](const ::testing::TestParamInfo<CammCase>& info) { return std::string(info.param.name); });

// The null path, a name too short to end in ".mp4", and a missing file each return false with
// their own message; all three messages land in one capture.
TEST(GyrometaCammPaths, NullShortAndMissing) {
  std::string out = gmtest::CaptureStdout([] {
    EXPECT_FALSE(isGoogleStreetViewVideo(nullptr));
    EXPECT_FALSE(isGoogleStreetViewVideo(".mp"));
    EXPECT_FALSE(isGoogleStreetViewVideo("/nonexistent/x.mp4"));
  });
  EXPECT_NE(out.find("isGoogleStreetViewVideo error inFileChars == null\n"), std::string::npos);
  EXPECT_NE(out.find("isGoogleStreetViewVideo error must be mp4 file .mp\n"), std::string::npos);
  EXPECT_NE(out.find("isGoogleStreetViewVideo error \"/nonexistent/x.mp4\" does not exist or do not have permission.\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- audio timestamps

// The second trak's stts entries replaced by the given (count, delta) pairs,
// in a moov-last file so no media offset moves.
std::string WithAudioStts(const std::string& bytes, const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                          bool largeMoov = false) {
  // The new stts payload is 4 zero bytes of version and flags, a big-endian entry count, then
  // big-endian count/delta pairs; two entries make 4 + 4 + 16 = 24 bytes. largeMoov sets the moov
  // box's large flag, which the last test uses.
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  TBox* moov = f.Top("moov");
  moov->large = largeMoov;
  int n = 0;
  for (auto& t : moov->children) {
    // The post-increment skips the first trak (n becomes 1) and edits only the second, whose n is
    // 1 when tested.
    if (t.type != "trak" || n++ != 1) continue;
    TBox* stts = t.All("stts").at(0);
    std::string p = gmtest::PutBe32(0) + gmtest::PutBe32(uint32_t(entries.size()));
    for (auto& e : entries) p += gmtest::PutBe32(e.first) + gmtest::PutBe32(e.second);
    stts->payload = p;
  }
  return f.Bytes();
}

// Total audio samples of the fixture (its stsz count).
uint32_t AudioSamples(const std::string& bytes) {
  // Reads the stsz sample count at payload offset 8, after 4 bytes of version/flags and 4 bytes of
  // fixed sample size; returns 0 when the file has fewer than two traks.
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  int n = 0;
  for (auto& t : f.Top("moov")->children)
    if (t.type == "trak" && n++ == 1) return gmtest::Be32(t.All("stsz").at(0)->payload, 8);
  return 0;
}

// Decode timestamps of the audio packets as ffprobe reads them.
std::vector<long long> AudioPacketDts(const std::string& path) {
  // ffprobe prints one audio dts per line; the loop splits on newlines and skips empty lines such
  // as the trailing one, and std::stoll throws on any non-numeric line.
  std::string out = gmtest::Ffprobe({"-select_streams", "a", "-show_entries", "packet=dts", "-of", "csv=p=0", path});
  std::vector<long long> dts;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) dts.push_back(std::stoll(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return dts;
}

// Starting from {10,1024},{total-10,1024}, the repair must produce {32,0},{total-32,1024}; with
// total 47 that gives {32,0},{15,1024}, so the sample count is kept.
TEST(GyrometaAudioTimestamp, FirstThirtyTwoSamplesGetDurationZero) {
  qortest::TempDir dir("gm");
  std::string source = qortest::ReadFile(gmtest::Mp4MoovLast());
  uint32_t total = AudioSamples(source);
  // More than 42 samples keeps the expected second count, total - 32, above 10.
  ASSERT_GT(total, 42u);
  std::string path = dir / "audio.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, WithAudioStts(source, {{10, 1024}, {total - 10, 1024}})));
  std::string before = qortest::ReadFile(path);
  ASSERT_EQ(AudioPacketDts(path).size(), total);

  std::string out = gmtest::CaptureStdout([&] { EXPECT_EQ(changeAudioTimestamp(path.c_str()), 0); });
  EXPECT_NE(out.find("changeAudioTimestamp succeed " + path + "\n"), std::string::npos) << out;

  std::string after = qortest::ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  // cmp: only bytes inside the two stts entries changed.
  ASSERT_TRUE(qortest::WriteFile(dir / "before.mp4", before));
  // cmp -l prints one line per differing byte and exits 1 when the files differ.
  auto cmp = qortest::Run({"cmp", "-l", dir / "before.mp4", path});
  EXPECT_EQ(cmp.exitCode, 1);
  // The first "stts" after the last "trak" text is the audio table's type; +4 moves to its
  // payload, so the two entries span payload bytes 8 to 24.
  size_t stts = before.find("stts", before.rfind("trak")) + 4;  // content of the audio stts
  size_t lines = 0;
  for (size_t at = 0; (at = cmp.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 16u) << cmp.out;
  // Every changed byte must lie inside the two 8-byte entries; version, flags and entry count stay
  // as they were.
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) {
      EXPECT_GE(i, stts + 8);
      EXPECT_LT(i, stts + 24);
    }
  TFile f;
  ASSERT_TRUE(f.Load(after));
  int n = 0;
  for (auto& t : f.Top("moov")->children) {
    if (t.type != "trak" || n++ != 1) continue;
    const std::string& p = t.All("stts").at(0)->payload;
    EXPECT_EQ(gmtest::Be32(p, 8), 32u);
    EXPECT_EQ(gmtest::Be32(p, 12), 0u);
    EXPECT_EQ(gmtest::Be32(p, 16), total - 32);
    EXPECT_EQ(gmtest::Be32(p, 20), 1024u);
  }
  // With 32 zero-duration samples, dts[1..32] all equal dts[0]; after that each sample adds 1024,
  // e.g. dts[34] = dts[32] + 2048.
  auto dts = AudioPacketDts(path);
  ASSERT_EQ(dts.size(), total);  // the track keeps its samples
  // 32 samples of duration 0: the 33rd starts where the first does.
  for (size_t i = 1; i <= 32; ++i) EXPECT_EQ(dts[i], dts[0]) << i;
  for (size_t i = 33; i < dts.size(); ++i) EXPECT_EQ(dts[i], dts[32] + 1024 * (long long)(i - 32)) << i;
}

// One stts layout, the code changeAudioTimestamp must return for it, and text the output must
// contain; the file must stay byte for byte the same.
struct TsCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  int code;
  const char* message;
};

class GyrometaAudioTimestampCodes : public ::testing::TestWithParam<TsCase> {};

TEST_P(GyrometaAudioTimestampCodes, LeaveTheFileUnchanged) {
  qortest::TempDir dir("gm");
  std::string path = dir / "audio.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, WithAudioStts(qortest::ReadFile(gmtest::Mp4MoovLast()), GetParam().entries)));
  std::string before = qortest::ReadFile(path);
  int rc = -1;
  std::string out = gmtest::CaptureStdout([&] { rc = changeAudioTimestamp(path.c_str()); });
  EXPECT_EQ(rc, GetParam().code) << out;
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
  EXPECT_EQ(qortest::ReadFile(path), before);
}

// Both AlreadyThirtyTwo and the wrap case expect 7; the wrap counts add to 0xFFFFFFF0 + 0x20 =
// 0x100000010, which would be 0x10 in 32 bits. Every case expects the "succeed" text even though
// its code is not 0.
INSTANTIATE_TEST_SUITE_P(
    Entries, GyrometaAudioTimestampCodes,
    ::testing::Values(TsCase{"AlreadyThirtyTwo", {{32, 1024}, {10, 1024}}, 7, "changeAudioTimestamp succeed"},
                      TsCase{"TooFewSamples", {{5, 1024}, {20, 1024}}, 6, "changeAudioTimestamp succeed"},
                      TsCase{"OneEntry", {{40, 1024}}, 4, "changeAudioTimestamp succeed"},
                      TsCase{"CountsWouldWrapIn32Bits", {{0xFFFFFFF0u, 1024}, {0x20u, 1024}}, 7,
                             "changeAudioTimestamp succeed"}),
    [](const ::testing::TestParamInfo<TsCase>& info) { return std::string(info.param.name); });

// A single-track file has no second trak, giving BOX_MISSING; the null path and the missing file
// each return their own code, and the video-only copy must still match its fixture.
TEST(GyrometaAudioTimestamp, RefusesFilesWithoutAnAudioSecondTrack) {
  qortest::TempDir dir("gm");
  std::string videoOnly = qortest::MediaFixture(
      "gm_video_only.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  std::string one = gmtest::Copy(videoOnly, dir / "one.mp4");
  std::string out = gmtest::CaptureStdout([&] {
    EXPECT_EQ(changeAudioTimestamp(one.c_str()), GYROMETA_TS_BOX_MISSING);
    EXPECT_EQ(changeAudioTimestamp(nullptr), GYROMETA_TS_NO_PATH);
    EXPECT_EQ(changeAudioTimestamp((dir / "none.mp4").c_str()), GYROMETA_TS_CANNOT_OPEN);
  });
  EXPECT_NE(out.find("changeAudioTimestamp error: can not find trak\n"), std::string::npos) << out;
  EXPECT_NE(out.find("changeAudioTimestamp filename is null\n"), std::string::npos);
  EXPECT_NE(out.find("changeAudioTimestamp can not find file: "), std::string::npos);
  EXPECT_EQ(qortest::ReadFile(one), qortest::ReadFile(videoOnly));
}

// Both streams are mapped as video, so the second trak exists but is not audio; the expected code
// is NOT_AUDIO and the file is unchanged.
TEST(GyrometaAudioTimestamp, SecondTrackThatIsNotAudioIsLeftAlone) {
  qortest::TempDir dir("gm");
  std::string fixture = qortest::MediaFixture(
      "gm_video_video.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
                             "smptebars=size=128x96:rate=15:duration=1", "-map", "0:v", "-map", "1:v", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p"});
  std::string path = gmtest::Copy(fixture, dir / "vv.mp4");
  std::string before = qortest::ReadFile(path);
  std::string out = gmtest::CaptureStdout([&] { EXPECT_EQ(changeAudioTimestamp(path.c_str()), GYROMETA_TS_NOT_AUDIO); });
  EXPECT_NE(out.find("changeAudioTimestamp error: track is not audio\n"), std::string::npos) << out;
  EXPECT_EQ(qortest::ReadFile(path), before);
}

// Success here means the walk reached the audio stts through a moov written with the large flag;
// equal dts[31] and dts[0] show the first 32 samples got zero duration.
TEST(GyrometaAudioTimestamp, MoovWithA64BitHeaderIsWalkedCorrectly) {
  qortest::TempDir dir("gm");
  std::string source = qortest::ReadFile(gmtest::Mp4MoovLast());
  uint32_t total = AudioSamples(source);
  std::string path = dir / "large.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, WithAudioStts(source, {{10, 1024}, {total - 10, 1024}}, true)));
  gmtest::CaptureStdout([&] { EXPECT_EQ(changeAudioTimestamp(path.c_str()), 0); });
  auto dts = AudioPacketDts(path);
  ASSERT_GT(dts.size(), 32u);
  EXPECT_EQ(dts[31], dts[0]);
}

}  // namespace
