// The Intel and NVIDIA adapters as the video decode thread uses them, over
// qordecode with the test Media SDK runtime and over the `vidaccel`
// stand-in (both found on the library search path, see runtime_env.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/component_interfaces.h"
#include "core/components.h"
#include "decode_media.h"
#include "decoder/intel_decoder.h"
#include "decoder/nvidia_decoder.h"
#include "decoder/whole_fps.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using qdtest::Clip;
using qdtest::FrameSum;
using qdtest::Packet;

struct FrameDeleter {
  void operator()(QorFrame* f) const { DeleteFrame(f); }
};
using FramePtr = std::unique_ptr<QorFrame, FrameDeleter>;

QorDecoderConfig VideoConfig(const Clip& clip, double fps = 25.0) {
  QorDecoderConfig c;
  c.streamType = QOR_STREAM_VIDEO;
  c.codecId = static_cast<uint32_t>(clip.codec);
  c.width = static_cast<uint32_t>(clip.width);
  c.height = static_cast<uint32_t>(clip.height);
  c.fps = fps;
  c.format = QOR_FRAME_NV12;
  return c;
}

FrameSum Sum(const QorFrame* f) {
  return {f->pts, qdtest::Md5Hex(f->data, static_cast<size_t>(f->width) * f->height * 3 / 2)};
}

// The video decode thread's use of a decoder: one call per packet; a packet
// stays while the decoder answers a positive code other than 2 or -1008; at
// the end the drain is repeated until it answers 1.
std::vector<FrameSum> DecodeLikeThePlayer(IQorDecoder* d, const Clip& clip, int* keeps = nullptr) {
  std::vector<FrameSum> frames;
  FramePtr frame(AllocFrame(QOR_FRAME_NV12, clip.width, clip.height));
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  size_t i = 0;
  int calls = 0;
  while (i < packets.size() && ++calls < 100000) {
    const Packet& p = packets[i];
    int r = d->Decode(frame.get(), p.data.data(), static_cast<int>(p.data.size()), p.ptsUs);
    if (r == QOR_DECODE_PICTURE || r == QOR_DECODE_PICTURE_KEEP) {
      EXPECT_EQ(frame->format, QOR_FRAME_NV12);
      frames.push_back(Sum(frame.get()));
    }
    if (r == QOR_DECODE_PICTURE_KEEP && keeps) ++*keeps;
    if (r == QOR_DECODE_PICTURE || r == QOR_DECODE_NEED_MORE) ++i;
    EXPECT_TRUE(r >= 0 || r == QOR_DECODE_PICTURE_KEEP) << "packet " << i << ": " << r;
    if (r < 0 && r != QOR_DECODE_PICTURE_KEEP) break;
  }
  bool drained = qortest::WaitUntil(
      [&] {
        int r = d->Decode(frame.get(), nullptr, 0, -1);
        if (r == QOR_DECODE_PICTURE) frames.push_back(Sum(frame.get()));
        return r == QOR_DECODE_EMPTY || r < 0;
      },
      std::chrono::milliseconds(60000), std::chrono::milliseconds(1));
  EXPECT_TRUE(drained);
  return frames;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The frame rate both libraries take: truncated toward zero; a rate that is
// no number or does not fit an int (a broken stream header) becomes 0
// instead of an undefined conversion.
TEST(QorReceiverHardwareAdapters, FrameRateAsTheLibrariesTakeIt) {
  struct {
    double fps;
    int expected;
  } rows[] = {{29.97, 29}, {25.0, 25}, {59.94, 59}, {0.5, 0}, {0.0, 0}, {-1.0, 0}, {NAN, 0}, {1e12, 0}, {INFINITY, 0}};
  for (const auto& r : rows) EXPECT_EQ(WholeFps(r.fps), r.expected) << r.fps;
}

// ------------------------------------------------------------ Intel

// H.264 keeps its size; HEVC sizes are rounded up to multiples of 32 for the
// library, and the frames still have the stream's own size: every frame,
// bit-exact, fits the frame the player made at the stream's size.
TEST(QorReceiverIntelAdapter, FramesAtTheStreamSize) {
  for (auto make : {qdtest::H264Cropped, qdtest::HevcCropped}) {
    Clip clip = make();
    qortest_log::LogCapture log("intel_adapter_" + clip.name);
    std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
    CQorIntelDecoder d;
    QorDecoderConfig config = VideoConfig(clip, 29.97);
    ASSERT_EQ(d.Init(&config), 0);
    EXPECT_EQ(qdtest::Diff(expected, DecodeLikeThePlayer(&d, clip)), "") << clip.name;
    d.Close();
    std::vector<std::string> lines = log.Messages();
    EXPECT_TRUE(Contains(lines, "pConfig.video.width:640 pConfig.video.height:360"));
    if (clip.codec == QOR_DECODER_ID_HEVC) {
      EXPECT_TRUE(Contains(lines, "intel m_config.video.width:640 m_config.video.height:384"));
      EXPECT_TRUE(Contains(lines, "video_codec:1 width:640 height:384 fps:29"));
    } else {
      EXPECT_FALSE(Contains(lines, "intel m_config.video.width"));
      EXPECT_TRUE(Contains(lines, "video_codec:0 width:640 height:360 fps:29"));
    }
  }
}

// A frame that was already waiting goes out before the next packet goes in
// (-1008, the packet offered again), so a decoder that hands out pictures in
// bursts never fills the library's ten slots and loses pictures.
TEST(QorReceiverIntelAdapter, NoBacklogBuildsUp) {
  qortest_log::LogCapture log("intel_adapter_backlog");
  setenv("QOR_FAKE_MFX", "burst=6", 1);
  Clip clip = qdtest::H264Long();
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  CQorIntelDecoder d;
  QorDecoderConfig config = VideoConfig(clip);
  ASSERT_EQ(d.Init(&config), 0);
  unsetenv("QOR_FAKE_MFX");
  int keeps = 0;
  EXPECT_EQ(qdtest::Diff(expected, DecodeLikeThePlayer(&d, clip, &keeps)), "");
  EXPECT_GT(keeps, 0);
  EXPECT_FALSE(Contains(log.Messages(), "decode_get_free_yuv_bs failed"));
}

TEST(QorReceiverIntelAdapter, NullFrameResetAndSecondInit) {
  qortest_log::LogCapture log("intel_adapter_calls");
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  CQorIntelDecoder d;
  QorDecoderConfig config = VideoConfig(clip);
  ASSERT_EQ(d.Init(&config), 0);
  // A null frame hands the packet over and takes nothing out.
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(d.Decode(nullptr, packets[i].data.data(), static_cast<int>(packets[i].data.size()), packets[i].ptsUs),
              0);
  FramePtr frame(AllocFrame(QOR_FRAME_NV12, clip.width, clip.height));
  // A reset drops what is queued.
  EXPECT_EQ(d.Decode(frame.get(), nullptr, 0, 0), 1);
  EXPECT_TRUE(Contains(log.Messages(), "clear over"));
  int pictures = 0;
  EXPECT_TRUE(qortest::WaitUntil(
      [&] {
        int r = d.Decode(frame.get(), nullptr, 0, -1);
        pictures += r == QOR_DECODE_PICTURE;
        return r == QOR_DECODE_EMPTY;
      },
      std::chrono::milliseconds(60000), std::chrono::milliseconds(1)));
  EXPECT_EQ(pictures, 0) << "a picture from before the reset";
  // A second Init frees the first handle and decodes afresh.
  ASSERT_EQ(d.Init(&config), 0);
  EXPECT_TRUE(Contains(log.Messages(), "g_qor_decode_deinit(m_dec)"));
  EXPECT_EQ(DecodeLikeThePlayer(&d, clip).size(), 75u);
}

// The factory's makers make the two adapters. Another codec than H.264 or
// HEVC: Init fails without making a library decoder, and Decode without one
// fails too.
TEST(QorReceiverHardwareAdapters, MadeByTheFactoryAndRefuseAnotherCodec) {
  qortest_log::LogCapture log("hw_adapters_refuse");
  Clip clip = qdtest::H264BFrames();
  FramePtr frame(AllocFrame(QOR_FRAME_NV12, clip.width, clip.height));
  uint8_t byte = 0;
  for (int type : {QOR_DECODER_TYPE_INTEL, QOR_DECODER_TYPE_NVIDIA}) {
    std::unique_ptr<IQorDecoder> d(CDecoderFactory::CreateDecoderByType(type));
    if (type == QOR_DECODER_TYPE_INTEL) ASSERT_NE(dynamic_cast<CQorIntelDecoder*>(d.get()), nullptr);
    if (type == QOR_DECODER_TYPE_NVIDIA) ASSERT_NE(dynamic_cast<CQorNewNvidiaDecoder*>(d.get()), nullptr);
    QorDecoderConfig config = VideoConfig(clip);
    config.codecId = QOR_DECODER_ID_AAC;
    EXPECT_EQ(d->Init(&config), -1) << type;
    EXPECT_EQ(d->Decode(frame.get(), &byte, 1, 0), -1) << type;
  }
  std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("can't support decoder id: 100") != std::string::npos; }),
            2);
  EXPECT_TRUE(Contains(lines, "nvidia decoder is NULL"));
}

TEST(QorReceiverIntelAdapter, FailedInitFreesTheHandle) {
  qortest_log::LogCapture log("intel_adapter_refuse");
  Clip clip = qdtest::H264BFrames();
  CQorIntelDecoder d;
  QorDecoderConfig config = VideoConfig(clip);
  FramePtr frame(AllocFrame(QOR_FRAME_NV12, clip.width, clip.height));
  uint8_t byte = 0;
  setenv("QOR_FAKE_MFX", "decode_init=-15", 1);
  EXPECT_EQ(d.Init(&config), -15);
  unsetenv("QOR_FAKE_MFX");
  EXPECT_TRUE(Contains(log.Messages(), "g_qor_decode_deinit"));
  EXPECT_EQ(d.Decode(frame.get(), &byte, 1, 0), -1);
}

// ------------------------------------------------------------ NVIDIA

class QorReceiverNvidiaAdapter : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QOR_VIDACCEL_LOG", m_calls.c_str(), 1); }
  void TearDown() override {
    unsetenv("QOR_VIDACCEL_LOG");
    unsetenv("QOR_VIDACCEL");
  }
  std::string Calls() const { return qortest::ReadFile(m_calls); }
  qortest::TempDir m_dir{"vidaccel"};
  std::string m_calls = m_dir / "calls";
};

TEST_F(QorReceiverNvidiaAdapter, DecodesThroughTheLibrary) {
  for (auto make : {qdtest::H264BFrames, qdtest::HevcCropped}) {
    Clip clip = make();
    std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
    CQorNewNvidiaDecoder d;
    QorDecoderConfig config = VideoConfig(clip, 29.97);
    ASSERT_EQ(d.Init(&config), 0);
    EXPECT_EQ(qdtest::Diff(expected, DecodeLikeThePlayer(&d, clip)), "") << clip.name;
    EXPECT_EQ(d.Close(), 0);
    EXPECT_EQ(d.Close(), 0);
  }
  EXPECT_EQ(Calls(),
            "create isHevc=0 width=320 height=240 fps=29 reserved=0\ndestroy\n"
            "create isHevc=1 width=640 height=360 fps=29 reserved=0\ndestroy\n");
}

// The library writes a whole picture of the configured size: a frame buffer
// that cannot hold one is not handed over, and no picture is reported.
TEST_F(QorReceiverNvidiaAdapter, SmallFrameBufferIsNotHandedOver) {
  qortest_log::LogCapture log("nvidia_adapter_small");
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  CQorNewNvidiaDecoder d;
  QorDecoderConfig config = VideoConfig(clip);
  ASSERT_EQ(d.Init(&config), 0);
  FramePtr small(AllocFrame(QOR_FRAME_NV12, clip.width / 2, clip.height / 2));
  for (const Packet& p : packets) {
    int r = d.Decode(small.get(), p.data.data(), static_cast<int>(p.data.size()), p.ptsUs);
    EXPECT_TRUE(r == QOR_DECODE_NEED_MORE || r == QOR_DECODE_NOT_TAKEN) << r;
  }
  EXPECT_TRUE(Contains(log.Messages(), "cannot take a 320x240 picture"));
  // A null frame: no picture buffer at all, the library's result unchanged.
  EXPECT_EQ(d.Decode(nullptr, nullptr, 0, -1), QOR_DECODE_PICTURE);
}

TEST_F(QorReceiverNvidiaAdapter, CreateFailureIsPassedOn) {
  qortest_log::LogCapture log("nvidia_adapter_refuse");
  Clip clip = qdtest::H264BFrames();
  CQorNewNvidiaDecoder d;
  QorDecoderConfig config = VideoConfig(clip);
  setenv("QOR_VIDACCEL", "create=fail", 1);
  EXPECT_EQ(d.Init(&config), -3);
  EXPECT_FALSE(Contains(log.Messages(), "new nvidia decoder init finish"));
  EXPECT_EQ(Calls(), "create isHevc=0 width=320 height=240 fps=25 reserved=0\n");
  FramePtr frame(AllocFrame(QOR_FRAME_NV12, clip.width, clip.height));
  uint8_t byte = 0;
  EXPECT_EQ(d.Decode(frame.get(), &byte, 1, 0), -1);
  EXPECT_TRUE(Contains(log.Messages(), "nvidia decoder is NULL"));
  EXPECT_EQ(Calls().find("destroy"), std::string::npos);
}

}  // namespace
