// The analyzer DLL on real files made by the host's ffmpeg: the facts come
// through the binary file calls, and a UTF-8 path reaches the file through
// its UTF-16 form, also a path the ANSI code page cannot hold.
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

TEST(WindowsAtomscope, OpensUtf8PathsInsideAndOutsideTheCodePage) {
  qortest::TempDir dir("as");
  const std::string names[] = {
      // "é" is in the ANSI code page Wine gives an English locale (1252).
      "caf\xC3\xA9.mp4",
      // "游戏 Jürgen\全景 été.mp4": the folder and the name are not.
      "\xE6\xB8\xB8\xE6\x88\x8F J\xC3\xBCrgen\\\xE5\x85\xA8\xE6\x99\xAF \xC3\xA9t\xC3\xA9.mp4",
  };
  for (const std::string& name : names) {
    const std::string path = dir / name;
    std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
    std::filesystem::copy_file(Clip(), std::filesystem::u8path(path));
    void* handle = nullptr;
    ASSERT_EQ(QorAtomscope_Create(&handle, path.c_str()), 0) << name;
    uint32_t frames = 0;
    EXPECT_EQ(QorAtomscope_GetFrameCount(handle, &frames), 0);
    EXPECT_EQ(frames, 50u);
    QorAtomscope_Release(handle);
  }
}

TEST(WindowsAtomscope, RefusesWhatIsNotAFile) {
  void* handle = nullptr;
  EXPECT_EQ(QorAtomscope_Create(&handle, (qortest::FixtureDir()).c_str()), -2);  // a folder
  EXPECT_EQ(QorAtomscope_Create(&handle, "Z:\\no\\such\\file.mp4"), -2);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
