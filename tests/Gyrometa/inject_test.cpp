// gyrometa injection on both roads, verified with ffprobe, exiftool, ffmpeg
// framemd5 and an independent box reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "gyrometa/gyrometa.h"
#include "media_helpers.h"

using gmtest::TBox;
using gmtest::TFile;

namespace {

// md5sum prints the 32-character hex digest first, so the first 32 characters are the hash alone,
// without the file name.
std::string Md5(const std::string& path) { return qortest::Run({"md5sum", path}).out.substr(0, 32); }

// The XML text of every spherical uuid box, per trak, in trak order.
std::vector<std::vector<std::string>> SphericalXml(const std::string& path) {
  // A file that fails to load is reported as a test failure but still walked, giving whatever tree
  // the loader built.
  TFile f;
  EXPECT_TRUE(f.Load(qortest::ReadFile(path)));
  std::vector<std::vector<std::string>> tracks;
  TBox* moov = f.Top("moov");
  // With no top-level moov there are no traks, so the result is empty.
  if (!moov) return tracks;
  for (auto& trak : moov->children) {
    if (trak.type != "trak") continue;
    std::vector<std::string> xml;
    // Only uuid children whose first 16 payload bytes equal the spherical identifier count; the
    // text after those 16 bytes is the XML body.
    for (auto& c : trak.children)
      if (c.type == "uuid" && c.payload.size() >= 16 &&
          c.payload.compare(0, 16, "\xFF\xCC\x82\x63\xF8\x55\x4A\x93\x88\x14\x58\x7A\x02\x52\x1F\xDD") == 0)
        xml.push_back(c.payload.substr(16));
    // Each trak adds one entry even when it has no match, so the outer index lines up with the
    // trak order, with audio traks as empty lists.
    tracks.push_back(xml);
  }
  return tracks;
}

// One injection road: name becomes the test-name suffix, fixture builds the source media, fileName
// is its name inside the temp folder, and inPlace says whether the in-place road, not the sibling
// one, is expected.
struct Road {
  const char* name;
  std::string (*fixture)();
  const char* fileName;
  bool inPlace;
};

class GyrometaRoads : public ::testing::TestWithParam<Road> {};

TEST_P(GyrometaRoads, InjectsWhatIndependentReadersSee) {
  qortest::TempDir dir("gm");
  std::string source = GetParam().fixture();
  std::string path = gmtest::Copy(source, dir / GetParam().fileName);
  const std::string before = qortest::ReadFile(path);
  // Packet offsets and frame hashes are taken before the call so the check after it can prove the
  // media data was neither changed nor moved except by the expected shift.
  const auto positionsBefore = gmtest::PacketPositions(path);
  const std::string frames = gmtest::Framemd5(path);

  std::string out = gmtest::CaptureStdout(
      [&] { EXPECT_EQ(gyrometa(path.c_str(), false, "A1,B2;C3", "2.5", 1, "v1.0.7", 1700000000123456LL), 0); });
  EXPECT_NE(out.find("Spatial Begin file: " + path + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Spatial Complete use time "), std::string::npos) << out;
  // The "Moov at last" line must appear exactly when the road is in place, so it tells the two
  // roads apart.
  EXPECT_EQ(out.find("Spatial Moov at last\n") != std::string::npos, GetParam().inPlace) << out;

  // Nothing is left beside the file.
  EXPECT_EQ(gmtest::FolderEntries(dir.Path()), std::vector<std::string>{GetParam().fileName});

  // Compact output puts each stream and its side data on one line, so the video-only check below
  // is a plain substring search.
  std::string streams = gmtest::Ffprobe(
      {"-show_entries", "stream=index,codec_type:stream_side_data=side_data_type,projection", "-of", "compact", path});
  EXPECT_NE(streams.find("codec_type=video|side_data|side_data_type=Spherical Mapping|projection=equirectangular"),
            std::string::npos)
      << streams;
  // Audio streams must get no spherical side data.
  EXPECT_EQ(streams.find("codec_type=audio|side_data"), std::string::npos) << streams;
  std::string tags = gmtest::Ffprobe({"-show_entries", "format_tags", "-of", "compact", path});
  EXPECT_NE(tags.find("tag:make=Tovanel"), std::string::npos) << tags;
  EXPECT_NE(tags.find("tag:model=Zerin Kel"), std::string::npos) << tags;
  EXPECT_NE(tags.find("tag:firmware=v1.0.7"), std::string::npos) << tags;

  auto exif = qortest::Run({"exiftool", "-G1", "-a", "-s", path});
  EXPECT_EQ(exif.exitCode, 0);
  for (const char* line : {"[XMP-GSpherical] Spherical                      : true",
                           "[XMP-GSpherical] ProjectionType                 : equirectangular",
                           "[XMP-GSpherical] StitchingSoftware              : ZerinCamera",
                           "[XMP-GSpherical] QorStitchParam                 : A1,B2;C3",
                           "[XMP-GSpherical] QorStitchDistance              : 2.5",
                           "[XMP-GSpherical] QorFirstFrameUsUTC             : 1700000000123456",
                           "[UserData]      Make                            : Tovanel",
                           "[UserData]      Model                           : Zerin Kel",
                           "[UserData]      FirmwareVersion                 : v1.0.7"})
    EXPECT_NE(exif.out.find(line), std::string::npos) << line << "\n" << exif.out;

  // Identical framemd5 output means every decoded frame is unchanged.
  EXPECT_EQ(gmtest::Framemd5(path), frames);
  const std::string after = qortest::ReadFile(path);
  auto positionsAfter = gmtest::PacketPositions(path);
  // Sizes must match before the loop indexes both vectors.
  ASSERT_EQ(positionsAfter.size(), positionsBefore.size());
  // On the sibling road moov sits in front of mdat, so every packet moves by exactly the number of
  // bytes the file grew; in place, mdat is ahead of moov and nothing moves. Example: a file
  // growing from 10000 to 10600 bytes shifts each offset by 600.
  long long grown = GetParam().inPlace ? 0 : (long long)after.size() - (long long)before.size();
  for (size_t i = 0; i < positionsAfter.size(); ++i) EXPECT_EQ(positionsAfter[i], positionsBefore[i] + grown);
  if (GetParam().inPlace) {
    // Everything in front of moov is untouched.
    size_t moovAt = before.rfind("moov") - 4;
    EXPECT_EQ(after.compare(0, moovAt, before, 0, moovAt), 0);
  }
}

// The faststart MP4 goes down the sibling road; the moov-last MP4 and MOV go in place. The
// generator turns each Road name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Both, GyrometaRoads,
                         ::testing::Values(Road{"SiblingFaststartMp4", gmtest::Mp4Faststart, "clip.mp4", false},
                                           Road{"InPlaceMp4", gmtest::Mp4MoovLast, "clip.mp4", true},
                                           Road{"InPlaceMov", gmtest::MovMoovLast, "clip.mov", true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Runs the injection three times to show repeated runs replace the boxes instead of stacking them.
class GyrometaRepeat : public ::testing::TestWithParam<Road> {};

TEST_P(GyrometaRepeat, ThreeInjectionsLeaveOneUuidPerVideoTrackAndOneUdta) {
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(GetParam().fixture(), dir / GetParam().fileName);
  for (int i = 0; i < 3; ++i)
    gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "S", nullptr, 0, "fw", i + 1), 0); });
  TFile f;
  ASSERT_TRUE(f.Load(qortest::ReadFile(path)));
  TBox* moov = f.Top("moov");
  ASSERT_NE(moov, nullptr);
  // Exactly one udta remains after three runs, and it is the last child of moov.
  EXPECT_EQ(moov->All("udta").size(), 1u);
  EXPECT_EQ(moov->children.back().type, "udta");
  // 68 bytes is the 8-byte udta header plus the 20-byte make, 22-byte model and 18-byte FIRM
  // entries checked in the vendor-box test.
  EXPECT_EQ(moov->children.back().Size(), 68u);
  int videoTracks = 0;
  for (auto& trak : moov->children) {
    if (trak.type != "trak") continue;
    // A trak counts as video when its handler type is "vide"; only those get the spherical uuid,
    // as their last child.
    bool video = gmtest::HandlerOf(trak) == "vide";
    videoTracks += video;
    EXPECT_EQ(trak.All("uuid").size(), video ? 1u : 0u);
    if (video) EXPECT_EQ(trak.children.back().type, "uuid");
  }
  // Guards against a fixture with no video trak, where the loop would check nothing.
  EXPECT_GE(videoTracks, 1);
  auto xml = SphericalXml(path);
  for (auto& track : xml)
    for (auto& text : track) EXPECT_NE(text.find("<GSpherical:QorFirstFrameUsUTC>3<"), std::string::npos) << text;
  EXPECT_EQ(gmtest::FolderEntries(dir.Path()).size(), 1u);
}

// The two-video-track case checks that every video trak gets its own single uuid.
INSTANTIATE_TEST_SUITE_P(Both, GyrometaRepeat,
                         ::testing::Values(Road{"Sibling", gmtest::Mp4Faststart, "clip.mp4", false},
                                           Road{"InPlace", gmtest::Mp4MoovLast, "clip.mp4", true},
                                           Road{"TwoVideoTracks", gmtest::Mp4TwoVideo, "two.mp4", false}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// A file-size limit makes the writes fail: the source must keep every byte
// and the failure must have its own code. Run in a child (the sample host)
// so the limit and the ignored SIGXFSZ stay there.
class GyrometaWriteFailure : public ::testing::TestWithParam<Road> {};

TEST_P(GyrometaWriteFailure, LeavesTheSourceUntouched) {
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(GetParam().fixture(), dir / GetParam().fileName);
  std::string hash = Md5(path);
  std::string host = qortest::BinDir() + "/qor_samplehost";
  // bash ignores SIGXFSZ so an oversize write returns an error instead of killing the host, and
  // ulimit -f 8 caps written files at 8 blocks of 1024 bytes; "$0" and "$1" are the host and path
  // passed after the script.
  auto r = qortest::Run({"bash", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" gyrometa inject \"$1\" --stitch X",
                         host, path});
  // The host exits 1 for a failure the library reports, and names its code.
  const int code = GetParam().inPlace ? GYROMETA_IN_PLACE_FAILED : GYROMETA_SIBLING_FAILED;
  // Exit code 1 alone does not show which road failed; the code number on stderr does.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("inject failed: code " + std::to_string(code) + ","), std::string::npos) << r.out << r.err;
  // The source hash must match and no temporary file may remain beside it.
  EXPECT_EQ(Md5(path), hash);
  EXPECT_EQ(gmtest::FolderEntries(dir.Path()), std::vector<std::string>{GetParam().fileName});
}

INSTANTIATE_TEST_SUITE_P(Both, GyrometaWriteFailure,
                         ::testing::Values(Road{"Sibling", gmtest::Mp4Faststart, "clip.mp4", false},
                                           Road{"InPlace", gmtest::Mp4MoovLast, "clip.mp4", true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Plants a symbolic link to another file at the name path + "_s"; the injection must still succeed
// without writing through it.
TEST(GyrometaInject, AnExistingSiblingNameIsNeitherFollowedNorTruncated) {
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(gmtest::Mp4Faststart(), dir / "clip.mp4");
  std::string victim = dir / "victim.bin";
  ASSERT_TRUE(qortest::WriteFile(victim, "keep me"));
  ASSERT_EQ(symlink(victim.c_str(), (path + "_s").c_str()), 0);
  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "S", nullptr, 1, nullptr, 0), 0); });
  EXPECT_EQ(qortest::ReadFile(victim), "keep me");
  // One spherical uuid in the first trak proves the injection still happened.
  EXPECT_EQ(SphericalXml(path).at(0).size(), 1u);
}

// The sibling road replaces the file a symbolic link points at: the link
// stays a link, the target holds the result. A hard link is another name of
// the old file, which the rename does not change.
TEST(GyrometaInject, ASymlinkedSourceStaysALinkToTheNewFile) {
  qortest::TempDir dir("gm");
  ASSERT_EQ(mkdir((dir / "media").c_str(), 0755), 0);
  std::string target = gmtest::Copy(gmtest::Mp4Faststart(), dir / "media/clip.mp4");
  std::string original = qortest::ReadFile(target);
  std::string link = dir / "link.mp4";
  // A relative link target, resolved from the link's own folder.
  ASSERT_EQ(symlink("media/clip.mp4", link.c_str()), 0);
  // A hard link to the same inode, used to show the old inode keeps the old bytes.
  ASSERT_EQ(::link(target.c_str(), (dir / "hard.mp4").c_str()), 0);

  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(link.c_str(), false, "S", nullptr, 1, nullptr, 0), 0); });

  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The buffer is zeroed and readlink gets one byte less, so its result is always NUL-terminated.
  char text[64] = {0};
  ASSERT_GT(readlink(link.c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "media/clip.mp4");
  EXPECT_EQ(SphericalXml(target).at(0).size(), 1u);
  EXPECT_EQ(qortest::ReadFile(link), qortest::ReadFile(target));
  // The hard link still names the old inode, which the sibling road replaced by name and did not
  // rewrite.
  EXPECT_TRUE(qortest::ReadFile(dir / "hard.mp4") == original);
  auto top = gmtest::FolderEntries(dir.Path());
  std::sort(top.begin(), top.end());
  // Only the names created by the test remain: no temporary file at the top or in media.
  EXPECT_EQ(top, (std::vector<std::string>{"hard.mp4", "link.mp4", "media"}));
  EXPECT_EQ(gmtest::FolderEntries(dir / "media"), std::vector<std::string>{"clip.mp4"});
}

// Run as root (as the tests are here), the new file gets the source's owner
// and group back, not root's; its permission bits are the source's.
TEST(GyrometaInject, TheNewFileKeepsOwnerGroupAndMode) {
  // Only root can hand a file to an arbitrary uid and gid.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(gmtest::Mp4Faststart(), dir / "clip.mp4");
  // Owner, group and mode are set to values root would not produce by default, so keeping them is
  // observable.
  ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "S", nullptr, 1, nullptr, 0), 0); });

  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A new inode shows the file was replaced rather than rewritten.
  EXPECT_NE(after.st_ino, before.st_ino);  // the sibling road ran
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 8765u);
  // The 07777 mask also compares the setuid, setgid and sticky bits.
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// One error-path case: file bytes, path tail, the expected return code and a fragment of the
// printed message.
struct CodeCase {
  const char* name;
  std::string file;      // created with these bytes when not empty
  std::string pathTail;  // joined to the temp folder; "" means a null path
  int code;
  const char* message;
};

class GyrometaCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(GyrometaCodes, ReturnsItsCodeAndMessage) {
  qortest::TempDir dir("gm");
  const CodeCase& c = GetParam();
  // The marker "<empty>" gives an empty path string, not a null pointer.
  std::string path = c.pathTail == "<empty>" ? "" : dir / c.pathTail;
  // "<fixture>" copies the moov-last MP4; any other non-empty text is written as the file's bytes.
  if (c.file == "<fixture>") gmtest::Copy(gmtest::Mp4MoovLast(), path);
  else if (!c.file.empty()) ASSERT_TRUE(qortest::WriteFile(path, c.file));
  std::string before = qortest::ReadFile(path);
  int rc = -1;
  std::string out = gmtest::CaptureStdout([&] { rc = gyrometa(path.c_str(), false, "S", "1", 1, "f", 0); });
  EXPECT_EQ(rc, c.code) << out;
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  // On any failing code the file must keep every byte it had.
  if (c.code != 0) EXPECT_EQ(qortest::ReadFile(path), before);
}

// The file-name checks: an upper-case extension or none at all returns 12, a name ending in
// ".mp4x" is still injected, and bytes that are not a box tree return 21.
INSTANTIATE_TEST_SUITE_P(
    Paths, GyrometaCodes,
    ::testing::Values(
        CodeCase{"EmptyPath", "", "<empty>", 1, "Spatial Please provide an input file\n"},
        CodeCase{"Missing", "", "missing.mp4", 10, "Error \"" /* path follows */},
        CodeCase{"UpperCaseExtension", "<fixture>", "CLIP.MP4", 12, "Unknown file type\nSpatial Error ret = 12\n"},
        CodeCase{"NoDot", "<fixture>", "clip", 12, "Unknown file type"},
        CodeCase{"LongerExtensionAccepted", "<fixture>", "clip.mp4x", 0, "Spatial Moov at last"},
        CodeCase{"NotABoxTree", "this is not an mp4 file at all", "junk.mov", 21,
                 "Error, file could not be opened.\nSpatial Error ret = 21\n"}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

TEST(GyrometaInject, NullPathIsRefused) {
  // A null path returns 1 with the same message as an empty one.
  std::string out = gmtest::CaptureStdout([] { EXPECT_EQ(gyrometa(nullptr, false, nullptr, nullptr, 1, nullptr, 0), 1); });
  EXPECT_NE(out.find("Spatial Please provide an input file"), std::string::npos);
}

// Expected model and firmware fields, each exactly 10 bytes with zero padding.
struct VendorCase {
  const char* name;
  int model;
  const char* firmware;
  std::string modelText;     // 10 bytes
  std::string firmwareText;  // 10 bytes
};

class GyrometaVendorBox : public ::testing::TestWithParam<VendorCase> {};

TEST_P(GyrometaVendorBox, HoldsMakerModelAndFirmware) {
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(gmtest::Mp4MoovLast(), dir / "clip.mp4");
  // Null stitch and distance still write the vendor box.
  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, nullptr, nullptr, GetParam().model, GetParam().firmware, 0), 0); });
  TFile f;
  ASSERT_TRUE(f.Load(qortest::ReadFile(path)));
  // udta is taken as moov's last child.
  const TBox& udta = f.Top("moov")->children.back();
  ASSERT_EQ(udta.type, "udta");
  // The make entry is 20 bytes (8-byte header, 2-byte length 8, 2 zero bytes, "Tovanel" and a
  // NUL); the model entry is 22 bytes with length 10; FIRM is 18 bytes with no length field.
  // substr(8) skips the udta header itself.
  std::string expected = std::string("\x00\x00\x00\x14\xA9mak\x00\x08\x00\x00Tovanel\x00", 20) +
                         std::string("\x00\x00\x00\x16\xA9mod\x00\x0A\x00\x00", 12) + GetParam().modelText +
                         std::string("\x00\x00\x00\x12" "FIRM", 8) + GetParam().firmwareText;
  EXPECT_EQ(udta.Bytes().substr(8), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Models, GyrometaVendorBox,
    ::testing::Values(VendorCase{"Model1", 1, "1.2.3", std::string("Zerin Kel\0", 10), std::string("1.2.3\0\0\0\0\0", 10)},
                      VendorCase{"Model0LongFirmware", 0, "ABCDEFGHIJKL", std::string("Zerin Vos\0", 10),
                                 std::string("ABCDEFGHI\0", 10)},
                      VendorCase{"Model2NullFirmware", 2, nullptr, std::string("Zerin Vos\0", 10), std::string(10, 0)},
                      VendorCase{"EmptyFirmware", 1, "", std::string("Zerin Kel\0", 10), std::string(10, 0)}),
    [](const ::testing::TestParamInfo<VendorCase>& info) { return std::string(info.param.name); });

// One XML case: the text arguments, the serial file's contents, and substrings that must and must
// not appear.
struct XmlCase {
  const char* name;
  const char* stitch;
  const char* distance;
  int64_t firstFrame;
  const char* serialFile;  // contents of the device-serial file; null: no file
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class GyrometaXml : public ::testing::TestWithParam<XmlCase> {};

TEST_P(GyrometaXml, BodyFollowsTheArguments) {
  qortest::TempDir dir("gm");
  const XmlCase& c = GetParam();
  std::string serial = dir / "test1.properties";
  if (c.serialFile) ASSERT_TRUE(qortest::WriteFile(serial, c.serialFile));
  // The library reads the device serial from the file this variable names; with serialFile null
  // the name points to no file.
  setenv("GYROMETA_DEVICE_SERIAL_FILE", serial.c_str(), 1);
  std::string path = gmtest::Copy(gmtest::Mp4MoovLast(), dir / "clip.mp4");
  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, c.stitch, c.distance, 1, "f", c.firstFrame), 0); });
  auto xml = SphericalXml(path);
  ASSERT_FALSE(xml.empty());
  ASSERT_EQ(xml[0].size(), 1u);
  const std::string& text = xml[0][0];
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?><rdf:SphericalVideo\nxmlns:rdf=\"", 0), 0u);
  // The projection element must start at byte 327 of the body in every case, so nothing before it
  // depends on the arguments.
  EXPECT_EQ(text.find("<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"), 159u + 238u - 70u);
  for (auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
  for (auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  // The body must end with the closing tag, with nothing after it.
  EXPECT_EQ(text.size() >= 21 ? text.substr(text.size() - 21) : "", "</rdf:SphericalVideo>");
  // Cleared so later tests do not read this case's serial file.
  unsetenv("GYROMETA_DEVICE_SERIAL_FILE");
}

// A negative first-frame time is written as signed, zero or null values and an empty serial drop
// their elements, the serial is cut to its first 20 bytes, and the five XML special characters are
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GyrometaXml,
    ::testing::Values(
        XmlCase{"NegativeFirstFrame", "S", nullptr, -5, nullptr,
                {"<GSpherical:QorFirstFrameUsUTC>-5</GSpherical:QorFirstFrameUsUTC>"},
                {"QorDeviceSN", "QorStitchDistance", "StereoMode", "Cropped"}},
        XmlCase{"ZeroFirstFrameAndNullTexts", nullptr, nullptr, 0, "", {}, {"QorFirstFrameUsUTC", "QorStitchParam", "QorDeviceSN"}},
        XmlCase{"EmptyStitchParam", "", "3.25", 0, nullptr,
                {"<GSpherical:QorStitchParam></GSpherical:QorStitchParam>",
                 "<GSpherical:QorStitchDistance>3.25</GSpherical:QorStitchDistance>"},
                {}},
        XmlCase{"SerialIsFirst20Bytes", "S", nullptr, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                {"<GSpherical:QorStitchParam>S</GSpherical:QorStitchParam><GSpherical:QorDeviceSN>ABCDEFGHIJKLMNOPQRST</"},
                {}},
        XmlCase{"ValuesAreEscaped", "A<1>&\"B'", nullptr, 0, "S<N",
                {"<GSpherical:QorStitchParam>A&lt;1&gt;&amp;&quot;B&apos;</GSpherical:QorStitchParam>",
                 "<GSpherical:QorDeviceSN>S&lt;N</GSpherical:QorDeviceSN>"},
                {}}),
    [](const ::testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(GyrometaInject, PrintStructureShowsTheLoadedTree) {
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(gmtest::Mp4Faststart(), dir / "clip.mp4");
  // The second argument true makes the call also print the loaded box tree.
  std::string out = gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), true, "S", nullptr, 1, nullptr, 0), 0); });
  EXPECT_NE(out.find("\nmpeg4 ["), std::string::npos) << out;
  EXPECT_NE(out.find("   \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 moov [8(0),"), std::string::npos) << out;
  // The extra 4 in the meta header is the version-and-flags word of a full box.
  EXPECT_NE(out.find(" meta [8(4),"), std::string::npos) << out;  // ISO full-box meta
}

}  // namespace

namespace {

TEST(GyrometaInject, ShorterMoovInPlaceEndsTheFile) {
  // A 3000-character comment tag makes the source moov larger than the one written back, so the
  // in-place road must end the file at the new moov instead of leaving old bytes after it.
  std::string fixture = qortest::MediaFixture(
      "gm_long_comment.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-c:v", "libx264",
                              "-pix_fmt", "yuv420p", "-metadata", "comment=" + std::string(3000, 'c')});
  qortest::TempDir dir("gm");
  std::string path = gmtest::Copy(fixture, dir / "clip.mp4");
  std::string before = qortest::ReadFile(path);
  std::string frames = gmtest::Framemd5(path);
  std::string out = gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "S", nullptr, 1, "f", 0), 0); });
  EXPECT_NE(out.find("Spatial Moov at last"), std::string::npos);
  std::string after = qortest::ReadFile(path);
  EXPECT_LT(after.size(), before.size());
  TFile f;
  ASSERT_TRUE(f.Load(after));  // no stale bytes behind the new moov
  EXPECT_EQ(f.top.back().type, "moov");
  // Shrinking moov must not touch any decoded frame.
  EXPECT_EQ(gmtest::Framemd5(path), frames);
}

}  // namespace
