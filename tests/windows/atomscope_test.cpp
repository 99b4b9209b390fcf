// The analyzer DLL on real files made by the host's ffmpeg: the facts come
// through the binary file calls, and a UTF-8 path reaches the file through
// the user's code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "atomscope/atomscope.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/tempdir.h"

namespace {

// 2 s of 320x240 at 25 fps whose bytes include many 0x0A (a text-mode read
// would turn each into 0D 0A and break every box offset after it).
std::string Clip() {
  return qortest::MediaFixture("win_atomscope.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p", "-g", "10"});
}

TEST(WindowsAtomscope, ReadsTheFactsOfARealFile) {
  const std::string clip = Clip();
  void* handle = nullptr;
  ASSERT_EQ(QorAtomscope_Create(&handle, clip.c_str()), 0);
  uint32_t width = 0, height = 0, frames = 0;
  uint64_t size = 0;
  EXPECT_EQ(QorAtomscope_GetResolution(handle, &width, &height), 0);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 240u);
  EXPECT_EQ(QorAtomscope_GetFrameCount(handle, &frames), 0);
  EXPECT_EQ(frames, 50u);
  EXPECT_EQ(QorAtomscope_GetFileSize(handle, &size), 0);
  EXPECT_EQ(static_cast<long long>(size), qortest::FileSize(clip));
  QorAtomscope_Release(handle);
}

TEST(WindowsAtomscope, OpensAUtf8PathThroughTheCodePage) {
  qortest::TempDir dir("as");
  // "é" is in the ANSI code page Wine gives an English locale (1252).
  const std::string name = dir / "caf\xC3\xA9.mp4";
  std::filesystem::copy_file(Clip(), std::filesystem::u8path(name));
  void* handle = nullptr;
  ASSERT_EQ(QorAtomscope_Create(&handle, name.c_str()), 0);
  QorAtomscope_Release(handle);
}

TEST(WindowsAtomscope, RefusesWhatIsNotAFile) {
  void* handle = nullptr;
  EXPECT_EQ(QorAtomscope_Create(&handle, (qortest::FixtureDir()).c_str()), -2);  // a folder
  EXPECT_EQ(QorAtomscope_Create(&handle, "Z:\\no\\such\\file.mp4"), -2);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
