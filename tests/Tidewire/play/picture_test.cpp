// What the host sees of the pictures, played end to end through nginx: the
// textures and the reported size are the picture's, not the coded size of
// an encoder that codes in blocks of 16; the picture after a drop that
// emptied a decoder's queue is a whole frame of the stream, never one
// decoded without its references; a stream whose picture size changes gets
// new textures and tells the host; a sub-stream that carries nothing does
// not hold back the others.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "log_capture.h"
#include "md5_hex.h"
#include "media_packets.h"
#include "play_fixture.h"
#include "qortest/process.h"

namespace {

using namespace twplay;
using tidewire_host::HostCallbacks;

// HEVC coded as the camera codes it: in blocks of 16, so that a height of
// 2280 is coded as 2288 rows with a conformance window of 8.
std::string BlockCodedHevc(int pattern, int width, int height, int frames, int keyInterval) {
  static const char* kSources[4] = {"testsrc2", "smptehdbars", "rgbtestsrc", "testsrc"};
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return qortest::MediaFixture(
      "tw_blocks16_p" + std::to_string(pattern) + "_" + size + "_f" + std::to_string(frames) + "_k" +
          std::to_string(keyInterval) + ".hevc",
      {"-f", "lavfi", "-i", std::string(kSources[pattern & 3]) + "=size=" + size + ":rate=30", "-frames:v",
       std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=" + std::to_string(keyInterval) + ":min-keyint=" + std::to_string(keyInterval) +
           ":scenecut=0:bframes=0:info=0:log-level=error:min-cu-size=16",
       "-f", "hevc"});
}

// The md5 of every frame ffmpeg decodes from `path`, planes Y, U, V packed.
std::set<std::string> FrameMd5s(const std::string& path) {
  const std::vector<std::string> md5s = qortest_md5::FfmpegFrameMd5s(path, "yuv420p");
  EXPECT_FALSE(md5s.empty());
  return std::set<std::string>(md5s.begin(), md5s.end());
}

struct TextureSize {
  int width = 0, height = 0;
};
TextureSize SizeOf(unsigned int texture) {
  TextureSize size;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &size.width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &size.height);
  return size;
}

class TidewirePicture : public PlayTest {
 protected:
  // The md5 of what the three textures of `report` hold, read between two
  // render events, and the Y texture's size.
  std::string ShownMd5(const tidewire_host::TextureReport& report, TextureSize* ySize = nullptr) {
    std::string planes;
    host.OnRenderThread([&] {
      if (ySize) *ySize = SizeOf(static_cast<GLuint>(report.y));
      for (uint64_t handle : {report.y, report.u, report.v}) {
        std::vector<uint8_t> plane = ReadTexture(static_cast<GLuint>(handle));
        planes.append(plane.begin(), plane.end());
      }
    });
    return qortest_md5::Md5Hex(reinterpret_cast<const uint8_t*>(planes.data()), planes.size());
  }
};

TEST_F(TidewirePicture, TexturesHaveThePictureSizeNotTheCodedSize) {
  const int kWidth = 3648, kHeight = 2280, kFrames = 20;
  const std::string path = BlockCodedHevc(0, kWidth, kHeight, kFrames, 10);
  tidewire_pub::HevcStream video;
  ASSERT_TRUE(tidewire_pub::LoadHevcFile(path, &video));
  const std::set<std::string> frames = FrameMd5s(path);

  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = {video};
  ASSERT_TRUE(PublishAndInit("blocks16", options));
  ASSERT_TRUE(qortest::WaitUntil([] { return !HostCallbacks::Snapshot().textures.empty(); }, 120s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 5; }, 120s)) << Debug().shown;

  tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
  ASSERT_EQ(record.streamInfo.size(), 1u);
  EXPECT_EQ(record.streamInfo[0].width, kWidth);
  EXPECT_EQ(record.streamInfo[0].height, kHeight);
  ASSERT_EQ(record.textures.size(), 1u);
  EXPECT_EQ(record.textures[0].width, kWidth);
  EXPECT_EQ(record.textures[0].height, kHeight);
  // The texture holds a whole frame of the stream: its last rows are
  // picture, not the black of rows the frame never had.
  TextureSize size;
  const std::string shown = ShownMd5(record.textures[0], &size);
  EXPECT_EQ(size.width, kWidth);
  EXPECT_EQ(size.height, kHeight);
  EXPECT_EQ(frames.count(shown), 1u);
}

// A render hiccup of 2.5 s while the sound goes on: when the render events
// come back the pictures are far behind the sound, and every upload drops a
// frame and the packets up to the next key frame, again and again, until a
// drop empties the queue. The packets that arrive next lost their
// references; decoded anyway, they give grey, broken pictures. Every picture
// the host sees must be a whole frame of the stream.
TEST_F(TidewirePicture, PicturesAfterADropThatEmptiedTheQueueAreWholeFrames) {
  qortest_log::LogCapture log("tw_drop_key");
  const int kWidth = 320, kHeight = 192, kFrames = 90;
  auto streams = twtest::SubStreams(1, kWidth, kHeight, kFrames, 30);
  ASSERT_EQ(streams.size(), 1u);
  const std::set<std::string> frames = FrameMd5s(twtest::HevcFixture(0, kWidth, kHeight, kFrames, 30));
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));

  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  ASSERT_TRUE(PublishAndInit("hiccup", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 30 && host.AudioPullsFilled() > 20; }, 120s));
  const tidewire_host::TextureReport texture = HostCallbacks::Snapshot().textures.at(0);

  // The hiccup: no render event while 2.5 s of sound are pulled.
  host.SetRendering(false);
  const int64_t pulled = host.AudioPullsFilled();
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioPullsFilled() >= pulled + 2500 / 21; }, 60s));
  host.SetRendering(true);

  // Every picture from here on, looked at between render events, until
  // three seconds of pictures have been shown.
  const int shownBefore = Debug().shown;
  int looks = 0, broken = 0;
  ASSERT_TRUE(qortest::WaitUntil([&] {
    ++looks;
    if (frames.count(ShownMd5(texture)) == 0) ++broken;
    return Debug().shown > shownBefore + 90;
  }, 120s, 1ms));
  RecordProperty("looks", looks);
  RecordProperty("broken", broken);
  const std::string text = log.Text();
  // The hiccup did what it is here for: drops down to key frames.
  ASSERT_NE(text.find("drop video paket"), std::string::npos);
  RecordProperty("queue_emptied", text.find("waiting for a key frame") != std::string::npos ? 1 : 0);
  EXPECT_EQ(broken, 0) << "of " << looks << " looks";
}

// A stream that announces four sub-streams and carries one: that one is
// shown, and every announced sub-stream has its textures.
TEST_F(TidewirePicture, OneCarriedOfFourAnnouncedIsShown) {
  const int kWidth = 320, kHeight = 192, kFrames = 60;
  auto streams = twtest::SubStreams(1, kWidth, kHeight, kFrames, 30);
  ASSERT_EQ(streams.size(), 1u);
  const std::set<std::string> frames = FrameMd5s(twtest::HevcFixture(0, kWidth, kHeight, kFrames, 30));
  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.announcedSubStreams = 4;
  ASSERT_TRUE(PublishAndInit("onecarried", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 30; }, 120s)) << Debug().shown;
  ASSERT_TRUE(qortest::WaitUntil([] { return HostCallbacks::Snapshot().textures.size() == 4; }, 60s));
  tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
  ASSERT_EQ(record.streamInfo.size(), 1u);
  EXPECT_EQ(record.streamInfo[0].decoderCount, 4);
  auto carried = std::find_if(record.textures.begin(), record.textures.end(), [](const auto& t) { return t.index == 0; });
  ASSERT_NE(carried, record.textures.end());
  EXPECT_EQ(frames.count(ShownMd5(*carried)), 1u);
}

// H.264 from the ffmpeg command line on the FFmpeg reader's road, 320x240
// and then 640x360: the larger pictures get textures of their own size, and
// the host hears of them through the texture and stream-info callbacks.
TEST_F(TidewirePicture, PictureSizeChangeMakesNewTexturesAndTellsTheHost) {
  auto clip = [](const std::string& name, const std::string& source, int seconds) {
    return qortest::MediaFixture(name, {"-f", "lavfi", "-i", source + ":rate=30", "-t", std::to_string(seconds),
                                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                                        "-bf", "0", "-f", "mpegts"});
  };
  const std::string small = clip("tw_resize_320x240.ts", "testsrc2=size=320x240", 12);
  const std::string large = clip("tw_resize_640x360.ts", "testsrc=size=640x360", 30);
  const std::set<std::string> largeFrames = FrameMd5s(large);
  const std::string list = root / "resize.txt";
  ASSERT_TRUE(qortest::WriteFile(list, "file '" + small + "'\nfile '" + large + "'\n"));

  ASSERT_TRUE(StartHost());
  qortest::Child ffmpeg;
  ASSERT_TRUE(PublishWithFfmpegAndInit(ffmpeg, "resize", {"-f", "concat", "-safe", "0"}, list));
  auto reportsOf = [](int width) {
    tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
    return std::count_if(record.textures.begin(), record.textures.end(), [&](const auto& t) { return t.width == width; });
  };
  qortest_log::LogCapture log("tw_resize");
  auto logged = [&] {
    std::string lines;
    for (const std::string& line : log.Messages())
      if (line.find("size") != std::string::npos || line.find("video info") != std::string::npos ||
          line.find("not shown") != std::string::npos || line.find("open") != std::string::npos)
        lines += line + "\n";
    return lines;
  };
  ASSERT_TRUE(qortest::WaitUntil([&] { return reportsOf(640) > 0; }, 120s)) << Debug().shown << " shown\n" << logged();
  ASSERT_TRUE(qortest::WaitUntil([&] { return HostCallbacks::Snapshot().streamInfo.size() >= 2; }, 30s));
  const int shownBefore = Debug().shown;
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > shownBefore + 10; }, 60s));
  ffmpeg.Stop();

  tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
  const tidewire_host::TextureReport& last = record.textures.back();
  EXPECT_EQ(last.index, 0);
  EXPECT_EQ(last.height, 360);
  const tidewire_host::StreamInfoReport& info = record.streamInfo.back();
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  EXPECT_EQ(info.decoderCount, 1);
  // New textures of the new size, holding a whole frame of the second clip.
  EXPECT_NE(last.y, record.textures.front().y);
  TextureSize size;
  EXPECT_EQ(largeFrames.count(ShownMd5(last, &size)), 1u);
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 360);
}

// A camera that stalls for three seconds: no pictures and no sound come.
// The pacing may say once that the pictures stand still, not at every
// render event.
TEST_F(TidewirePicture, PacingLinesDuringAStallComeOncePerEpisode) {
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  auto streams = twtest::SubStreams(1, 320, 192, 60, 30);
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  ASSERT_TRUE(PublishAndInit("stall", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 30 && host.AudioPullsFilled() > 20; }, 120s));
  qortest_log::LogCapture log("tw_stall_lines");
  publisher.Hold(true);
  // Three seconds of render events (the socket time-out is five, so the
  // connection stays).
  const int64_t events = host.RenderEvents();
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.RenderEvents() >= events + 180; }, 60s));
  int lines = 0;
  for (const std::string& line : log.Messages())
    if (line.find("[audio fast]") != std::string::npos || line.find("[video fast]") != std::string::npos) ++lines;
  publisher.Hold(false);
  RecordProperty("pace_lines", lines);
  EXPECT_LE(lines, 3);
}

}  // namespace
