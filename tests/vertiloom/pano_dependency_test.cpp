// libpano13 as libvertiloom.so's dependency: recorded where package tools and
// ldd look, and reported through the exports' results and the log callback
// when the copy found cannot do the lens maths.
#include <gtest/gtest.h>

#include <string>

#include "qortest/env.h"
#include "qortest/process.h"

namespace {

TEST(VertiloomPanoDependency, RecordedForLdd) {
  auto r = qortest::Run({"ldd", qortest::LibDir() + "/libvertiloom.so"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("libpano13.so.3 => /"), std::string::npos) << r.out;
}

// The probe runs with a libpano13.so.3 of the test's own first on the
// library path: it loads, but has none of the transforms.
TEST(VertiloomPanoDependency, UnusableLibraryFailsEveryMeshExportAndSaysWhy) {
  qortest::RunOptions options;
  options.env = {{"LD_LIBRARY_PATH", QOR_PANO13_STUB_DIR}};
  auto r = qortest::Run({qortest::BinDir() + "/vertiloom_probe", qortest::LibDir() + "/libvertiloom.so"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("GenerateMesh=-1 vertices=-7 indices=-7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GenerateMeshByEncryptStringWin=-1 vertices=-7 indices=-7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GenerateMeshByEncryptString positions=49413 first=(-1,-1) indices=0\n"), std::string::npos)
      << r.out;
  // Said on every failing call, so a callback set late still hears it.
  const std::string why = "log: no lens mesh: libpano13 lacks the entry point execute_stack_new\n";
  size_t count = 0;
  for (size_t at = r.out.find(why); at != std::string::npos; at = r.out.find(why, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << r.out;
}

TEST(VertiloomPanoDependency, RealLibraryBuildsThroughTheSameProbe) {
  auto r = qortest::Run({qortest::BinDir() + "/vertiloom_probe", qortest::LibDir() + "/libvertiloom.so"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("GenerateMesh=0 vertices=16471 indices="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GenerateMeshByEncryptStringWin=0 vertices=16471 indices="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("log: "), std::string::npos) << r.out;
}

// A mesh build, and a reload that finds libpano13 where the first load left
// it, leave the dynamic linker usable by the host's other threads.
TEST(VertiloomPanoDependency, OtherThreadsStillLoadLibrariesAndEnd) {
  qortest::RunOptions options;
  options.timeoutMs = 150000;
  auto r = qortest::Run({qortest::BinDir() + "/vertiloom_probe", qortest::LibDir() + "/libvertiloom.so", "loader"},
                        options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("loader free\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
