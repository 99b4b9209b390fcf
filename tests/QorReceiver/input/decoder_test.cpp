// The FFmpeg decoder against ffmpeg's own output: per-frame MD5 of the
// pictures, the drained frame count, PCM bytes, the frame-record rules and
// the hvcC conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "decoder/ffmpeg_decoder.h"
#include "decoder/hevc_config.h"
#include "decoder/param_sets.h"
#include "log_capture.h"
#include "md5_hex.h"
#include "media.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

using qorinput::Clip;
using qorinput::Md5Hex;
using qorinput::Probe;
using qorinput::ReadAll;
using qorinput::ReadPacket;
using qortest_log::LogCapture;
using qortest_md5::FfmpegFrameMd5s;

// The decoder record for a stream as the reader describes it: what every
// stream type copies over, then the picture or sample fields.
QorDecoderConfig StreamConfig(const QorStreamInfo& info, uint32_t streamType, uint32_t format) {
  QorDecoderConfig config;
  config.streamType = streamType;
  config.codecId = info.codecId;
  config.format = format;
  config.extradata = info.extradata;
  config.extradataSize = info.extradataSize;
  return config;
}

// 4:2:0 pictures out.
QorDecoderConfig VideoConfig(const QorStreamInfo& info) {
  QorDecoderConfig config = StreamConfig(info, 1, QOR_FRAME_YUV420P);
  config.width = info.width;
  config.height = info.height;
  return config;
}

// 16-bit interleaved PCM out.
QorDecoderConfig AudioConfig(const QorStreamInfo& info) {
  QorDecoderConfig config = StreamConfig(info, 2, QOR_FRAME_PCM_S16);
  config.channels = info.channels;
  config.samplerate = info.samplerate;
  return config;
}

// A whole file through the reader; openCode stays for the caller to assert,
// since a fatal assertion here would only leave this function.
struct ClipContents {
  std::vector<QorStreamInfo> records;
  std::vector<ReadPacket> packets;
  int openCode = -100;
};

ClipContents ReadClip(const std::string& path) {
  ClipContents file;
  file.packets = ReadAll(path, &file.records, &file.openCode);
  return file;
}

struct VideoRun {
  std::vector<std::string> md5s;
  std::vector<int64_t> pts;
  std::vector<int> results;  // Decode results of the packet calls
  int drainEnd = -100;
  int inPlace = 0;  // by reference: pictures handed on without a copy
};

// Reader + decoder: every video packet from the first key frame, then the
// drain until the decoder is empty.
// byReference: the frame takes the decoder's picture by reference, and is
// packed (PackFrame) before its bytes are compared; skipNonReference: the
// decoder leaves out the pictures no other refers to.
VideoRun DecodeVideo(const std::string& path, bool lowDelay = false, bool byReference = false,
                     bool skipNonReference = false) {
  VideoRun out;
  ClipContents file = ReadClip(path);
  EXPECT_EQ(file.openCode, 0);
  if (file.openCode != 0) return out;
  const std::vector<QorStreamInfo>& records = file.records;
  int video = -1;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].type == 1 && video < 0) video = static_cast<int>(i);
  const QorStreamInfo& info = records[video];
  CFFmpegDecoder decoder;
  QorDecoderConfig config = VideoConfig(info);
  config.fps = info.fps;
  config.lowDelay = lowDelay ? 1 : 0;
  EXPECT_EQ(decoder.Init(&config), 0);
  if (skipNonReference) EXPECT_EQ(decoder.SetSkip(QorDecodeSkip::kNonReference), 0);
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, static_cast<int>(info.width), static_cast<int>(info.height));
  frame->takesReference = byReference;
  auto take = [&] {
    if (byReference) {
      // The picture stays in the decoder's buffer, its planes at their own strides.
      EXPECT_NE(frame->reference, nullptr);
      const QorPicture picture = FramePicture(frame);
      EXPECT_GE(picture.strides[0], frame->width);
      EXPECT_EQ(PackFrame(frame), 0);
      if (frame->dataInReference) {
        EXPECT_EQ(frame->data, frame->reference->data[0]);
        ++out.inPlace;
      }
    }
    out.md5s.push_back(Md5Hex(frame->data, static_cast<size_t>(frame->size)));
    out.pts.push_back(frame->pts);
  };
  for (const ReadPacket& p : file.packets) {
    if (p.streamIndex != video) continue;
    // Offered again while the decoder does not take it (a positive code
    // other than 2), as the decode thread does.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int r = decoder.Decode(frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts);
      out.results.push_back(r);
      if (r == QOR_DECODE_PICTURE) take();
      if (r == QOR_DECODE_PICTURE || r == QOR_DECODE_NEED_MORE || r < 0) break;
    }
  }
  for (int i = 0; i < 1000; ++i) {
    int r = decoder.Decode(frame, nullptr, 0, -1);
    if (r == QOR_DECODE_PICTURE) {
      take();
      continue;
    }
    if (r == QOR_DECODE_NEED_MORE) continue;
    out.drainEnd = r;
    break;
  }
  DeleteFrame(frame);
  decoder.Close();
  return out;
}

struct VideoCase {
  const char* name;
  const char* file;
  std::string size;
  std::vector<std::string> args;
  // What ffmpeg is asked for: the stream's own 4:2:0 layout (a full-range
  // stream keeps its full-range samples, unconverted).
  const char* compareFormat = "yuv420p";
};

const VideoCase kVideoCases[] = {
    {"H264BFrames", "dec_h264_bf.mp4", "320x240", {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"}},
    {"HevcMkv", "dec_hevc.mkv", "320x240",
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none:bframes=2", "-pix_fmt", "yuv420p"}},
    {"H264Width1918", "dec_h264_1918.mp4", "1918x1080", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}},
    {"H264FullRangeTs", "dec_h264_jpeg.ts", "320x240", {"-c:v", "libx264", "-pix_fmt", "yuvj420p"}, "yuvj420p"},
};

class QorInputDecoderVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(QorInputDecoderVideo, FramesEqualFfmpegFrameMd5) {
  const VideoCase& c = GetParam();
  LogCapture log(std::string("qi_dec_") + c.name);
  std::string path = Clip(c.file, c.size, 25, 0.6, c.args, {});
  std::vector<std::string> expected = FfmpegFrameMd5s(path, c.compareFormat);
  // Held by reference (the player's own frames) and packed, the bytes are the same.
  VideoRun byReference = DecodeVideo(path, false, true);
  ASSERT_EQ(byReference.md5s.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(byReference.md5s[i], expected[i]) << "by reference, frame " << i;
  VideoRun run = DecodeVideo(path);
  EXPECT_EQ(run.drainEnd, 1);
  ASSERT_EQ(run.md5s.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5s[i], expected[i]) << "frame " << i;
  // Frames leave in presentation order.
  for (size_t i = 1; i < run.pts.size(); ++i) EXPECT_GT(run.pts[i], run.pts[i - 1]);
  // The drained count equals ffprobe's count of decoded frames.
  Json::Value probe = Probe(path, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                                   "stream=nb_read_frames"});
  EXPECT_EQ(std::to_string(run.md5s.size()), probe["streams"][0]["nb_read_frames"].asString());
  // The first packets go in while the frame threads fill (2), none is
  // refused.
  ASSERT_FALSE(run.results.empty());
  EXPECT_EQ(run.results[0], 2);
  for (int r : run.results) EXPECT_TRUE(r == QOR_DECODE_PICTURE || r == QOR_DECODE_NEED_MORE) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, QorInputDecoderVideo, ::testing::ValuesIn(kVideoCases),
                         [](const ::testing::TestParamInfo<VideoCase>& info) { return info.param.name; });

// A live input's decoder (low delay: slice threads) hands out each picture
// with the packet that completes it, where frame threads hold the first
// pictures back while they fill; the pictures are the same. A stream as a
// live encoder makes it (no B-frames, several slices a picture).
TEST(QorInputDecoder, LowDelayGivesEachPictureWithItsPacket) {
  std::string path = Clip("dec_h264_live.mp4", "640x360", 25, 0.6,
                          {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
                           "slices=4", "-pix_fmt", "yuv420p"},
                          {});
  std::vector<std::string> expected = FfmpegFrameMd5s(path, "yuv420p");
  struct Case {
    const char* name;
    bool lowDelay;
    bool pictureWithEachPacket;
  };
  const Case table[] = {{"FrameThreads", false, false}, {"LowDelay", true, true}};
  for (const Case& c : table) {
    VideoRun run = DecodeVideo(path, c.lowDelay);
    ASSERT_EQ(run.md5s.size(), expected.size()) << c.name;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5s[i], expected[i]) << c.name << " frame " << i;
    ASSERT_FALSE(run.results.empty());
    bool everyPacket = true;
    for (int r : run.results) everyPacket = everyPacket && r == QOR_DECODE_PICTURE;
    EXPECT_EQ(everyPacket, c.pictureWithEachPacket) << c.name;
  }
  // Live: 4 slice threads; files: FFmpeg's own count (one per core and
  // one more), frame threads.
  EXPECT_EQ(VideoThreadingFor(true).threadCount, 4);
  EXPECT_EQ(VideoThreadingFor(true).threadType, FF_THREAD_SLICE);
  EXPECT_EQ(VideoThreadingFor(false).threadCount, 0);
  EXPECT_NE(VideoThreadingFor(false).threadType & FF_THREAD_FRAME, 0);
}

TEST(QorInputDecoder, TenBitVideoFailsCleanly) {
  LogCapture log("qi_dec_10bit");
  std::string path = Clip("dec_h264_10bit_1s.mp4", "320x240", 25, 1.0, {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}, {});
  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  const std::vector<QorStreamInfo>& records = file.records;
  const std::vector<ReadPacket>& packets = file.packets;
  CFFmpegDecoder decoder;
  QorDecoderConfig config = VideoConfig(records[0]);
  ASSERT_EQ(decoder.Init(&config), 0);
  QorFrame* frame = AllocFrame(0, 320, 240);
  int failure = 0;
  for (const ReadPacket& p : packets) {
    int r = decoder.Decode(frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts);
    if (r < 0) {
      failure = r;
      break;
    }
  }
  EXPECT_EQ(failure, -1);
  EXPECT_NE(log.Text().find("format is not match: reqire frame type:0"), std::string::npos);
  DeleteFrame(frame);
  decoder.Close();
}

// Pictures of a size whose planes pack without padding (widths of a multiple
// of 128, heights of 32) are decoded straight into the packed layout and
// handed on without a copy, also by frame threads; other sizes are copied.
// Either way the bytes are ffmpeg's.
TEST(QorInputDecoder, PackedSizesAreHandedOnWithoutACopy) {
  EXPECT_TRUE(PackedPlanesFit(3840, 1920));
  EXPECT_TRUE(PackedPlanesFit(5760, 2880));
  EXPECT_TRUE(PackedPlanesFit(7680, 3840));
  EXPECT_FALSE(PackedPlanesFit(1920, 1080));
  EXPECT_FALSE(PackedPlanesFit(320, 240));
  struct Case {
    const char* name;
    const char* file;
    std::string size;
    std::vector<std::string> args;
    bool inPlace;
  };
  const Case cases[] = {
      {"H264Packed", "dec_packed_h264.mp4", "384x192", {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"}, true},
      {"HevcPacked", "dec_packed_hevc.mkv", "256x128",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p"}, true},
      {"H264NotPacked", "dec_h264_bf.mp4", "320x240", {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"}, false},
  };
  for (const Case& c : cases) {
    std::string path = Clip(c.file, c.size, 25, 0.6, c.args, {});
    std::vector<std::string> expected = FfmpegFrameMd5s(path, "yuv420p");
    VideoRun run = DecodeVideo(path, false, true);
    ASSERT_EQ(run.md5s.size(), expected.size()) << c.name;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5s[i], expected[i]) << c.name << " frame " << i;
    EXPECT_EQ(run.inPlace, c.inPlace ? static_cast<int>(expected.size()) : 0) << c.name;
  }
}

// While the player is far behind, the decoder leaves out the pictures no
// other refers to (non-reference B-frames): fewer pictures, each of them one
// of ffmpeg's own; every picture again once it is told so.
TEST(QorInputDecoder, SkippingNonReferencePicturesLeavesOutOnlyThose) {
  std::string path = Clip("dec_skip_nonref.mp4", "320x240", 25, 2.0,
                          {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=none", "-g", "25"}, {});
  std::vector<std::string> expected = FfmpegFrameMd5s(path, "yuv420p");
  VideoRun skipped = DecodeVideo(path, false, false, true);
  EXPECT_EQ(skipped.drainEnd, 1);
  EXPECT_GT(skipped.md5s.size(), expected.size() / 5) << "key and P pictures remain";
  EXPECT_LT(skipped.md5s.size(), expected.size() * 3 / 4) << "the B pictures go";
  for (size_t i = 0; i < skipped.md5s.size(); ++i)
    EXPECT_NE(std::find(expected.begin(), expected.end(), skipped.md5s[i]), expected.end()) << "picture " << i;
  EXPECT_EQ(DecodeVideo(path).md5s.size(), expected.size());
}

TEST(QorInputDecoder, NullFrameFormatMismatchAndRestartAfterDrain) {
  LogCapture log("qi_dec_rules");
  std::string path = Clip("dec_rules_1s.mp4", "320x240", 25, 1.0, {"-c:v", "libx264", "-bf", "2", "-g", "5"}, {});
  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  const std::vector<QorStreamInfo>& records = file.records;
  const std::vector<ReadPacket>& packets = file.packets;
  CFFmpegDecoder decoder;
  QorDecoderConfig config = VideoConfig(records[0]);
  ASSERT_EQ(decoder.Init(&config), 0);
  // Null out: 1, nothing consumed.
  EXPECT_EQ(decoder.Decode(nullptr, packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), 0),
            QOR_DECODE_NOT_TAKEN);

  QorFrame* nv12 = AllocFrame(QOR_FRAME_NV12, 320, 240);
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 320, 240);
  int r = 2;
  size_t next = 0;
  while (r == QOR_DECODE_NEED_MORE && next < packets.size()) {
    r = decoder.Decode(nv12, packets[next].bytes.data(), static_cast<int>(packets[next].bytes.size()),
                       packets[next].pts);
    ++next;
  }
  EXPECT_EQ(r, -1);
  EXPECT_NE(log.Text().find("format is not match: reqire frame type:3"), std::string::npos);

  // Drain, then feed from the first key frame again: decoding restarts.
  int drained = 0;
  for (int i = 0; i < 100; ++i) {
    r = decoder.Decode(frame, nullptr, 0, -1);
    if (r == QOR_DECODE_EMPTY) break;
    if (r == QOR_DECODE_PICTURE) ++drained;
  }
  EXPECT_EQ(r, QOR_DECODE_EMPTY);
  EXPECT_EQ(decoder.Decode(frame, nullptr, 0, -1), QOR_DECODE_EMPTY);  // stays empty
  int pictures = 0;
  for (const ReadPacket& p : packets) {
    r = decoder.Decode(frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts);
    ASSERT_TRUE(r == QOR_DECODE_PICTURE || r == QOR_DECODE_NEED_MORE) << r;
    if (r == QOR_DECODE_PICTURE) ++pictures;
  }
  EXPECT_GT(pictures, 0);
  // A frame record smaller than the picture gets the part that fits.
  QorFrame* small = AllocFrame(QOR_FRAME_YUV420P, 100, 60);
  for (int i = 0; i < 100; ++i) {
    r = decoder.Decode(small, nullptr, 0, -1);
    if (r != QOR_DECODE_NEED_MORE) break;
  }
  EXPECT_EQ(r, QOR_DECODE_PICTURE);
  DeleteFrame(small);
  DeleteFrame(frame);
  DeleteFrame(nv12);
  decoder.Close();
}

TEST(QorInputDecoder, CorruptPacketIsTakenAndDropped) {
  std::string path = Clip("dec_corrupt_1s.mp4", "320x240", 25, 1.0, {"-c:v", "libx264"}, {});
  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  const std::vector<QorStreamInfo>& records = file.records;
  const std::vector<ReadPacket>& packets = file.packets;
  CFFmpegDecoder decoder;
  QorDecoderConfig config = VideoConfig(records[0]);
  ASSERT_EQ(decoder.Init(&config), 0);
  QorFrame* frame = AllocFrame(0, 320, 240);
  const uint8_t garbage[] = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  int r = decoder.Decode(frame, garbage, sizeof garbage, 0);
  EXPECT_TRUE(r == QOR_DECODE_NEED_MORE || r == QOR_DECODE_PICTURE) << r;
  // An empty packet is taken and nothing happens.
  EXPECT_EQ(decoder.Decode(frame, garbage, 0, 0), QOR_DECODE_NEED_MORE);
  // The stream decodes from its key frame afterwards.
  int pictures = 0;
  for (const ReadPacket& p : packets) {
    r = decoder.Decode(frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts);
    ASSERT_TRUE(r == QOR_DECODE_PICTURE || r == QOR_DECODE_NEED_MORE) << r;
    pictures += r == QOR_DECODE_PICTURE ? 1 : 0;
  }
  EXPECT_GT(pictures, 0);
  DeleteFrame(frame);
  decoder.Close();
}

struct AudioCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  int channels;
  int paddingSamples;  // end padding ffmpeg trims (one MP3 frame at most)
};

const AudioCase kAudioCases[] = {
    {"AacStereo", "dec_aac.mkv", {"-c:a", "aac", "-ac", "2"}, 2, 0},
    {"Ac3FivePointOne", "dec_ac3.mkv", {"-c:a", "ac3", "-ac", "6"}, 6, 0},
    {"Mp3Mono", "dec_mp3.mkv", {"-c:a", "libmp3lame", "-ac", "1"}, 1, 239},
};

class QorInputDecoderAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(QorInputDecoderAudio, PcmEqualsFfmpegS16) {
  const AudioCase& c = GetParam();
  LogCapture log(std::string("qi_pcm_") + c.name);
  std::string path = qortest::MediaFixture(
      c.file, [&] {
        std::vector<std::string> a = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5",
                                         "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=0.5",
                                         "-filter_complex", "[0][1]amerge=inputs=2,pan=" +
                                             std::string(c.channels == 6 ? "5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1"
                                                         : c.channels == 2 ? "stereo|c0=c0|c1=c1"
                                                                           : "mono|c0=c0")};
        a.insert(a.end(), c.args.begin(), c.args.end());
        return a;
      }());
  qortest::TempDir dir("pcm");
  qortest::RunResult run =
      qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", dir / "out.pcm"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string expected = qortest::ReadFile(dir / "out.pcm");

  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  const std::vector<QorStreamInfo>& records = file.records;
  const std::vector<ReadPacket>& packets = file.packets;
  const QorStreamInfo& info = records[0];
  ASSERT_EQ(static_cast<int>(info.channels), c.channels);
  CFFmpegDecoder decoder;
  QorDecoderConfig config = AudioConfig(info);
  config.bits = 16;
  ASSERT_EQ(decoder.Init(&config), 0);
  if (c.channels == 6) EXPECT_NE(log.Text().find("don't support 6 channels"), std::string::npos);
  // The audio thread's frame: one second of 16-bit samples.
  QorFrame frame;
  std::vector<uint8_t> buffer(info.samplerate * info.channels * 2);
  frame.format = QOR_FRAME_PCM_S16;
  frame.data = buffer.data();
  std::string got;
  for (const ReadPacket& p : packets) {
    frame.size = 0;
    int r = decoder.Decode(&frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts);
    ASSERT_EQ(r, QOR_DECODE_PICTURE);
    got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(frame.size));
  }
  frame.size = 0;
  EXPECT_EQ(decoder.Decode(&frame, nullptr, 0, -1), QOR_DECODE_PICTURE);
  got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(frame.size));
  frame.data = nullptr;
  decoder.Close();
  // ffmpeg trims the encoder's end padding that the container declares
  // (packet side data, which the player's packets do not carry); the decoder
  // hands it on. Everything before it is byte for byte equal.
  ASSERT_GE(got.size(), expected.size());
  size_t extra = got.size() - expected.size();
  EXPECT_EQ(extra, static_cast<size_t>(c.paddingSamples) * 2 * c.channels);
  EXPECT_TRUE(got.compare(0, expected.size(), expected) == 0)
      << "got " << got.size() << " bytes, ffmpeg " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Cases, QorInputDecoderAudio, ::testing::ValuesIn(kAudioCases),
                         [](const ::testing::TestParamInfo<AudioCase>& info) { return info.param.name; });

// An audio stream whose channel layout changes halfway (two MPEG-TS
// segments, one after the other): the decoder keeps giving the layout the
// stream started with, 16-bit, at its rate, for both parts.
struct LayoutChangeCase {
  const char* name;
  const char* codec;
  int firstChannels;
  int secondChannels;
};

// Two seconds of a 440 Hz tone in `channels`, with video, as MPEG-TS starting
// `offset` seconds in.
std::string ToneSegment(const LayoutChangeCase& c, int channels, int offset) {
  std::string name = std::string("dec_layout_") + c.name + "_" + std::to_string(channels) + ".ts";
  return qortest::MediaFixture(
      name, {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", "-c:a", c.codec, "-ac", std::to_string(channels), "-output_ts_offset", std::to_string(offset),
             "-f", "mpegts"});
}

std::string LayoutChangeTs(const LayoutChangeCase& c) {
  std::string first = ToneSegment(c, c.firstChannels, 0);
  std::string second = ToneSegment(c, c.secondChannels, 2);
  return qortest::CommandFixture(std::string("dec_layout_") + c.name + ".ts",
                                 {"sh", "-c", "cat \"$1\" \"$2\" > \"$0\"", "{out}", first, second});
}

void PrintTo(const LayoutChangeCase& c, std::ostream* os) { *os << c.name; }

class QorInputDecoderLayoutChange : public ::testing::TestWithParam<LayoutChangeCase> {};

TEST_P(QorInputDecoderLayoutChange, KeepsTheFirstLayoutThroughTheChange) {
  const LayoutChangeCase& c = GetParam();
  LogCapture log(std::string("qi_layout_") + c.name);
  ClipContents file = ReadClip(LayoutChangeTs(c));
  ASSERT_EQ(file.openCode, 0);
  int audio = -1;
  for (size_t i = 0; i < file.records.size(); ++i)
    if (file.records[i].type == QOR_STREAM_AUDIO) audio = static_cast<int>(i);
  ASSERT_GE(audio, 0);
  const QorStreamInfo& info = file.records[audio];
  ASSERT_EQ(static_cast<int>(info.channels), c.firstChannels);
  CFFmpegDecoder decoder;
  QorDecoderConfig config = AudioConfig(info);
  ASSERT_EQ(decoder.Init(&config), 0);
  const size_t frameBytes = static_cast<size_t>(c.firstChannels) * 2;
  std::vector<uint8_t> buffer(info.samplerate * frameBytes);
  QorFrame frame;
  frame.format = QOR_FRAME_PCM_S16;
  frame.data = buffer.data();
  size_t samples = 0;
  size_t audibleSecondHalf = 0;
  for (const ReadPacket& p : file.packets) {
    if (p.streamIndex != audio) continue;
    frame.size = 0;
    ASSERT_EQ(decoder.Decode(&frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts), QOR_DECODE_PICTURE);
    ASSERT_EQ(frame.size % frameBytes, 0u) << "a block not in " << c.firstChannels << " channels";
    samples += frame.size / frameBytes;
    if (p.pts > 3500000) {
      // After the change: the tone is still there in the first channel.
      for (int i = 0; i + 1 < frame.size; i += static_cast<int>(frameBytes))
        if (buffer[i] != 0 || buffer[i + 1] != 0) ++audibleSecondHalf;
    }
  }
  frame.data = nullptr;
  decoder.Close();
  // Four seconds at 48 kHz, give or take each segment's encoder delay and
  // end padding (ffmpeg trims them from the container's side data, which the
  // player's packets do not carry).
  EXPECT_NEAR(static_cast<double>(samples), 4.0 * 48000, 0.1 * 48000);
  EXPECT_GT(audibleSecondHalf, 24000u);
}

const LayoutChangeCase kLayoutChanges[] = {
    {"Ac3FivePointOneToStereo", "ac3", 6, 2},
    {"AacFivePointOneToStereo", "aac", 6, 2},
    {"Mp3StereoToMono", "libmp3lame", 2, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputDecoderLayoutChange, ::testing::ValuesIn(kLayoutChanges),
                         [](const ::testing::TestParamInfo<LayoutChangeCase>& info) { return info.param.name; });

TEST(QorInputDecoder, AacResampleBufferAndBlockSize) {
  std::string path = Clip("dec_aac_block.mp4", "160x120", 25, 0.5, {"-c:v", "libx264"}, {"-c:a", "aac", "-ac", "2"});
  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  const std::vector<QorStreamInfo>& records = file.records;
  const std::vector<ReadPacket>& packets = file.packets;
  const QorStreamInfo& info = records[1];
  ASSERT_EQ(info.samplerate, 48000u);
  CFFmpegDecoder decoder;
  QorDecoderConfig config = AudioConfig(info);
  ASSERT_EQ(decoder.Init(&config), 0);
  std::vector<uint8_t> buffer(2 * 48000 * 2);
  QorFrame frame;
  frame.format = QOR_FRAME_PCM_S16;
  frame.data = buffer.data();
  for (const ReadPacket& p : packets) {
    if (p.streamIndex != 1) continue;
    frame.size = 0;
    ASSERT_EQ(decoder.Decode(&frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts), QOR_DECODE_PICTURE);
    EXPECT_EQ(frame.size, 4096);  // 1024 samples x 2 channels x 2 bytes
  }
  frame.data = nullptr;
  decoder.Close();
}

TEST(QorInputDecoder, InitFailures) {
  CFFmpegDecoder decoder;
  QorDecoderConfig config;
  config.streamType = 1;
  config.codecId = 55;  // no such codec
  EXPECT_EQ(decoder.Init(&config), -1);
  decoder.Close();
  // An hvcC record whose arrays run past its end cannot be converted.
  const uint8_t truncated[30] = {1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5d, 0xf0, 0, 0xfc, 0xfd, 0xf8, 0xf8,
                                 0, 0, 0x0f, 3, 0x20, 0, 1, 0, 0x40, 0x0c, 0x01};
  config.codecId = 1;
  config.extradata = truncated;
  config.extradataSize = sizeof truncated;
  EXPECT_EQ(decoder.Init(&config), -2);
  decoder.Close();
}

std::vector<uint8_t> HvccRecord(const std::vector<std::vector<uint8_t>>& arrays) {
  std::vector<uint8_t> record(22, 0);
  record[0] = 1;
  record.push_back(static_cast<uint8_t>(arrays.size()));
  for (size_t k = 0; k < arrays.size(); ++k) {
    record.push_back(static_cast<uint8_t>(0x20 + k));
    record.push_back(0);
    record.push_back(1);
    record.push_back(static_cast<uint8_t>(arrays[k].size() >> 8));
    record.push_back(static_cast<uint8_t>(arrays[k].size()));
    record.insert(record.end(), arrays[k].begin(), arrays[k].end());
  }
  return record;
}

TEST(QorInputDecoder, HvccConversion) {
  std::vector<uint8_t> vps(24, 0x11), sps(42, 0x22), pps(7, 0x33);
  vps[0] = 0x40;
  vps[1] = 0x01;
  std::vector<uint8_t> record = HvccRecord({vps, sps, pps});
  uint8_t out[200];
  int length = 0;
  ASSERT_TRUE(FixHEVC_VpsSpsPPs(record.data(), static_cast<int>(record.size()), out, sizeof out, &length));
  EXPECT_EQ(length, 85);
  const uint8_t head[] = {0, 0, 0, 1, 0x40, 0x01};
  EXPECT_EQ(std::memcmp(out, head, sizeof head), 0);
  EXPECT_EQ(std::memcmp(out + 28, "\0\0\0\x01\x22", 5), 0);
  EXPECT_EQ(std::memcmp(out + 74, "\0\0\0\x01\x33", 5), 0);
  // First byte 0: no record.
  record[0] = 0;
  EXPECT_FALSE(FixHEVC_VpsSpsPPs(record.data(), static_cast<int>(record.size()), out, sizeof out, &length));
  // A result over the buffer is refused rather than written past it.
  std::vector<uint8_t> big(120, 0x44);
  std::vector<uint8_t> large = HvccRecord({big, big, pps});
  EXPECT_FALSE(FixHEVC_VpsSpsPPs(large.data(), static_cast<int>(large.size()), out, sizeof out, &length));
}

// ParseStreamInfo decodes one packet to learn the picture: its size and its
// frame rate as the stream states it (30000/1001 is 29.97, not 29).
struct ParseInfoCase {
  const char* name;
  const char* rate;
  double fps;
};

void PrintTo(const ParseInfoCase& c, std::ostream* os) { *os << c.name; }

class QorInputDecoderParseInfo : public ::testing::TestWithParam<ParseInfoCase> {};

TEST_P(QorInputDecoderParseInfo, ReportsPictureSizeAndFrameRate) {
  const ParseInfoCase& c = GetParam();
  LogCapture log(std::string("qi_parse_info_") + c.name);
  std::string path = qortest::MediaFixture(
      std::string("dec_parse_") + c.name + ".ts",
      {"-f", "lavfi", "-i", std::string("testsrc2=size=320x240:rate=") + c.rate + ":duration=0.4", "-c:v",
       "libx264", "-bf", "0", "-threads", "1", "-pix_fmt", "yuv420p"});
  ClipContents file = ReadClip(path);
  ASSERT_EQ(file.openCode, 0);
  CFFmpegDecoder decoder;
  QorDecoderConfig config = VideoConfig(file.records[0]);
  config.width = 0;
  config.height = 0;
  ASSERT_EQ(decoder.Init(&config), 0);
  QorVideoStreamDesc desc;
  int r = -1;
  for (const ReadPacket& p : file.packets) {
    auto* bytes = static_cast<uint8_t*>(av_malloc(p.bytes.size() + 64));
    std::memcpy(bytes, p.bytes.data(), p.bytes.size());
    std::memset(bytes + p.bytes.size(), 0, 64);
    r = decoder.ParseStreamInfo(&desc, bytes, static_cast<int>(p.bytes.size()));
    if (r == 0) break;
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(desc.width, 320);
  EXPECT_EQ(desc.height, 240);
  EXPECT_EQ(desc.format, 0u);
  EXPECT_NEAR(desc.fps, c.fps, 1e-6);
  decoder.Close();
  // No codec context: -1.
  CFFmpegDecoder empty;
  EXPECT_EQ(empty.ParseStreamInfo(&desc, nullptr, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Rates, QorInputDecoderParseInfo,
                         ::testing::Values(ParseInfoCase{"fps25", "25", 25.0},
                                           ParseInfoCase{"ntsc", "30000/1001", 30000.0 / 1001.0}),
                         [](const ::testing::TestParamInfo<ParseInfoCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
