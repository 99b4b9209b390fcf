// qordecode's parts: the rules of the NV12 copy and of the log limiter, the
// system-memory allocator, and the video-memory road, which on Linux goes
// through a device of the test's own (Linux has no Direct3D device).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "decode_context.h"
#include "decode_media.h"
#include "log_capture.h"
#include "log_limiter.h"
#include "nv12_pack.h"
#include "platform/video_device.h"
#include "qordecode/qordecode.h"
#include "qortest/wait.h"
#include "sysmem_allocator.h"

namespace {

using qdtest::Clip;
using qdtest::FrameSum;
using qdtest::Packet;
using qordecode::Nv12Region;

// ------------------------------------------------------------ rules

TEST(QordecodeLogLimiter, AtMostABurstPerIntervalAndCountsTheRest) {
  struct Step {
    int64_t nowMs;
    bool allowed;
    int leftOut;  // checked when allowed
  } steps[] = {
      {0, true, 0},    {0, true, 0},     {10, true, 0},   {10, false, 0}, {999, false, 0},
      {1000, true, 2}, {1001, true, 0},  {1500, true, 0}, {1600, false, 0},
      {5000, true, 1},  // a quiet stretch: the count of what was held back comes with the next line
  };
  qordecode::LogLimiter limiter(3, 1000);
  for (const Step& s : steps) {
    int leftOut = -1;
    EXPECT_EQ(limiter.Allow(s.nowMs, &leftOut), s.allowed) << "at " << s.nowMs;
    if (s.allowed) EXPECT_EQ(leftOut, s.leftOut) << "at " << s.nowMs;
  }
}

TEST(QordecodeNv12Copy, CropIsClampedToThePlanes) {
  struct Row {
    const char* name;
    int width, height;
    size_t pitch;
    int cropX, cropY, cropW, cropH;
    bool ok;
    Nv12Region expected;
  } rows[] = {
      {"whole", 320, 240, 320, 0, 0, 320, 240, true, {0, 0, 320, 240}},
      {"crop_inside", 1920, 1088, 1920, 0, 0, 1920, 1080, true, {0, 0, 1920, 1080}},
      {"origin_moved", 320, 240, 320, 8, 6, 100, 50, true, {8, 6, 100, 50}},
      {"too_wide", 320, 240, 320, 8, 0, 320, 240, true, {8, 0, 312, 240}},
      {"too_tall", 320, 240, 320, 0, 200, 320, 100, true, {0, 200, 320, 40}},
      {"pitch_narrower_than_width", 320, 240, 256, 0, 0, 320, 240, true, {0, 0, 256, 240}},
      {"origin_outside", 320, 240, 320, 320, 0, 16, 16, false, {}},
      {"empty_crop", 320, 240, 320, 0, 0, 0, 240, false, {}},
      {"no_surface", 0, 0, 0, 0, 0, 16, 16, false, {}},
  };
  for (const Row& r : rows) {
    Nv12Region got;
    bool ok = qordecode::ClampNv12Region(r.width, r.height, r.pitch, r.cropX, r.cropY, r.cropW, r.cropH, &got);
    EXPECT_EQ(ok, r.ok) << r.name;
    if (!ok || !r.ok) continue;
    EXPECT_EQ(got.x, r.expected.x) << r.name;
    EXPECT_EQ(got.y, r.expected.y) << r.name;
    EXPECT_EQ(got.width, r.expected.width) << r.name;
    EXPECT_EQ(got.height, r.expected.height) << r.name;
  }
}

// A crop origin of (2, 2) cuts the luma plane at column 2, row 2 and the
// interleaved chroma plane at byte 2 of row 1; rows are packed at the width.
TEST(QordecodeNv12Copy, BothPlanesAreCutAtTheCropOrigin) {
  const size_t pitch = 16;
  const int height = 8;
  std::vector<uint8_t> y(pitch * height), uv(pitch * height / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(200 + i % 50);
  Nv12Region region{2, 2, 4, 4};
  ASSERT_EQ(qordecode::PackedNv12Size(region), 24u);
  std::vector<uint8_t> out(24, 0xEE);
  qordecode::PackNv12(y.data(), uv.data(), pitch, region, out.data());
  const uint8_t expected[24] = {34, 35, 36, 37, 50, 51, 52, 53, 66, 67, 68, 69, 82, 83, 84, 85,
                                // chroma rows 1 and 2 from byte 2
                                static_cast<uint8_t>(200 + 18), static_cast<uint8_t>(200 + 19),
                                static_cast<uint8_t>(200 + 20), static_cast<uint8_t>(200 + 21),
                                static_cast<uint8_t>(200 + 34), static_cast<uint8_t>(200 + 35),
                                static_cast<uint8_t>(200 + 36), static_cast<uint8_t>(200 + 37)};
  EXPECT_EQ(0, std::memcmp(out.data(), expected, sizeof(expected)));
}

TEST(QordecodeSysMemAllocator, Nv12FramesWithAlignedRows) {
  qordecode::SysMemFrameAllocator allocator;
  ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
  mfxFrameAllocRequest request{};
  request.Info.FourCC = MFX_FOURCC_NV12;
  request.Info.Width = 1928;
  request.Info.Height = 1088;
  request.NumFrameMin = request.NumFrameSuggested = 18;
  request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
  mfxFrameAllocResponse response{};
  ASSERT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NONE);
  ASSERT_EQ(response.NumFrameActual, 18);
  mfxFrameData data{};
  ASSERT_EQ(allocator.Lock(response.mids[17], &data), MFX_ERR_NONE);
  EXPECT_EQ(data.Pitch, 1952);  // 1928 rounded up to 32
  EXPECT_EQ(data.UV, data.Y + 1952 * 1088);
  std::memset(data.Y, 1, 1952 * 1088 * 3 / 2);  // the whole frame is there (ASan checks)
  EXPECT_EQ(allocator.Unlock(response.mids[17], &data), MFX_ERR_NONE);
  EXPECT_EQ(data.Y, nullptr);
  EXPECT_EQ(allocator.Free(&response), MFX_ERR_NONE);

  request.Info.FourCC = MFX_FOURCC_YUY2;
  EXPECT_EQ(allocator.Alloc(&request, &response), MFX_ERR_UNSUPPORTED);
}

TEST(QordecodeSharedDevice, AdapterOfEachImplementation) {
  struct {
    mfxIMPL impl;
    int adapter;
  } rows[] = {{MFX_IMPL_HARDWARE, 0},  {MFX_IMPL_SOFTWARE, 0},  {MFX_IMPL_HARDWARE2, 1},
              {MFX_IMPL_HARDWARE3, 2}, {MFX_IMPL_HARDWARE4, 3}, {MFX_IMPL_HARDWARE_ANY, 0},
              {MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11, 1}};
  for (const auto& r : rows) EXPECT_EQ(qordecode::adapter_for_implementation(r.impl), r.adapter) << r.impl;
}

// ------------------------------------------------------------ video memory

// Host memory standing in for a device's video memory: reachable only
// between Lock and Unlock, as video memory is.
class FakeVideoAllocator : public qor_platform::FrameAllocator {
 public:
  explicit FakeVideoAllocator(mfxHDL expectedHandle) : m_expectedHandle(expectedHandle) {}
  mfxStatus Init(mfxHDL deviceHandle) override {
    return deviceHandle == m_expectedHandle ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
  }
  mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
    if (!(request->Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET) || request->Info.FourCC != MFX_FOURCC_NV12)
      return MFX_ERR_UNSUPPORTED;
    m_pitch = (request->Info.Width + 63u) & ~63u;
    m_height = request->Info.Height;
    m_frames.assign(request->NumFrameSuggested, std::vector<uint8_t>(m_pitch * m_height * 3 / 2));
    m_mids.resize(m_frames.size());
    for (size_t i = 0; i < m_frames.size(); ++i) m_mids[i] = &m_frames[i];
    response->mids = m_mids.data();
    response->NumFrameActual = static_cast<mfxU16>(m_frames.size());
    return MFX_ERR_NONE;
  }
  mfxStatus Lock(mfxMemId mid, mfxFrameData* data) override {
    auto* frame = static_cast<std::vector<uint8_t>*>(mid);
    data->Y = frame->data();
    data->UV = frame->data() + m_pitch * m_height;
    data->PitchLow = static_cast<mfxU16>(m_pitch);
    data->PitchHigh = 0;
    ++locks;
    return MFX_ERR_NONE;
  }
  mfxStatus Unlock(mfxMemId, mfxFrameData* data) override {
    data->Y = data->UV = nullptr;
    return MFX_ERR_NONE;
  }
  mfxStatus GetHDL(mfxMemId mid, mfxHDL* handle) override {
    *handle = mid;
    return MFX_ERR_NONE;
  }
  mfxStatus Free(mfxFrameAllocResponse* response) override {
    m_frames.clear();
    response->mids = nullptr;
    return MFX_ERR_NONE;
  }
  static inline std::atomic<int> locks{0};

 private:
  mfxHDL m_expectedHandle;
  size_t m_pitch = 0, m_height = 0;
  std::vector<std::vector<uint8_t>> m_frames;
  std::vector<mfxMemId> m_mids;
};

class FakeVideoDevice : public qor_platform::VideoDevice {
 public:
  explicit FakeVideoDevice(qor_platform::VideoMemoryKind kind) : m_kind(kind) { ++made; }
  ~FakeVideoDevice() override { ++destroyed; }
  mfxStatus Init(void*, int views, int adapter) override {
    lastAdapter = adapter;
    return views == 0 ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
  }
  mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override {
    mfxHandleType mine = m_kind == qor_platform::VideoMemoryKind::kDirect3D11 ? MFX_HANDLE_D3D11_DEVICE
                                                                               : MFX_HANDLE_D3D9_DEVICE_MANAGER;
    if (type != mine) return MFX_ERR_UNSUPPORTED;
    *handle = this;
    return MFX_ERR_NONE;
  }
  std::unique_ptr<qor_platform::FrameAllocator> CreateAllocator() override {
    return std::make_unique<FakeVideoAllocator>(this);
  }
  static std::unique_ptr<qor_platform::VideoDevice> Make(qor_platform::VideoMemoryKind kind) {
    lastKind = kind;
    return std::make_unique<FakeVideoDevice>(kind);
  }
  static inline std::atomic<int> made{0}, destroyed{0}, lastAdapter{-1};
  static inline qor_platform::VideoMemoryKind lastKind = qor_platform::VideoMemoryKind::kDirect3D9;

 private:
  qor_platform::VideoMemoryKind m_kind;
};

class QordecodeVideoMemory : public ::testing::Test {
 protected:
  void SetUp() override { qor_platform::SetVideoDeviceFactory(&FakeVideoDevice::Make); }
  void TearDown() override { qor_platform::SetVideoDeviceFactory(nullptr); }
};

std::vector<FrameSum> DecodeAll(void* handle, const Clip& clip) {
  std::vector<FrameSum> frames;
  std::vector<uint8_t> buffer(static_cast<size_t>(clip.width * clip.height * 3 / 2));
  auto take = [&] {
    for (;;) {
      int size = static_cast<int>(buffer.size()), format = 0;
      uint64_t pts = 0;
      uint16_t type = 0;
      int r = qor_decode_get_yuv_nv12(buffer.data(), &size, &format, pts, type, handle);
      if (r != 0) return r;
      frames.push_back({static_cast<int64_t>(pts), qdtest::Md5Hex(buffer.data(), static_cast<size_t>(size))});
    }
  };
  for (const Packet& p : qdtest::ReadAnnexB(clip.path)) {
    EXPECT_EQ(qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()), p.ptsUs,
                                  handle),
              0);
    take();
  }
  EXPECT_EQ(qor_decode_put_data(nullptr, 0, -1, handle), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return take() == 1; }, std::chrono::milliseconds(60000),
                                 std::chrono::milliseconds(1)));
  return frames;
}

// Direct3D 11 (mem 2) and Direct3D 9 (mem 1) video memory: the surfaces come
// from the device's allocator, each picture is locked for its copy, and the
// frames are those of system memory.
TEST_F(QordecodeVideoMemory, DecodesThroughTheDeviceAllocator) {
  Clip clip = qdtest::H264BFrames();
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  struct {
    int mem;
    qor_platform::VideoMemoryKind kind;
  } rows[] = {{2, qor_platform::VideoMemoryKind::kDirect3D11}, {1, qor_platform::VideoMemoryKind::kDirect3D9},
              {0x102, qor_platform::VideoMemoryKind::kDirect3D11}};
  for (const auto& row : rows) {
    int locksBefore = FakeVideoAllocator::locks.load();
    void* handle = qor_decode_create();
    ASSERT_EQ(qor_decode_init(0, clip.codec, 1, row.mem, clip.width, clip.height, 25, nullptr, 0, handle), 0)
        << row.mem;
    EXPECT_EQ(FakeVideoDevice::lastKind, row.kind) << row.mem;
    EXPECT_EQ(FakeVideoDevice::lastAdapter.load(), 0);
    std::vector<FrameSum> frames = DecodeAll(handle, clip);
    EXPECT_EQ(qdtest::Diff(expected, frames), "") << row.mem;
    EXPECT_GE(FakeVideoAllocator::locks.load() - locksBefore, static_cast<int>(2 * expected.size()));
    EXPECT_EQ(qor_decode_deinit(handle), 0);
  }
}

// The device is made by the first video-memory handle, shared by the next,
// and destroyed once, with the last.
TEST_F(QordecodeVideoMemory, OneSharedDeviceCountedPerHandle) {
  Clip clip = qdtest::H264BFrames();
  const int madeBefore = FakeVideoDevice::made.load(), destroyedBefore = FakeVideoDevice::destroyed.load();
  void* a = qor_decode_create();
  void* b = qor_decode_create();
  void* system = qor_decode_create();
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 2, clip.width, clip.height, 25, nullptr, 0, a), 0);
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 2, clip.width, clip.height, 25, nullptr, 0, b), 0);
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, system), 0);
  EXPECT_EQ(FakeVideoDevice::made.load() - madeBefore, 1);
  EXPECT_EQ(qordecode::shared_device_use_count(), 2);
  EXPECT_EQ(qor_decode_deinit(system), 0);
  EXPECT_EQ(qor_decode_deinit(a), 0);
  EXPECT_EQ(qordecode::shared_device_use_count(), 1);
  EXPECT_EQ(FakeVideoDevice::destroyed.load() - destroyedBefore, 0);
  EXPECT_EQ(qor_decode_deinit(b), 0);
  EXPECT_EQ(qordecode::shared_device_use_count(), 0);
  EXPECT_EQ(FakeVideoDevice::destroyed.load() - destroyedBefore, 1);
}

// Linux itself has no device for video memory: init refuses it with the
// device-and-allocator message.
TEST(QordecodeVideoMemoryOnLinux, IsRefused) {
  qortest_log::LogCapture log("qordecode_no_device");
  Clip clip = qdtest::H264BFrames();
  for (int mem : {1, 2}) {
    void* handle = qor_decode_create();
    EXPECT_EQ(qor_decode_init(0, clip.codec, 1, mem, clip.width, clip.height, 25, nullptr, 0, handle), -1);
    EXPECT_EQ(qor_decode_deinit(handle), 0);
  }
  EXPECT_EQ(qordecode::shared_device_use_count(), 0);
  int lines = 0;
  for (const std::string& m : log.Messages())
    if (m.find("create device and allocator failed:-3") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2) << log.Text();
}

}  // namespace
