// qordecode.dll under Windows, called through its Microsoft-decorated
// exports (the import library of imports.def): the Media SDK runtime is the
// test runtime built as "libmfxhw64.dll" in a folder that a test puts on the
// DLL search path (SetDllDirectoryA), loaded by qordecode itself; the two
// decoder locks are named system mutexes; the decode thread is a Windows
// thread. Frames are checked against ffmpeg's own decode (framemd5 of NV12).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "decode_media.h"
#include "log_capture.h"
#include "qordecode/qordecode.h"
#include "qortest/env.h"
#include "qortest/wait.h"

namespace {

using qdtest::Clip;
using qdtest::FrameSum;
using qdtest::Packet;

// The test runtime on the search path while the object lives.
class Runtime {
 public:
  Runtime() { ::SetDllDirectoryA((qortest::BinDir() + "\\fake_mfx").c_str()); }
  ~Runtime() { ::SetDllDirectoryA(nullptr); }
};

int FrameBytes(const Clip& clip) { return clip.width * clip.height * 3 / 2; }

// Every packet in, every ready frame out, then the flush until it completes.
std::vector<FrameSum> Decode(void* handle, const Clip& clip, const std::vector<Packet>& packets, bool* flushed) {
  std::vector<FrameSum> frames;
  std::vector<unsigned char> buffer(static_cast<size_t>(FrameBytes(clip)));
  auto take = [&] {
    for (;;) {
      int size = static_cast<int>(buffer.size()), format = -1;
      uint64_t pts = 0;
      uint16_t type = 0;
      const int r = qor_decode_get_yuv_nv12(buffer.data(), &size, &format, pts, type, handle);
      if (r != 0) return r;
      frames.push_back({static_cast<int64_t>(pts), qdtest::Md5Hex(buffer.data(), static_cast<size_t>(size))});
    }
  };
  for (const Packet& p : packets) {
    EXPECT_EQ(qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()), p.ptsUs,
                                  handle),
              0);
    take();
  }
  EXPECT_EQ(qor_decode_put_data(nullptr, 0, -1, handle), 0);
  *flushed = qortest::WaitUntil([&] { return take() == 1; }, std::chrono::milliseconds(60000),
                                std::chrono::milliseconds(1));
  return frames;
}

struct ClipCase {
  const char* name;
  Clip (*make)();
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class WindowsQordecodeFrames : public ::testing::TestWithParam<ClipCase> {};

TEST_P(WindowsQordecodeFrames, MatchFfmpegThroughTheRuntimeItLoads) {
  Runtime runtime;
  const Clip clip = GetParam().make();
  const std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  const std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  ASSERT_FALSE(packets.empty());
  void* handle = qor_decode_create();
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, handle), 0);
  bool flushed = false;
  const std::vector<FrameSum> frames = Decode(handle, clip, packets, &flushed);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(qdtest::Diff(expected, frames), "");
  EXPECT_EQ(qor_decode_deinit(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsQordecodeFrames,
                         ::testing::Values(ClipCase{"h264", qdtest::H264BFrames}, ClipCase{"hevc", qdtest::HevcCropped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsQordecode, WithoutARuntimeInitFails) {
  qortest_log::LogCapture log("win_qordecode_absent");
  const Clip clip = qdtest::H264BFrames();
  void* handle = qor_decode_create();
  EXPECT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, handle), -1);
  EXPECT_NE(log.Text().find("init session with hardware flag failed:-3"), std::string::npos) << log.Text();
  EXPECT_EQ(qor_decode_deinit(handle), 0);
}

// The decoder locks of id 7 are system mutexes while a handle of that id
// lives: another open of the names finds them.
TEST(WindowsQordecode, DecoderLocksAreNamedSystemMutexes) {
  Runtime runtime;
  const Clip clip = qdtest::H264BFrames();
  auto opens = [](const char* name) {
    HANDLE h = ::OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (h) ::CloseHandle(h);
    return h != nullptr;
  };
  EXPECT_FALSE(opens("mutex_dec_bs_7"));
  void* first = qor_decode_create();
  void* second = qor_decode_create();
  ASSERT_EQ(qor_decode_init(7, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, first), 0);
  ASSERT_EQ(qor_decode_init(7, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, second), 0);
  EXPECT_TRUE(opens("mutex_dec_bs_7"));
  EXPECT_TRUE(opens("mutex_dec_yuv_bs_7"));
  // Handles sharing the locks still decode, one after the other.
  const std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  bool flushedFirst = false, flushedSecond = false;
  EXPECT_EQ(Decode(first, clip, packets, &flushedFirst).size(), 75u);
  EXPECT_EQ(Decode(second, clip, packets, &flushedSecond).size(), 75u);
  EXPECT_TRUE(flushedFirst && flushedSecond);
  qor_decode_deinit(first);
  qor_decode_deinit(second);
  EXPECT_FALSE(opens("mutex_dec_bs_7"));
}

// Direct3D 11 video memory: the process-wide device (Wine's, over Mesa)
// holds the runtime's NV12 decode textures and every picture is read back
// through its staging copy. The pixels are not compared: the test runtime
// writes a surface through the allocator's lock, where a real runtime's
// decoder writes the texture on the GPU.
TEST(WindowsQordecode, Direct3D11VideoMemoryHoldsTheSurfaces) {
  Runtime runtime;
  const Clip clip = qdtest::H264BFrames();
  const std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  const std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  void* handle = qor_decode_create();
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 2, clip.width, clip.height, 25, nullptr, 0, handle), 0);
  bool flushed = false;
  const std::vector<FrameSum> frames = Decode(handle, clip, packets, &flushed);
  EXPECT_TRUE(flushed);
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].ptsUs, expected[i].ptsUs) << i;
  EXPECT_EQ(qor_decode_deinit(handle), 0);
}

}  // namespace
