// Memory through the exports: a box that declares a huge size (a sparse
// file here; a hostile one anywhere) is not read into memory, and an
// allocation that fails comes back as the export's failure result instead of
// an exception unwinding into the C host. Each call runs in a forked child,
// so its peak memory can be read without timing and a crash stays there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "gyrometa/gyrometa.h"
#include "media_helpers.h"

using gmtest::PutBe32;
using gmtest::PutBe64;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// These allocators end the process on an allocation they cannot serve
// instead of throwing std::bad_alloc, and map their own memory in ways a
// data limit would refuse before the library runs.
#define GM_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

long long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atoll(line.c_str() + length);
  return -1;
}

struct ChildOutcome {
  bool finished = false;  // returned normally: no signal, no abort from an escaping exception
  int result = -1;
  long long peakGrowthKiB = -1;  // rise of the peak resident set over what the child had at the fork
  std::string output;            // what the library printed
};

// Runs fn in a forked child. The kernel starts a child's peak resident set
// at its size at the fork, so the peak after fn is what fn added. With
// dataMiB, the child's private writable memory may grow by that much only.
ChildOutcome RunInChild(const std::string& outputPath, const std::function<int()>& fn, long long dataMiB = 0) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    const long long start = StatusKiB("VmHWM:");
    if (dataMiB > 0) {
      // The data limit, not the address-space one: malloc may grow an arena
      // inside address space it reserved earlier, which only the data
      // limit sees.
      rlim_t limit = rlim_t(StatusKiB("VmData:") + dataMiB * 1024) * 1024;
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_DATA, &rl);
    }
    long long message[2] = {fn(), 0};
    std::fflush(stdout);
    message[1] = StatusKiB("VmHWM:") - start;
    if (write(fds[1], message, sizeof message) != sizeof message) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  long long message[2] = {-1, -1};
  size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildOutcome outcome;
  outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof message;
  outcome.result = int(message[0]);
  outcome.peakGrowthKiB = message[1];
  outcome.output = qortest::ReadFile(outputPath);
  return outcome;
}

std::string Box32(const std::string& type, const std::string& content) {
  return PutBe32(uint32_t(8 + content.size())) + type + content;
}

std::string Box64(const std::string& type, const std::string& content, uint64_t declared) {
  return PutBe32(1) + type + PutBe64(16 + declared) + content;
}

std::string Handler(const char* type) { return Box32("hdlr", std::string(8, 0) + type + std::string(13, 0)); }

// ftyp, a small mdat, then moov as the last box: a video trak and an audio
// trak whose stts is the last box of the file and declares contentSize
// bytes, of which only the entry count and two entries (10 and 500 samples
// of 1024) are written; the rest is a hole.
struct SparseFile {
  std::string path;
  std::string head;  // every byte that was written
  uint64_t size = 0;
  bool sparse = false;  // the file system took the size
};

SparseFile WriteSparse(const std::string& path, uint64_t sttsContent) {
  std::string entries = PutBe32(0) + PutBe32(2) + PutBe32(10) + PutBe32(1024) + PutBe32(500) + PutBe32(1024);
  std::string stts = Box64("stts", entries, sttsContent);
  std::string video = Box32("trak", Box32("mdia", Handler("vide")));
  std::string audioHead = Handler("soun");
  // Sizes of the containers that end with the stts, declared as 64-bit.
  const uint64_t stblSize = 16 + 16 + sttsContent;
  const uint64_t minfSize = 16 + stblSize;
  const uint64_t mdiaSize = 16 + audioHead.size() + minfSize;
  const uint64_t trakSize = 16 + mdiaSize;
  const uint64_t moovSize = 16 + video.size() + trakSize;
  auto large = [](const char* type, uint64_t size) { return PutBe32(1) + type + PutBe64(size); };
  SparseFile f;
  f.path = path;
  f.head = Box32("ftyp", std::string("isom") + PutBe32(0)) + Box32("mdat", "media data") + large("moov", moovSize) +
           video + large("trak", trakSize) + large("mdia", mdiaSize) + audioHead + large("minf", minfSize) +
           large("stbl", stblSize) + stts;
  f.size = f.head.size() + (sttsContent - entries.size());
  EXPECT_TRUE(qortest::WriteFile(path, f.head));
  f.sparse = truncate(path.c_str(), off_t(f.size)) == 0;
  return f;
}

std::string ReadHead(const std::string& path, size_t n) {
  std::string bytes(n, 0);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, &bytes[0], n, 0), ssize_t(n));
  close(fd);
  return bytes;
}

struct HugeCase {
  const char* name;
  std::function<int(const char* path)> call;
  int expected;
  bool rewritesStts;
};

class GyrometaHugeBox : public ::testing::TestWithParam<HugeCase> {};

// The stts declares 2 TiB: more than any allocator serves, so reading it
// into memory would end the process.
TEST_P(GyrometaHugeBox, IsNeverReadIntoMemory) {
  qortest::TempDir dir("gm");
  SparseFile file = WriteSparse(dir / "huge.mp4", 2ull << 40);
  if (!file.sparse && errno == EFBIG) GTEST_SKIP() << "the build tree's file system takes no file of 2 TiB";
  ASSERT_TRUE(file.sparse) << std::strerror(errno);
  ASSERT_EQ(qortest::FileSize(file.path), (long long)file.size);
  ChildOutcome outcome = RunInChild(dir / "out.txt", [&] { return GetParam().call(file.path.c_str()); });
  ASSERT_TRUE(outcome.finished) << outcome.output;
  EXPECT_EQ(outcome.result, GetParam().expected) << outcome.output;
  EXPECT_LT(outcome.peakGrowthKiB, 64 * 1024) << outcome.output;
  EXPECT_EQ(qortest::FileSize(file.path), (long long)file.size);
  std::string head = ReadHead(file.path, file.head.size());
  if (GetParam().rewritesStts) {
    // (10, 1024) and (500, 1024) became (32, 0) and (478, 1024).
    std::string expected = file.head.substr(0, file.head.size() - 16) + PutBe32(32) + PutBe32(0) + PutBe32(478) +
                           PutBe32(1024);
    EXPECT_TRUE(head == expected);
  } else {
    EXPECT_TRUE(head == file.head);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, GyrometaHugeBox,
    ::testing::Values(
        // Loads (the stts is streamed), then the in-place road refuses a moov
        // it would have to build in memory.
        HugeCase{"Inject", [](const char* p) { return gyrometa(p, false, "S", nullptr, 1, "fw", 0); },
                 GYROMETA_IN_PLACE_FAILED, false},
        HugeCase{"StitchParam", [](const char* p) { return getQorStitchParam(p) ? 1 : 0; }, 0, false},
        HugeCase{"Camm", [](const char* p) { return isGoogleStreetViewVideo(p) ? 1 : 0; }, 0, false},
        // Reads the first two entries only and rewrites them.
        HugeCase{"AudioTimestamp", [](const char* p) { return changeAudioTimestamp(p); }, GYROMETA_TS_OK, true}),
    [](const ::testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

// Three boxes of 15 MiB each are within what a tree holds; with room for
// only one of them, the second allocation fails inside the load.
struct OutOfMemoryCase {
  const char* name;
  std::function<int(const char* path)> call;
  int expected;
};

class GyrometaOutOfMemory : public ::testing::TestWithParam<OutOfMemoryCase> {};

TEST_P(GyrometaOutOfMemory, GivesTheLoadFailureResult) {
#ifdef GM_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer allocators end the process instead of throwing std::bad_alloc";
#endif
  qortest::TempDir dir("gm");
  const std::string path = dir / "large.mp4";
  // Written as box headers around holes: the test process itself makes no
  // large allocation whose freed room the child could reuse.
  const uint64_t box = 15ull << 20;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string head = Box32("ftyp", std::string("isom") + PutBe32(0)) + PutBe32(uint32_t(8 + 3 * (8 + box))) + "moov";
  uint64_t at = head.size();
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  for (int i = 0; i < 3; ++i, at += 8 + box)
    ASSERT_EQ(pwrite(fd, (PutBe32(uint32_t(8 + box)) + "free").data(), 8, off_t(at)), 8);
  const std::string mdat = Box32("mdat", "media data");
  ASSERT_EQ(pwrite(fd, mdat.data(), mdat.size(), off_t(at)), ssize_t(mdat.size()));
  close(fd);
  const std::string md5 = qortest::Run({"md5sum", path}).out;

  ChildOutcome outcome = RunInChild(dir / "out.txt", [&] { return GetParam().call(path.c_str()); }, 24);
  ASSERT_TRUE(outcome.finished) << outcome.output;
  EXPECT_EQ(outcome.result, GetParam().expected) << outcome.output;
  EXPECT_NE(outcome.output.find("Error, out of memory\n"), std::string::npos) << outcome.output;
  EXPECT_EQ(qortest::Run({"md5sum", path}).out, md5);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, GyrometaOutOfMemory,
    ::testing::Values(OutOfMemoryCase{"Inject",
                                      [](const char* p) { return gyrometa(p, false, "S", nullptr, 1, "fw", 0); },
                                      GYROMETA_NOT_LOADED},
                      OutOfMemoryCase{"StitchParam", [](const char* p) { return getQorStitchParam(p) ? 1 : 0; }, 0},
                      OutOfMemoryCase{"Camm", [](const char* p) { return isGoogleStreetViewVideo(p) ? 1 : 0; }, 0}),
    [](const ::testing::TestParamInfo<OutOfMemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
