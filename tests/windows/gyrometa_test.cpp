// The spherical-metadata DLL under Windows on real files made by the host's
// ffmpeg: both roads of the injection (moov rewritten in place; a new file
// that replaces the source with ReplaceFileW), paths in the user's code page
// for the injection and the repair and in UTF-8 for the getters, and the
// audio timestamp repair written in place. ffprobe and ffmpeg's framemd5
// read the results independently.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gyrometa/gyrometa.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string Clip(bool faststart) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi",
                                   "-i", "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest"};
  if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
  return qortest::MediaFixture(faststart ? "win_gm_faststart.mp4" : "win_gm_moov_last.mp4", args);
}

std::string Tool(const std::vector<std::string>& argv) {
  qortest::RunResult r = qortest::Run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string Framemd5(const std::string& path) {
  return Tool({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"});
}

// A UTF-8 text in the user's ANSI code page (1252 in Wine's English locale).
std::string CodePage(const std::string& utf8) {
  wchar_t wide[MAX_PATH];
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, MAX_PATH);
  char narrow[MAX_PATH];
  BOOL lossy = FALSE;
  ::WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, MAX_PATH, nullptr, &lossy);
  EXPECT_FALSE(lossy);
  return narrow;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(folder))) names.push_back(e.path().filename().u8string());
  return names;
}

uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

void PutBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

struct Road {
  const char* name;
  bool faststart;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class WindowsGyrometaRoads : public ::testing::TestWithParam<Road> {};

TEST_P(WindowsGyrometaRoads, InjectsWhatFfprobeSees) {
  qortest::TempDir dir("gm");
  const std::string utf8 = dir / "vid\xC3\xA9o.mp4";
  fs::copy_file(Clip(GetParam().faststart), fs::u8path(utf8));
  const std::string frames = Framemd5(utf8);

  EXPECT_EQ(gyrometa(CodePage(utf8).c_str(), false, "A1,B2;C3", "2.5", 1, "v1.0.7", 1700000000123456LL), 0);
  // Nothing is left beside the file.
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"vid\xC3\xA9o.mp4"});

  EXPECT_STREQ(getQorStitchParam(utf8.c_str()), "A1,B2;C3");
  EXPECT_STREQ(getStitchDistance(utf8.c_str()), "2.5");
  EXPECT_EQ(getFirstFrameUsUTC(utf8.c_str()), 1700000000123456LL);

  const std::string streams = Tool({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_type:stream_side_data=side_data_type,projection", "-of", "compact",
                                    utf8});
  EXPECT_NE(streams.find("codec_type=video|side_data|side_data_type=Spherical Mapping|projection=equirectangular"),
            std::string::npos)
      << streams;
  const std::string tags = Tool({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "compact", utf8});
  EXPECT_NE(tags.find("tag:make=Tovanel"), std::string::npos) << tags;
  EXPECT_NE(tags.find("tag:model=Zerin Kel"), std::string::npos) << tags;
  EXPECT_NE(tags.find("tag:firmware=v1.0.7"), std::string::npos) << tags;
  // Every frame of both tracks decodes as before.
  EXPECT_EQ(Framemd5(utf8), frames);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsGyrometaRoads,
                         ::testing::Values(Road{"InPlace", false}, Road{"ReplacedSibling", true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The getters take UTF-8 paths: a file in a folder whose name the ANSI code
// page cannot hold ("游戏 Jürgen") reads back what was injected.
TEST(WindowsGyrometa, GettersReadAPathOutsideTheCodePage) {
  qortest::TempDir dir("gm");
  const std::string injected = dir / "plain.mp4";
  fs::copy_file(Clip(false), fs::u8path(injected));
  ASSERT_EQ(gyrometa(injected.c_str(), false, "A1,B2;C3", "2.5", 1, "v1.0.7", 1700000000123456LL), 0);
  const std::string wide = dir / "\xE6\xB8\xB8\xE6\x88\x8F J\xC3\xBCrgen\\\xE5\x85\xA8\xE6\x99\xAF.mp4";
  fs::create_directories(fs::u8path(wide).parent_path());
  fs::copy_file(fs::u8path(injected), fs::u8path(wide));
  EXPECT_STREQ(getQorStitchParam(wide.c_str()), "A1,B2;C3");
  EXPECT_STREQ(getStitchDistance(wide.c_str()), "2.5");
  EXPECT_EQ(getFirstFrameUsUTC(wide.c_str()), 1700000000123456LL);
}

TEST(WindowsGyrometa, AudioTimestampRepairWritesInPlace) {
  qortest::TempDir dir("gm");
  std::string bytes = qortest::ReadFile(Clip(false));
  // The audio track's stts (in the second trak) made to start with 10
  // samples, as the camera writes it.
  const size_t stts = bytes.find("stts", bytes.find("trak", bytes.find("trak") + 4));
  ASSERT_NE(stts, std::string::npos);
  ASSERT_GE(Be32(bytes, stts + 8), 2u);
  const uint32_t total = Be32(bytes, stts + 12) + Be32(bytes, stts + 20);
  const uint32_t delta = Be32(bytes, stts + 16);
  PutBe32(bytes, stts + 12, 10);
  PutBe32(bytes, stts + 20, total - 10);
  PutBe32(bytes, stts + 24, delta);
  const std::string path = dir / "audio.mp4";
  ASSERT_TRUE(qortest::WriteFile(path, bytes));

  EXPECT_EQ(changeAudioTimestamp(path.c_str()), 0);
  const std::string after = qortest::ReadFile(path);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(Be32(after, stts + 12), 32u);
  EXPECT_EQ(Be32(after, stts + 16), 0u);
  EXPECT_EQ(Be32(after, stts + 20), total - 32);
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != bytes[i]) {
      ASSERT_TRUE(i >= stts + 12 && i < stts + 28) << "byte " << i << " changed";
    }
  }

  // ffprobe: the first 33 audio packets start at the same time.
  const std::string dts =
      Tool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=dts", "-of", "csv=p=0", path});
  std::vector<long long> times;
  for (size_t at = 0, nl; (nl = dts.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) times.push_back(std::stoll(dts.substr(at, nl - at)));
  ASSERT_EQ(times.size(), total);
  for (size_t i = 1; i <= 32; ++i) EXPECT_EQ(times[i], times[0]) << i;
  EXPECT_EQ(times[33], times[0] + delta);
}

TEST(WindowsGyrometa, AFolderIsNoFile) {
  qortest::TempDir dir("gm");
  const std::string folder = dir / "folder.mp4";
  fs::create_directory(folder);
  EXPECT_EQ(gyrometa(folder.c_str(), false, nullptr, nullptr, 1, nullptr, 0), GYROMETA_CANNOT_READ);
  EXPECT_EQ(changeAudioTimestamp(folder.c_str()), GYROMETA_TS_CANNOT_OPEN);
  EXPECT_EQ(getQorStitchParam(folder.c_str()), nullptr);
}

}  // namespace
