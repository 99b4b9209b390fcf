// Getters: values written by gyrometa read back from MP4 files, and GPano
// attributes read from JPEG photos written by exiftool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gyrometa/gyrometa.h"
#include "media_helpers.h"

using gmtest::TBox;
using gmtest::TFile;

namespace {

// Maps null to "<null>" so string comparisons can show a null result instead of dereferencing it.
std::string Str(const char* text) { return text ? text : "<null>"; }

// Copies the fixture and injects stitch parameter "A1,B2;C3", distance "2.5" and the given
// first-frame time, expecting 0; the later tests read these exact values back.
std::string Injected(qortest::TempDir& dir, const std::string& fixture, const std::string& name, int64_t firstFrame) {
  std::string path = gmtest::Copy(fixture, dir / name);
  gmtest::CaptureStdout([&] { EXPECT_EQ(gyrometa(path.c_str(), false, "A1,B2;C3", "2.5", 1, "fw", firstFrame), 0); });
  return path;
}

TEST(GyrometaMp4Getters, ReadBackWhatWasWritten) {
  qortest::TempDir dir("gm");
  std::string serial = dir / "sn";
  ASSERT_TRUE(qortest::WriteFile(serial, "SN-0042"));
  // The serial comes from the file named by this variable, so the test fixes it to "SN-0042".
  setenv("GYROMETA_DEVICE_SERIAL_FILE", serial.c_str(), 1);
  // A negative first-frame value checks that the sign survives writing and reading.
  for (int64_t first : {int64_t(1700000000123456), int64_t(-5)}) {
    std::string path = Injected(dir, gmtest::Mp4Faststart(), "clip.mp4", first);
    gmtest::CaptureStdout([&] {
      EXPECT_EQ(Str(getQorStitchParam(path.c_str())), "A1,B2;C3");
      EXPECT_EQ(Str(getStitchDistance(path.c_str())), "2.5");
      EXPECT_EQ(Str(getDeviceSN(path.c_str())), "SN-0042");
      EXPECT_EQ(getFirstFrameUsUTC(path.c_str()), first);
      // For an MP4 these expectations give false for optical flow and null for heading, rotation
      // and vertical vector.
      EXPECT_FALSE(getUseOpticalFlow(path.c_str()));
      EXPECT_EQ(getHeading(path.c_str()), nullptr);
      EXPECT_EQ(getRotationVector(path.c_str()), nullptr);
      EXPECT_EQ(getVerticalVector(path.c_str()), nullptr);
      // setUseOpticalFlow never touches an MP4.
      EXPECT_STREQ(setUseOpticalFlow(path.c_str(), true), "");
    });
  }
  // Unsetting keeps the serial file from leaking into later tests.
  unsetenv("GYROMETA_DEVICE_SERIAL_FILE");
}

TEST(GyrometaMp4Getters, VideoInTheSecondTrackIsFound) {
  // The audio stream is mapped first, so the video is the second trak; the getters must still find
  // the injected values.
  std::string fixture = qortest::MediaFixture(
      "gm_audio_first.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
                             "sine=sample_rate=48000:duration=1", "-map", "1:a", "-map", "0:v", "-c:v", "libx264",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  qortest::TempDir dir("gm");
  std::string path = Injected(dir, fixture, "clip.mp4", 7);
  gmtest::CaptureStdout([&] {
    EXPECT_EQ(Str(getQorStitchParam(path.c_str())), "A1,B2;C3");
    EXPECT_EQ(getFirstFrameUsUTC(path.c_str()), 7);
  });
}

TEST(GyrometaMp4Getters, ResultTextIsOverwrittenByTheNextCall) {
  qortest::TempDir dir("gm");
  std::string path = Injected(dir, gmtest::Mp4MoovLast(), "clip.mp4", 0);
  gmtest::CaptureStdout([&] {
    const char* first = getQorStitchParam(path.c_str());
    ASSERT_NE(first, nullptr);
    const char* second = getStitchDistance(path.c_str());
    // Both getters return the same buffer, which now holds "2.5": a caller must copy a result
    // before the next call.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "2.5");
  });
}

struct RoadCase {
  const char* name;
  const char* fileName;
  const char* message;
};

class GyrometaGetterRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(GyrometaGetterRoads, YieldNullWithTheRoadsMessage) {
  qortest::TempDir dir("gm");
  std::string path = Injected(dir, gmtest::Mp4MoovLast(), "clip.mp4", 0);
  std::string renamed = dir / GetParam().fileName;
  // Names under "gone/" are never created, because that folder is never made, so that case reads a
  // missing file.
  if (std::string(GetParam().fileName).rfind("gone/", 0) != 0) ASSERT_EQ(rename(path.c_str(), renamed.c_str()), 0);
  // A non-null sentinel that is never dereferenced, so a getter that returns null is actually
  // seen.
  const char* value = reinterpret_cast<const char*>(1);
  std::string out = gmtest::CaptureStdout([&] { value = getQorStitchParam(renamed.c_str()); });
  EXPECT_EQ(value, nullptr);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

// ".mov" is sent down the JPEG reader and fails there, "CLIP.MP4" is not recognised because the
// extension test is case-sensitive, and the missing file reports the path it could not open.
INSTANTIATE_TEST_SUITE_P(
    Paths, GyrometaGetterRoads,
    ::testing::Values(RoadCase{"MovTakesTheJpegRoad", "clip.mov",
                               "getJpepMxmlNode error 1\nparseMediaMetadata Parser Error on XML QorStitchParam\n"},
                      RoadCase{"UpperCaseMp4IsUnknown", "CLIP.MP4", "Unknown file type\n"},
                      RoadCase{"MissingFile", "gone/clip.mp4", "gone/clip.mp4\" does not exist or do not have permission\n"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

// A null path returns null, and an empty path returns 0 from the integer getter.
TEST(GyrometaMp4Getters, NullAndEmptyPaths) {
  std::string out = gmtest::CaptureStdout([] {
    EXPECT_EQ(getQorStitchParam(nullptr), nullptr);
    EXPECT_EQ(getFirstFrameUsUTC(""), 0);
  });
  EXPECT_NE(out.find("Parse Please provide an input file\n"), std::string::npos);
}

// Splices a uuid box with the given identifier and text into the first trak.
std::string WithUuid(const std::string& bytes, const std::string& id, const std::string& xml) {
  // The uuid payload is a 16-byte identifier followed by the XML text, appended as the last child
  // of the first trak.
  TFile f;
  EXPECT_TRUE(f.Load(bytes));
  TBox uuid;
  uuid.type = "uuid";
  uuid.payload = id + xml;
  f.Top("moov")->Child("trak")->children.push_back(uuid);
  return f.Bytes();
}

// Only a uuid box carrying this identifier is parsed; the foreign case below uses another one.
const std::string kSphericalId("\xFF\xCC\x82\x63\xF8\x55\x4A\x93\x88\x14\x58\x7A\x02\x52\x1F\xDD", 16);

// Tags are read one by one: the unknown Foo is printed, "0x10" parses as hex to 16, and the second
// QorStitchParam overrides the first.
TEST(GyrometaMp4Getters, XmlFromOtherWritersIsParsedTagByTag) {
  qortest::TempDir dir("gm");
  std::string xml =
      "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">"
      "<GSpherical:Foo>bar</GSpherical:Foo>"
      "<GSpherical:QorFirstFrameUsUTC>0x10</GSpherical:QorFirstFrameUsUTC>"
      "<GSpherical:QorStitchParam>a &amp; b</GSpherical:QorStitchParam>"
      "<GSpherical:QorStitchParam>second</GSpherical:QorStitchParam>"
      "</rdf:SphericalVideo>";
  std::string path = dir / "spliced.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, WithUuid(qortest::ReadFile(gmtest::Mp4MoovLast()), kSphericalId, xml)));
  std::string out = gmtest::CaptureStdout([&] {
    EXPECT_EQ(getFirstFrameUsUTC(path.c_str()), 16);
    EXPECT_EQ(Str(getQorStitchParam(path.c_str())), "second");
  });
  EXPECT_NE(out.find("\t\tUnknown: Foo=bar\n"), std::string::npos) << out;
}

// A uuid with a different identifier yields null without a parser message, while malformed XML
// under the right identifier yields null and prints the XML text.
TEST(GyrometaMp4Getters, ForeignUuidIsIgnoredAndBrokenXmlReported) {
  qortest::TempDir dir("gm");
  std::string bytes = qortest::ReadFile(gmtest::Mp4MoovLast());
  std::string foreign = dir / "foreign.mp4";
  ASSERT_TRUE(qortest::WriteFile(foreign, WithUuid(bytes, std::string(16, 'x'), "<a>1</a>")));
  std::string broken = dir / "broken.mp4";
  ASSERT_TRUE(qortest::WriteFile(broken, WithUuid(bytes, kSphericalId, "<rdf:SphericalVideo></wrong>")));
  std::string out = gmtest::CaptureStdout([&] {
    EXPECT_EQ(getQorStitchParam(foreign.c_str()), nullptr);
    EXPECT_EQ(getQorStitchParam(broken.c_str()), nullptr);
  });
  EXPECT_NE(out.find("\t\tParser Error on XML <rdf:SphericalVideo></wrong>\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- JPEG

const char kPacketHead[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<rdf:Description rdf:about='' xmlns:GPano='http://ns.google.com/photos/1.0/panorama/' "
    "GPano:ProjectionType='equirectangular' ";
// The tail self-closes rdf:Description, so the attributes text goes between the head and this
// tail.
const char kPacketTail[] = "/>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>\n";

// A photo made by ffmpeg, with Exif and an XMP packet written by exiftool.
std::string Photo(qortest::TempDir& dir, const std::string& attributes, const std::string& name = "photo.jpg") {
  // One ffmpeg frame is written to a new file by exiftool with the XMP from the packet file and an
  // Artist tag, which puts an Exif APP1 ahead of the XMP APP1.
  std::string plain = qortest::MediaFixture("gm_plain.jpg", {"-f", "lavfi", "-i", "testsrc2=size=64x32", "-frames:v", "1"});
  std::string packet = dir / (name + ".xmp");
  EXPECT_TRUE(qortest::WriteFile(packet, std::string(kPacketHead) + attributes + kPacketTail));
  std::string out = dir / name;
  auto r = qortest::Run({"exiftool", "-q", "-o", out, "-xmp<=" + packet, "-Artist=tester", plain});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return out;
}

// RotationVector is absent on purpose; "0x10" checks hex parsing of the first-frame time.
const char kAttributes[] =
    "GPano:QorStitchParam='A1,B2;C3' GPano:PoseHeadingDegrees='87.5' GPano:QorStitchDistance='2.5' "
    "GPano:QorFirstFrameUsUTC='0x10' GPano:QorUseOpticalFlow='1' GPano:QorVerticalVector='0,0,1'";

TEST(GyrometaJpeg, GPanoAttributesAreReturned) {
  qortest::TempDir dir("gm");
  std::string photo = Photo(dir, kAttributes);
  // exiftool, the independent reader, sees the same values.
  auto exif = qortest::Run({"exiftool", "-G1", "-s", "-XMP-GPano:all", photo});
  EXPECT_NE(exif.out.find("PoseHeadingDegrees              : 87.5"), std::string::npos) << exif.out;
  gmtest::CaptureStdout([&] {
    EXPECT_EQ(Str(getQorStitchParam(photo.c_str())), "A1,B2;C3");
    EXPECT_EQ(Str(getHeading(photo.c_str())), "87.5");
    EXPECT_EQ(Str(getStitchDistance(photo.c_str())), "2.5");
    EXPECT_EQ(getFirstFrameUsUTC(photo.c_str()), 16);
    EXPECT_TRUE(getUseOpticalFlow(photo.c_str()));
    EXPECT_EQ(Str(getVerticalVector(photo.c_str())), "0,0,1");
    EXPECT_EQ(Str(getRotationVector(photo.c_str())), "");  // absent attribute: empty, not null
    EXPECT_EQ(Str(getDeviceSN(photo.c_str())), "");
  });
}

// Without QorStitchParam the read fails as a whole: heading is null even though present, and
// optical flow is false.
TEST(GyrometaJpeg, WithoutStitchParamEveryGetterFails) {
  qortest::TempDir dir("gm");
  std::string photo = Photo(dir, "GPano:PoseHeadingDegrees='10'");
  std::string out = gmtest::CaptureStdout([&] {
    EXPECT_EQ(getHeading(photo.c_str()), nullptr);
    EXPECT_FALSE(getUseOpticalFlow(photo.c_str()));
  });
  EXPECT_NE(out.find("parseMediaMetadata can't find node rdf:Description PoseHeadingDegrees\n"), std::string::npos)
      << out;
}

TEST(GyrometaJpeg, SetUseOpticalFlowReturnsTheDocumentAndLeavesTheFile) {
  qortest::TempDir dir("gm");
  std::string photo = Photo(dir, "GPano:QorStitchParam='S' GPano:QorUseOpticalFlow='0'");
  std::string before = qortest::ReadFile(photo);
  std::string doc;
  gmtest::CaptureStdout([&] {
    // The call returns the edited XMP document as text but leaves the file unwritten, so the
    // getter below still reads '0'.
    doc = Str(setUseOpticalFlow(photo.c_str(), true));
    EXPECT_FALSE(getUseOpticalFlow(photo.c_str()));
  });
  EXPECT_NE(doc.find("GPano:QorUseOpticalFlow=\"1\""), std::string::npos) << doc;
  EXPECT_EQ(doc.rfind("<x:xmpmeta", 0), 0u) << doc;
  EXPECT_EQ(qortest::ReadFile(photo), before);
  std::string out = gmtest::CaptureStdout([&] {
    // An empty path and a missing file both return "", each with its own message.
    EXPECT_STREQ(setUseOpticalFlow("", true), "");
    EXPECT_STREQ(setUseOpticalFlow((dir / "none.jpg").c_str(), true), "");
  });
  EXPECT_NE(out.find("setMediaMetadata Please provide an input file\n"), std::string::npos);
  EXPECT_NE(out.find("setMediaMetadata Parser Error on XML\n"), std::string::npos);
}

// Offsets at which each segment of the photo starts, up to the first non-APP one.
std::vector<size_t> SegmentStarts(const std::string& b) {
  std::vector<size_t> starts;
  // Starts after the 2-byte SOI; each segment's big-endian length counts its own two bytes, so an
  // APP0 of length 16 at offset 2 puts the next marker at 20.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    starts.push_back(i);
    uint8_t marker = uint8_t(b[i + 1]);
    // The first segment that is neither APP0 nor APP1 is still recorded and ends the walk, so
    // starts.back() is where the non-APP data begins.
    if (marker != 0xE0 && marker != 0xE1) break;
    i += 2 + ((uint8_t(b[i + 2]) << 8) | uint8_t(b[i + 3]));
  }
  return starts;
}

TEST(GyrometaJpeg, TruncationAtEverySegmentBoundaryFailsCleanly) {
  qortest::TempDir dir("gm");
  std::string bytes = qortest::ReadFile(Photo(dir, kAttributes));
  auto starts = SegmentStarts(bytes);
  ASSERT_GE(starts.size(), 4u);  // APP0, APP1 Exif, APP1 XMP, then the rest
  std::vector<size_t> cuts = {0, 1, 2};
  for (size_t s : starts) {
    cuts.push_back(s);
    cuts.push_back(s + 5);
  }
  // starts[2] is the XMP APP1, per the assertion above, so +40 cuts inside its packet.
  cuts.push_back(starts[2] + 40);  // inside the XMP packet
  for (size_t cut : cuts) {
    // Cuts at or past the first non-APP segment are skipped; every shorter cut must give null with
    // error 1 or 3.
    if (cut >= starts.back()) continue;
    std::string path = dir / "cut.jpg";
    ASSERT_TRUE(qortest::WriteFile(path, bytes.substr(0, cut)));
    const char* value = nullptr;
    std::string out = gmtest::CaptureStdout([&] { value = getQorStitchParam(path.c_str()); });
    EXPECT_EQ(value, nullptr) << "cut at " << cut;
    bool expected = out.find("getJpepMxmlNode error 1") != std::string::npos ||
                    out.find("getJpepMxmlNode error 3") != std::string::npos;
    EXPECT_TRUE(expected) << "cut at " << cut << ": " << out;
  }
}

struct CraftedCase {
  const char* name;
  std::string bytes;
  const char* message;
};

class GyrometaJpegCrafted : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(GyrometaJpegCrafted, IsRefusedWithItsMessage) {
  qortest::TempDir dir("gm");
  std::string path = dir / "x.jpg";
  ASSERT_TRUE(qortest::WriteFile(path, GetParam().bytes));
  // Same non-null sentinel as above, so a null result cannot come from the initial value.
  const char* value = reinterpret_cast<const char*>(1);
  std::string out = gmtest::CaptureStdout([&] { value = getQorStitchParam(path.c_str()); });
  EXPECT_EQ(value, nullptr);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

std::string App1(const std::string& payload) {
  // The JPEG length field covers itself plus the payload: a 30-byte payload gives L = 32, written
  // as 0x00 0x20.
  size_t L = payload.size() + 2;
  return std::string("\xFF\xE1", 2) + char(L >> 8) + char(L & 0xFF) + payload;
}
const std::string kSoi("\xFF\xD8", 2);
// The XMP identifier must be followed by a zero byte; NoZeroAfterIdentifier leaves it out.
const std::string kXmpId = std::string("http://ns.adobe.com/xap/1.0/") + '\0';

// Files without SOI give error 1. Segments that are not APP, that end early, that declare a length
// below 2 or too small for the identifier, or that declare more bytes than exist give 3. XMP with
// no closing tag, no zero after the identifier, or the closing tag before the opening one gives 4.
INSTANTIATE_TEST_SUITE_P(
    Files, GyrometaJpegCrafted,
    ::testing::Values(
        CraftedCase{"NotJpeg", "GIF89a", "getJpepMxmlNode error 1"},
        CraftedCase{"QuantTableFirst", kSoi + std::string("\xFF\xDB\x00\x43", 4) + std::string(67, 1),
                    "getJpepMxmlNode error 3"},
        CraftedCase{"EndsAfterApp0", kSoi + std::string("\xFF\xE0\x00\x06JFIF", 8), "getJpepMxmlNode error 3"},
        CraftedCase{"LengthBelowTwo", kSoi + std::string("\xFF\xE1\x00\x01http", 8) + std::string(32, 'x'),
                    "getJpepMxmlNode error 3"},
        CraftedCase{"XmpLengthSix", kSoi + std::string("\xFF\xE1\x00\x06http", 8), "getJpepMxmlNode error 3"},
        CraftedCase{"XmpCutShort", kSoi + std::string("\xFF\xE1\x10\x00", 4) + kXmpId + "<x:xmpmeta>",
                    "getJpepMxmlNode error 3"},
        CraftedCase{"NoClosingTag", kSoi + App1(kXmpId + "<x:xmpmeta><rdf:Description/>"), "getJpepMxmlNode error 4"},
        CraftedCase{"NoZeroAfterIdentifier", kSoi + App1("http://ns.adobe.com/xap/1.0/<x:xmpmeta></x:xmpmeta>"),
                    "getJpepMxmlNode error 4"},
        CraftedCase{"ClosingBeforeOpening", kSoi + App1(kXmpId + "</x:xmpmeta><x:xmpmeta>"),
                    "getJpepMxmlNode error 4"}),
    [](const ::testing::TestParamInfo<CraftedCase>& info) { return std::string(info.param.name); });

TEST(GyrometaJpeg, MinimalPacketWithoutExifIsRead) {
  qortest::TempDir dir("gm");
  std::string path = dir / "min.jpg";
  std::string packet = "<x:xmpmeta><rdf:Description GPano:QorStitchParam=\"P\" GPano:PoseHeadingDegrees=\"1\"/></x:xmpmeta>";
  // SOI, an APP0 with a 4-byte payload, then the XMP APP1 with no Exif: the reader still finds the
  // packet.
  ASSERT_TRUE(qortest::WriteFile(path, kSoi + std::string("\xFF\xE0\x00\x06JFIF", 8) + App1(kXmpId + packet)));
  gmtest::CaptureStdout([&] { EXPECT_EQ(Str(getHeading(path.c_str())), "1"); });
}

TEST(GyrometaDeviceSerial, ReadsAtMostTwentyBytesAndNeverNull) {
  qortest::TempDir dir("gm");
  std::string serial = dir / "test1.properties";
  setenv("GYROMETA_DEVICE_SERIAL_FILE", serial.c_str(), 1);
  // A missing serial file gives an empty string, not null.
  EXPECT_STREQ(getDeviceSNFromZerin(), "");
  ASSERT_TRUE(qortest::WriteFile(serial, "01234567890123456789EXTRA"));
  // Only the first 20 bytes are kept, so "EXTRA" is dropped.
  EXPECT_STREQ(getDeviceSNFromZerin(), "01234567890123456789");
  ASSERT_TRUE(qortest::WriteFile(serial, std::string("AB\0CD", 5)));
  // An embedded zero byte ends the returned C string, giving "AB".
  EXPECT_STREQ(getDeviceSNFromZerin(), "AB");
  unsetenv("GYROMETA_DEVICE_SERIAL_FILE");
}

}  // namespace
