// Hand-made box trees for the cases ffmpeg does not write: damaged or
// unusual headers, missing boxes, vendor texts of every length, and the
// argument checks of the exports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "atomscope/atomscope.h"
#include "atomscope_harness.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"

namespace {

// Writes v as four big-endian bytes, the highest byte first: 0x00000118 gives the bytes 00 00 01
// 18. Every size and count in the hand-made boxes goes through here.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (24 - 8 * i));
  return s;
}
// The high 32 bits go first, so Be64(1ull << 40) is 00 00 01 00 00 00 00 00.
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// The size field counts the 8-byte header (size and a type that must be four bytes) plus the
// content, so Box("free", Zeros(8)) is 16 bytes with a size field of 16.
std::string Box(const std::string& type, const std::string& content) {
  return Be32(uint32_t(8 + content.size())) + type + content;
}
// A box with a 64-bit size (size field 1).
std::string WideBox(const std::string& type, const std::string& content) {
  // Size field 1 announces the 64-bit size that follows the type. It counts the 16-byte header, so
  // WideBox("free", Zeros(40)) has a wide size of 56.
  return Be32(1) + type + Be64(16 + content.size()) + content;
}

// Describes one movie with a single track for Build. The defaults give a 1920x960 "hvc1" video
// track of 300 samples lasting 10000 units at time scale 1000, which is 30 fps. Each case changes
// only the fields it needs.
struct Movie {
  uint32_t timeScale = 1000;
  int tkhdVersion = 0;
  uint64_t creation = 3000000000u, modification = 3000000100u, duration = 10000;
  uint32_t width = 1920, height = 960, samples = 300;
  std::string handler = "vide";
  std::string codec = "hvc1";
  std::string beforeTkhd;           // boxes put in front of tkhd
  bool wideStsd = false, wideMoov = false, wideTrak = false;
  bool withUdta = false;
  bool withMvhd = true;
  std::string udta;                 // content of moov's udta
  std::string afterMoov;            // top-level bytes after moov
};

// Version and three flag bytes, then the times, track id 1, four reserved bytes and the duration.
// These are 64 bits wide for version 1 and cut to 32 bits for version 0. 52 bytes up to the width
// and height follow.
std::string Tkhd(const Movie& m) {
  std::string c = std::string(1, char(m.tkhdVersion)) + Zeros(3);
  if (m.tkhdVersion == 1) {
    c += Be64(m.creation) + Be64(m.modification) + Be32(1) + Zeros(4) + Be64(m.duration);
  } else {
    c += Be32(uint32_t(m.creation)) + Be32(uint32_t(m.modification)) + Be32(1) + Zeros(4) + Be32(uint32_t(m.duration));
  }
  // Width and height are 16.16 fixed point. The width gets the half fraction 0x8000, which the
  // analyzer is expected to drop (1920.5 reads as 1920).
  c += Zeros(52) + Be32(m.width << 16 | 0x8000) + Be32(m.height << 16);
  return Box("tkhd", c);
}

// Nests the boxes inside out: stbl in minf, minf in mdia, mdia in trak, trak in moov, with ftyp
// first. Both tkhd and mvhd carry m.duration, and mvhd always carries it cut to 32 bits.
std::string Build(const Movie& m) {
  // Eight zero bytes come before the four-character handler type. "vide" marks the video track the
  // analyzer looks for.
  std::string hdlr = Box("hdlr", Zeros(8) + m.handler + Zeros(13));
  // Version and flags, one entry, then an entry of 16 bytes whose type is the codec the analyzer
  // reports as the video code.
  std::string stsdContent = Zeros(4) + Be32(1) + Be32(16) + m.codec + Zeros(8);
  std::string stsd = m.wideStsd ? WideBox("stsd", stsdContent) : Box("stsd", stsdContent);
  // stsz holds version and flags and a zero sample size, then the sample count read as the frame
  // count.
  std::string stbl = Box("stbl", stsd + Box("stts", Zeros(8)) + Box("stsz", Zeros(8) + Be32(m.samples)));
  std::string minf = Box("minf", Box("vmhd", Zeros(12)) + Box("dinf", Zeros(8)) + stbl);
  std::string mdia = Box("mdia", Box("mdhd", Zeros(24)) + hdlr + minf);
  std::string trakContent = m.beforeTkhd + Tkhd(m) + mdia;
  std::string trak = m.wideTrak ? WideBox("trak", trakContent) : Box("trak", trakContent);
  std::string mvhd = Box("mvhd", Zeros(12) + Be32(m.timeScale) + Be32(uint32_t(m.duration)) + Zeros(80));
  std::string moovContent = (m.withMvhd ? mvhd : "") + trak + (m.withUdta ? Box("udta", m.udta) : "");
  std::string moov = m.wideMoov ? WideBox("moov", moovContent) : Box("moov", moovContent);
  return Box("ftyp", "isom" + Zeros(4)) + moov + m.afterMoov;
}

// A maker or model box with the given 16-bit length field and stored text.
std::string TextBox(const std::string& type, uint16_t length, const std::string& text) {
  // The 16-bit length field is stored big-endian, then two zero bytes, then the text. The length
  // need not match the text, which is what the damaged cases use.
  return Box(type, std::string(1, char(length >> 8)) + std::string(1, char(length)) + Zeros(2) + text);
}
const std::string kMak = "\xA9mak", kMod = "\xA9mod";

// The maker and model texts carry their terminating zero inside their length. The FIRM box holds
// the firmware bytes raw, with no length field.
std::string CameraUdta(const std::string& firmware) {
  return TextBox(kMak, 8, std::string("Tovanel\0", 8)) + TextBox(kMod, 10, std::string("Zerin Kel\0", 10)) +
         Box("FIRM", firmware);
}

// rc is the analyzer's expected return code. printed must occur somewhere in what it printed; ""
// is found in any output, so it checks nothing.
struct EdgeCase {
  const char* name;
  std::string bytes;
  int rc;
  const char* printed;  // expected in the output; "" for none
};

// A default Movie changed by one lambda, so each case names only the fields it differs in.
Movie With(std::function<void(Movie&)> change) {
  Movie m;
  change(m);
  return m;
}

std::vector<EdgeCase> EdgeCases() {
  // ftyp is 16 bytes. moovOnly is the default moov box alone, put behind a damaged box to show the
  // search stops before reaching it.
  const std::string ftyp = Box("ftyp", "isom" + Zeros(4));
  const std::string good = Build(Movie{});
  const std::string moovOnly = good.substr(ftyp.size());
  return {
      {"SizeZeroBoxEndsTheSearch", ftyp + Be32(0) + "free" + Zeros(8) + moovOnly, -1, "not find moov"},
      {"SizeFourBoxEndsTheSearch", ftyp + Be32(4) + "free" + moovOnly, -1, "not find moov"},
      {"Wide64BitSizeBelowHeaderEndsTheSearch", ftyp + Be32(1) + "free" + Be64(8) + moovOnly, -1, "not find moov"},
      {"Wide64BitSizeZeroEndsTheSearch", ftyp + Be32(1) + "free" + Be64(0) + moovOnly, -1, "not find moov"},
      {"Wide64BitSizePastTheEndEndsTheSearch", ftyp + Be32(1) + "free" + Be64(1ull << 40) + moovOnly, -1,
       "not find moov"},
      {"Wide64BitFreeBoxIsSkippedWhole", ftyp + WideBox("free", Zeros(40)) + moovOnly, 0, ""},
      {"Wide64BitMoovTrakAndStsd",
       Build(With([](Movie& m) { m.wideMoov = m.wideTrak = m.wideStsd = true; })), 0, ""},
      {"AudioTrackWith64BitSizeNear2To64DoesNotWrap",
       ftyp + Box("moov", Be32(1) + "trak" + Be64(~0ull - 8) + Box("tkhd", Zeros(84)) +
                              Box("mdia", Box("hdlr", Zeros(8) + "soun" + Zeros(13)))) +
           moovOnly,
       -3, "not find videoTrak"},
      {"NullBoxType", ftyp + Be32(16) + Zeros(4) + Zeros(8) + moovOnly, -1, "box is null"},
      {"TruncatedHeaderAtEnd", ftyp + Be32(100), -1, "not find boxnot find moov"},
      {"NoVideoTrack", Build(With([](Movie& m) { m.handler = "soun"; })), -3, "not find videoTrak"},
      {"EditListBeforeTkhd", Build(With([](Movie& m) { m.beforeTkhd = Box("edts", Zeros(28)); })), -1,
       "find tkhd error"},
      // An empty tkhd followed by the handler: its fields are read on into the
      // following bytes until the file ends.
      {"TkhdReadRunsIntoTheEndOfTheFile",
       ftyp + Box("moov", Box("trak", Box("tkhd", "") + Box("mdia", Box("hdlr", Zeros(8) + "vide" + Zeros(13))))), -1,
       "read width error"},
      {"MissingStsz",
       [&] {
         // The first "stsz" in the default file is the box type itself; renaming it leaves stbl
         // without a box of that type.
         std::string s = good;
         s.replace(s.find("stsz"), 4, "stz2");
         return s;
       }(),
       -1, "find stsz error"},
      {"MakerTextPastTheEnd",
       Build(With([&](Movie& m) {
         // The length says 200 bytes but only the five of "short" are stored before udta ends.
         m.withUdta = true;
         m.udta = TextBox(kMak, 200, "short");
       })),
       -1, "read MakValue error"},
      {"FirmWithSizeBelowItsHeader",
       Build(With([&](Movie& m) {
         m.withUdta = true;
         // Maker and model are valid. FIRM then uses a 64-bit size of 4, below its own 16-byte
         // header.
         m.udta = TextBox(kMak, 2, "a") + TextBox(kMod, 2, "b") + Be32(1) + "FIRM" + Be64(4);
       })),
       -1, "read FIRM header error"},
      // The search runs on past udta's end: a FIRM box after moov is found.
      {"FirmAfterMoovPastTheEnd",
       Build(With([&](Movie& m) {
         // FIRM says 500 bytes, but only the single byte "x" follows it before the file ends.
         m.withUdta = true;
         m.udta = TextBox(kMak, 2, "a") + TextBox(kMod, 2, "b");
       })) + Be32(500) + "FIRM" + "x",
       -1, "read FIRM Value error"},
      {"NoUdta", good, 0, "not find udta"},
      {"MakerAndModelWithoutFirm",
       Build(With([&](Movie& m) {
         // Maker and model are present without FIRM. The test expects rc 0 and, by the check
         // below, none of the three texts reported.
         m.withUdta = true;
         m.udta = TextBox(kMak, 8, std::string("Tovanel\0", 8)) + TextBox(kMod, 10, std::string("Zerin Kel\0", 10));
       })),
       0, "not find FIRM"},
  };
}

// Names each parameter by its case name in test output instead of a byte dump.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class AtomscopeEdge : public ::testing::TestWithParam<EdgeCase> {};

// Each case is written to its own temporary file and analyzed through the harness. The printed
// text is attached to each failure message.
TEST_P(AtomscopeEdge, ResultAndMessage) {
  qortest::TempDir dir("as-edge");
  const std::string path = dir / "case.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, GetParam().bytes));
  auto a = astest::Analyze(path);
  EXPECT_EQ(a.rc, GetParam().rc) << a.printed;
  EXPECT_NE(a.printed.find(GetParam().printed), std::string::npos) << a.printed;
  // A successful case still has to report the default movie's facts, with no vendor texts.
  if (a.rc == 0) {
    EXPECT_EQ(a.videoCode, "hvc1");
    EXPECT_EQ(a.width, 1920u);
    EXPECT_EQ(a.height, 960u);
    EXPECT_EQ(a.frameCount, 300u);
    EXPECT_FALSE(a.maker || a.model || a.firmware);
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, AtomscopeEdge, ::testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// creation, modification and duration are the 32-bit values the analyzer is expected to report.
// fps is expected as samples divided by duration in seconds.
struct FactsCase {
  const char* name;
  Movie movie;
  uint32_t creation, modification, duration;
  double fps;
};

std::vector<FactsCase> FactsCases() {
  return {
      {"Version0TimeScale1000", Movie{}, 3000000000u, 3000000100u, 10000, 30.0},
      {"TimeScale600CountsInMovieUnits", With([](Movie& m) {
         // 6000 units at 600 per second are 10 seconds, so 300 samples give 30 fps. The duration
         // is still reported as 6000, in movie units.
         m.timeScale = 600;
         m.duration = 6000;
       }),
       3000000000u, 3000000100u, 6000, 30.0},
      {"TimeScale90000", With([](Movie& m) {
         m.timeScale = 90000;
         m.duration = 900000;
       }),
       3000000000u, 3000000100u, 900000, 30.0},
      {"Version1ReadWithItsOwnLayout", With([](Movie& m) { m.tkhdVersion = 1; }), 3000000000u, 3000000100u, 10000,
       30.0},
      {"Version1WideValuesSaturate", With([](Movie& m) {
         // 2^33 and 2^40 do not fit 32 bits. They are expected to saturate to UINT32_MAX, and fps
         // to use the saturated duration: 300 / 4294967.295 s.
         m.tkhdVersion = 1;
         m.creation = 1ull << 33;
         m.modification = 7;
         m.duration = 1ull << 40;
       }),
       UINT32_MAX, 7, UINT32_MAX, 300 / (UINT32_MAX / 1000.0)},
      {"NoMovieHeaderCountsMilliseconds", With([](Movie& m) { m.withMvhd = false; }), 3000000000u, 3000000100u,
       10000, 30.0},
      {"ZeroDurationGivesZero", With([](Movie& m) { m.duration = 0; }), 3000000000u, 3000000100u, 0, 0.0},
      {"NoSamplesNoDurationGivesZero", With([](Movie& m) {
         // With no duration the expected fps is 0 rather than a division by zero.
         m.duration = 0;
         m.samples = 0;
       }),
       3000000000u, 3000000100u, 0, 0.0},
  };
}

// Names each parameter by its case name.
void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class AtomscopeFacts : public ::testing::TestWithParam<FactsCase> {};

// Builds the movie straight from the parameter and checks the track-header facts and fps. It also
// checks that the reported file size equals the bytes written.
TEST_P(AtomscopeFacts, TrackHeaderAndFps) {
  qortest::TempDir dir("as-facts");
  const std::string path = dir / "facts.mp4";
  const std::string bytes = Build(GetParam().movie);
  ASSERT_TRUE(qortest::WriteFile(path, bytes));
  auto a = astest::Analyze(path);
  ASSERT_EQ(a.rc, 0) << a.printed;
  EXPECT_EQ(a.creationTime, GetParam().creation);
  EXPECT_EQ(a.modificationTime, GetParam().modification);
  EXPECT_EQ(a.duration, GetParam().duration);
  EXPECT_DOUBLE_EQ(a.fps, GetParam().fps);
  EXPECT_EQ(a.width, 1920u);  // the fraction of 16.16 is dropped
  EXPECT_EQ(a.fileSize, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Movies, AtomscopeFacts, ::testing::ValuesIn(FactsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// udta becomes the content of moov's udta box. maker, model and firmware are the texts expected
// back.
struct VendorCase {
  const char* name;
  std::string udta;
  std::string maker, model, firmware;
};

std::vector<VendorCase> VendorCases() {
  // Forty bytes overflow the 31-byte limit. long40.substr(9) is simply 31 'L's, the expected cut.
  const std::string long40(40, 'L');
  return {
      {"CameraLayout", CameraUdta(std::string("FW1.2.3\0\0\0", 10)), "Tovanel", "Zerin Kel", "FW1.2.3"},
      {"FirmwareOfNineCharacters", CameraUdta(std::string("123456789\0", 10)), "Tovanel", "Zerin Kel", "123456789"},
      {"EmptyFirmware", CameraUdta(Zeros(10)), "Tovanel", "Zerin Kel", ""},
      {"LongTextsAreCutAt31Bytes",
       TextBox(kMak, 40, long40) + TextBox(kMod, 40, long40) + Box("FIRM", long40 + long40), long40.substr(9),
       long40.substr(9), long40.substr(9)},
      {"LengthFieldUsesItsLowByte", TextBox(kMak, 0x0103, "abc") + TextBox(kMod, 2, "xy") + Box("FIRM", "f"), "abc",
       "xy", "f"},
      {"OtherBoxesAroundTheTexts",
       Box("meta", Zeros(30)) + TextBox(kMod, 3, "Mod") + Box("\xA9too", "x") + TextBox(kMak, 3, "Mak") +
           Box("FIRM", "v9"),
       "Mak", "Mod", "v9"},
  };
}

// Names each parameter by its case name.
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class AtomscopeVendor : public ::testing::TestWithParam<VendorCase> {};

// Requires all three texts on a successful analysis before comparing them.
TEST_P(AtomscopeVendor, Texts) {
  qortest::TempDir dir("as-vendor");
  const std::string path = dir / "vendor.mp4";
  Movie m;
  m.withUdta = true;
  m.udta = GetParam().udta;
  ASSERT_TRUE(qortest::WriteFile(path, Build(m)));
  auto a = astest::Analyze(path);
  ASSERT_EQ(a.rc, 0) << a.printed;
  ASSERT_TRUE(a.maker && a.model && a.firmware) << a.printed;
  EXPECT_EQ(*a.maker, GetParam().maker);
  EXPECT_EQ(*a.model, GetParam().model);
  EXPECT_EQ(*a.firmware, GetParam().firmware);
}

INSTANTIATE_TEST_SUITE_P(Udta, AtomscopeVendor, ::testing::ValuesIn(VendorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Null arguments must be refused with -4 before anything is opened or written.
TEST(AtomscopeApi, NullArgumentsReturnMinusFourAndWriteNothing) {
  qortest::TempDir dir("as-api");
  const std::string path = dir / "ok.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, Build(Movie{})));
  // A non-null sentinel shows that a failed Create leaves *handle as it was.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(QorAtomscope_Create(nullptr, path.c_str()), -4);
  EXPECT_EQ(QorAtomscope_Create(&handle, nullptr), -4);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));

  // (A null handle: AtomscopeDeadHandle below.)
  uint32_t u = 77, v = 88;
  double fps = 1.5;

  void* real = nullptr;
  ASSERT_EQ(QorAtomscope_Create(&real, path.c_str()), 0);
  // Either null output pointer refuses the call, and the other output stays untouched (u keeps
  // 77).
  EXPECT_EQ(QorAtomscope_GetResolution(real, nullptr, &v), -4);
  EXPECT_EQ(QorAtomscope_GetResolution(real, &u, nullptr), -4);
  EXPECT_EQ(u, 77u);
  EXPECT_EQ(QorAtomscope_GetDuration(real, nullptr), -4);
  EXPECT_EQ(QorAtomscope_GetCreateionTime(real, nullptr), -4);
  EXPECT_EQ(QorAtomscope_GetModificationTime(real, nullptr), -4);
  EXPECT_EQ(QorAtomscope_GetFrameCount(real, nullptr), -4);
  EXPECT_EQ(QorAtomscope_GetFileSize(real, nullptr), -4);
  EXPECT_EQ(QorAtomscope_GetFps(real, nullptr), -4);
  // The same handle still answers normally after the refused calls.
  EXPECT_EQ(QorAtomscope_GetFps(real, &fps), 0);
  EXPECT_DOUBLE_EQ(fps, 30.0);
  QorAtomscope_Release(real);
}

// A missing file, a folder and a FIFO must all fail with -2 and the exact message. A FIFO opened
// for reading would wait for a writer, so the test hanging means it blocked.
TEST(AtomscopeApi, UnopenablePathsReturnMinusTwoWithoutBlocking) {
  qortest::TempDir dir("as-open");
  const std::string fifo = dir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {dir / "missing.mp4", dir.Path(), fifo}) {
    auto a = astest::Analyze(path);
    EXPECT_EQ(a.rc, -2) << path;
    EXPECT_EQ(a.printed, "Failed to open file: " + path);
  }
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in every call
// alike, so only a change between calls means a leak.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// One success and three different failures. After each, the descriptor count must be back where it
// started.
TEST(AtomscopeApi, FileIsClosedOnEveryResult) {
  qortest::TempDir dir("as-fd");
  const std::string ftyp = Box("ftyp", "isom" + Zeros(4));
  const std::vector<std::pair<std::string, int>> files = {
      {Build(Movie{}), 0},
      {ftyp, -1},
      {Build(With([](Movie& m) { m.handler = "soun"; })), -3},
      {Build(With([](Movie& m) { m.beforeTkhd = Box("edts", Zeros(28)); })), -1},
  };
  // Taken once before the loop, so a leak in any round shows as a difference.
  const int before = OpenDescriptors();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir / ("f" + std::to_string(i) + ".mp4");
    ASSERT_TRUE(qortest::WriteFile(path, files[i].first));
    EXPECT_EQ(astest::Analyze(path).rc, files[i].second) << i;
    EXPECT_EQ(OpenDescriptors(), before) << i;
  }
}

// A path with non-ASCII UTF-8 bytes must open as given, with no conversion.
TEST(AtomscopeApi, Utf8PathIsOpenedAsItsBytes) {
  qortest::TempDir dir("as-utf8");
  const std::string path = dir / "\xE5\x85\xA8\xE6\x99\xAF \xC3\xA9t\xC3\xA9.mp4";  // "全景 été.mp4"
  ASSERT_TRUE(qortest::WriteFile(path, Build(Movie{})));
  auto a = astest::Analyze(path);
  EXPECT_EQ(a.rc, 0) << a.printed;
  EXPECT_EQ(a.frameCount, 300u);
}

// Texts handed out by a handle must outlive the file and any later handle, until that handle's own
// release.
TEST(AtomscopeApi, TextsStayValidUntilRelease) {
  qortest::TempDir dir("as-life");
  const std::string path = dir / "v.mp4";
  Movie m;
  m.withUdta = true;
  m.udta = CameraUdta("7");
  ASSERT_TRUE(qortest::WriteFile(path, Build(m)));
  void* h1 = nullptr;
  void* h2 = nullptr;
  ASSERT_EQ(QorAtomscope_Create(&h1, path.c_str()), 0);
  const char* maker = QorAtomscope_GetMak(h1);
  ::unlink(path.c_str());  // the file is closed once Create returns
  ASSERT_TRUE(qortest::WriteFile(path, Build(Movie{})));
  // A second record, from a file without udta, must not disturb the first one's texts.
  ASSERT_EQ(QorAtomscope_Create(&h2, path.c_str()), 0);
  EXPECT_STREQ(maker, "Tovanel");
  EXPECT_STREQ(QorAtomscope_GetFirm(h1), "7");
  // The second movie has no udta, so it has no maker text.
  EXPECT_EQ(QorAtomscope_GetMak(h2), nullptr);
  QorAtomscope_Release(h2);
  QorAtomscope_Release(h1);
}

// Handles as a managed host holds them: null, released (then released again
// by a finalizer), or never made. Every export refuses them, never follows
// them, and leaves the outputs untouched (AddressSanitizer watches the test
// build).
struct DeadHandleCase {
  // make returns the handle to test, built from the written file when it needs one.
  const char* name;
  void* (*make)(const std::string& path);
};

// Returns the pointer value of a handle that has already been released.
void* ReleasedHandle(const std::string& path) {
  void* handle = nullptr;
  EXPECT_EQ(QorAtomscope_Create(&handle, path.c_str()), 0);
  QorAtomscope_Release(handle);
  return handle;
}

void* NullHandle(const std::string&) { return nullptr; }

// A zero-filled static buffer that Create never returned. It is readable memory, so a failure is a
// refusal and not a crash.
void* NeverMadeHandle(const std::string&) {
  static uint64_t notARecord[64];
  return notARecord;
}

void PrintTo(const DeadHandleCase& c, std::ostream* os) { *os << c.name; }

class AtomscopeDeadHandle : public ::testing::TestWithParam<DeadHandleCase> {};

// Every getter must return -4 or null and keep its outputs unchanged. Two releases of the same
// dead handle must do nothing.
TEST_P(AtomscopeDeadHandle, EveryExportRefusesIt) {
  qortest::TempDir dir("as-dead");
  const std::string path = dir / "v.mp4";
  Movie m;
  m.withUdta = true;
  m.udta = CameraUdta("7");
  ASSERT_TRUE(qortest::WriteFile(path, Build(m)));
  void* handle = GetParam().make(path);
  // Sentinel values that must survive every refused call.
  uint32_t u = 77, v = 88;
  uint64_t big = 99;
  double fps = 1.5;
  EXPECT_EQ(QorAtomscope_GetResolution(handle, &u, &v), -4);
  EXPECT_EQ(QorAtomscope_GetDuration(handle, &u), -4);
  EXPECT_EQ(QorAtomscope_GetCreateionTime(handle, &u), -4);
  EXPECT_EQ(QorAtomscope_GetModificationTime(handle, &u), -4);
  EXPECT_EQ(QorAtomscope_GetFrameCount(handle, &u), -4);
  EXPECT_EQ(QorAtomscope_GetFileSize(handle, &big), -4);
  EXPECT_EQ(QorAtomscope_GetFps(handle, &fps), -4);
  EXPECT_EQ(u, 77u);
  EXPECT_EQ(v, 88u);
  EXPECT_EQ(big, 99u);
  EXPECT_EQ(fps, 1.5);
  EXPECT_EQ(QorAtomscope_GetVideoCode(handle), nullptr);
  EXPECT_EQ(QorAtomscope_GetMak(handle), nullptr);
  EXPECT_EQ(QorAtomscope_GetMod(handle), nullptr);
  EXPECT_EQ(QorAtomscope_GetFirm(handle), nullptr);
  QorAtomscope_Release(handle);
  QorAtomscope_Release(handle);
}

INSTANTIATE_TEST_SUITE_P(Handles, AtomscopeDeadHandle,
                         ::testing::Values(DeadHandleCase{"Null", NullHandle},
                                           DeadHandleCase{"Released", ReleasedHandle},
                                           DeadHandleCase{"NeverMade", NeverMadeHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record's memory is soon another record's: a released handle must not
// name the later one.
TEST(AtomscopeApi, AReleasedHandleNeverNamesALaterRecord) {
  // Over 20 rounds each new handle is compared with every handle released before it.
  qortest::TempDir dir("as-reuse");
  const std::string path = dir / "v.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, Build(Movie{})));
  std::vector<void*> released;
  for (int round = 0; round < 20; ++round) {
    void* handle = nullptr;
    ASSERT_EQ(QorAtomscope_Create(&handle, path.c_str()), 0);
    for (void* old : released) {
      // A new record may reuse freed memory, but its handle value must still differ from every
      // released one.
      EXPECT_NE(old, handle);
      EXPECT_EQ(QorAtomscope_GetVideoCode(old), nullptr);
    }
    EXPECT_STREQ(QorAtomscope_GetVideoCode(handle), "hvc1");
    QorAtomscope_Release(handle);
    released.push_back(handle);
  }
}

// Getters on several threads while another releases the handle: each answer
// is the record's or a refusal, never read from a freed record.
TEST(AtomscopeApi, GettersRacingAReleaseNeverReachAFreedRecord) {
  qortest::TempDir dir("as-race");
  const std::string path = dir / "v.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, Build(Movie{})));
  // 50 rounds, each with a new handle and three reader threads.
  for (int round = 0; round < 50; ++round) {
    void* handle = nullptr;
    ASSERT_EQ(QorAtomscope_Create(&handle, path.c_str()), 0);
    std::atomic<bool> released{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        for (int after = 0; after < 50;) {
          // Read before the calls: when true, the release finished before either call, so both
          // must be refused.
          const bool wasReleased = released;
          uint32_t frames = 0;
          const int rc = QorAtomscope_GetFrameCount(handle, &frames);
          const char* code = QorAtomscope_GetVideoCode(handle);
          // The text itself dies with the release (its contract): only
          // whether one came back is looked at.
          if (rc == 0 && frames != 300u) ++wrong;
          if (wasReleased) {
            // A call that began after the release must give -4 and no text. Each reader stops
            // after 50 such calls.
            if (rc != -4 || code) ++wrong;
            ++after;
          }
        }
      });
    }
    // The delay grows by 50 µs a round, up to 2450 µs, so the release lands at different points in
    // the readers' loops.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    QorAtomscope_Release(handle);
    // Set only after Release returns, so a reader that sees it knows the release is complete.
    released = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

}  // namespace
