// The FFmpeg reader against ffprobe's view of generated media: stream
// records, packet order and times, key frames, the Annex-B output, the
// camera stream's refusal, display-size changes, time-outs and the
// per-scheme options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "log_capture.h"
#include "media.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "reader/ff_reader.h"

namespace {

using qorinput::Clip;
using qorinput::Probe;
using qorinput::ReadAll;
using qorinput::ReadPacket;
using qortest_log::LogCapture;

// -g 12 and keyint=12 put a key frame every 12 frames, which the seek test's bound relies on.
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12"};
const std::vector<std::string> kX265 = {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                        "-x265-params", "log-level=none:keyint=12"};
const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "64k"};
const std::vector<std::string> kMp3 = {"-c:a", "libmp3lame", "-ar", "44100"};
const std::vector<std::string> kAc3 = {"-c:a", "ac3"};

// The codec fields hold the reader's ids as the table pairs them: 0 with x264 and 1 with x265; 100
// with AAC, 101 with MP3 and 102 with AC-3.
struct ContainerCase {
  const char* name;
  const char* file;
  const std::vector<std::string>* video;
  const std::vector<std::string>* audio;
  int videoCodec;
  int audioCodec;
  // The header describes the streams and FFmpeg's probe is not run.
  bool headerOnly;
};

// headerOnly is true for the MP4, MOV and Matroska files and false for FLV and MPEG-TS.
const ContainerCase kContainers[] = {
    {"Mp4H264Aac", "rd_h264_aac.mp4", &kX264, &kAac, 0, 100, true},
    {"MovHevcAc3", "rd_hevc_ac3.mov", &kX265, &kAc3, 1, 102, true},
    {"FlvH264Mp3", "rd_h264_mp3.flv", &kX264, &kMp3, 0, 101, false},
    {"TsHevcAac", "rd_hevc_aac.ts", &kX265, &kAac, 1, 100, false},
    {"TsH264Ac3", "rd_h264_ac3.ts", &kX264, &kAc3, 0, 102, false},
    {"MkvH264Ac3", "rd_h264_ac3.mkv", &kX264, &kAc3, 0, 102, true},
    {"MkvHevcMp3", "rd_hevc_mp3.mkv", &kX265, &kMp3, 1, 101, true},
};

// Each container case is one second at 25 frames per second and 320x240, cached under its file
// name.
std::string MakeClip(const ContainerCase& c) {
  return Clip(c.file, "320x240", 25, 1.0, *c.video, *c.audio);
}

// "1/90000" gives {1, 90000}. Text without a slash gives {0, 1}, and "0/0" gives {0, 0}, which the
// fps check below treats as no rate.
AVRational ParseRational(const std::string& text) {
  AVRational q{0, 1};
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    q.num = std::atoi(text.substr(0, slash).c_str());
    q.den = std::atoi(text.substr(slash + 1).c_str());
  }
  return q;
}

class QorInputReaderContainers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(QorInputReaderContainers, StreamRecordsAndPacketsMatchFfprobe) {
  const ContainerCase& c = GetParam();
  LogCapture log(std::string("qi_rd_") + c.name);
  std::string path = MakeClip(c);
  ASSERT_FALSE(path.empty());
  Json::Value probe = Probe(path, {"-show_streams", "-show_packets"});
  const Json::Value& streams = probe["streams"];
  ASSERT_EQ(streams.size(), 2u);

  std::vector<QorStreamInfo> records;
  int openCode = -100, lastCode = -100;
  // Reads every packet; lastCode gets the Read result that ended the loop.
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode, &lastCode);
  ASSERT_EQ(openCode, 0) << log.Text();
  // -9 is the result that ends a file read to its end.
  EXPECT_EQ(lastCode, -9);
  // Described alike with the probe and by the header alone.
  EXPECT_EQ(log.Text().find("no probe") != std::string::npos, c.headerOnly);
  ASSERT_EQ(records.size(), streams.size());

  std::vector<AVRational> timeBases;
  for (Json::ArrayIndex i = 0; i < streams.size(); ++i) {
    const Json::Value& s = streams[i];
    const QorStreamInfo& r = records[i];
    // Kept in stream order, so the packet loop can index it by stream_index.
    timeBases.push_back(ParseRational(s["time_base"].asString()));
    if (s["codec_type"].asString() == "video") {
      EXPECT_EQ(r.type, 1u);
      EXPECT_EQ(static_cast<int>(r.codecId), c.videoCodec);
      EXPECT_EQ(static_cast<int>(r.width), s["width"].asInt());
      EXPECT_EQ(static_cast<int>(r.height), s["height"].asInt());
      AVRational rate = ParseRational(s["avg_frame_rate"].asString());
      // "25/1" expects 25.0; a rate with a numerator or denominator below 1 expects the reader's
      // fallback of 30.0.
      double fps = rate.num >= 1 && rate.den >= 1 ? static_cast<double>(rate.num) / rate.den : 30.0;
      EXPECT_DOUBLE_EQ(r.fps, fps);
      EXPECT_GT(r.extradataSize, 0);
    } else {
      EXPECT_EQ(r.type, 2u);
      EXPECT_EQ(static_cast<int>(r.codecId), c.audioCodec);
      EXPECT_EQ(static_cast<int>(r.channels), s["channels"].asInt());
      EXPECT_EQ(static_cast<int>(r.samplerate), std::atoi(s["sample_rate"].asCString()));
      // Every audio record reports 16 bits, whatever the codec.
      EXPECT_EQ(r.bits, 16u);
    }
    if (s.isMember("duration_ts") && s["duration_ts"].asInt64() > 0) {
      // The record's duration is in microseconds: 90000 ticks at a 1/90000 time base give 1000000.
      EXPECT_EQ(r.totalDuration, av_rescale_q(s["duration_ts"].asInt64(), timeBases.back(), AVRational{1, 1000000}));
    }
  }

  // Every packet in demux order, with its time in microseconds.
  const Json::Value& expected = probe["packets"];
  ASSERT_EQ(packets.size(), expected.size());
  bool firstVideo = true;
  for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
    const Json::Value& e = expected[i];
    const ReadPacket& p = packets[i];
    int index = e["stream_index"].asInt();
    ASSERT_EQ(p.streamIndex, index) << "packet " << i;
    // Packets without a pts fall back to their dts, and both sides are compared in microseconds.
    int64_t ts = e.isMember("pts") ? e["pts"].asInt64() : e["dts"].asInt64();
    EXPECT_EQ(p.pts, av_rescale_q(ts, timeBases[index], AVRational{1, 1000000})) << "packet " << i;
    // ffprobe's flags start with 'K' on key packets, for example "K__".
    bool probeKey = e["flags"].asString()[0] == 'K';
    if (records[index].type == 2) {
      // Audio passes through untouched, so its size must equal ffprobe's.
      EXPECT_EQ(static_cast<int>(p.bytes.size()), std::atoi(e["size"].asCString())) << "packet " << i;
      EXPECT_EQ(p.key, probeKey) << "packet " << i;
    } else {
      // Annex-B: every video packet starts with a start code.
      ASSERT_GE(p.bytes.size(), 4u);
      // Accepts a three-byte code 00 00 01 or a four-byte code 00 00 00 01.
      EXPECT_TRUE(p.bytes[0] == 0 && p.bytes[1] == 0 && (p.bytes[2] == 1 || (p.bytes[2] == 0 && p.bytes[3] == 1)));
      if (firstVideo) EXPECT_TRUE(p.key) << "the first video packet is an IDR";
      firstVideo = false;
      // x264 key frames are IDR pictures: the reader and ffprobe agree.
      if (c.videoCodec == 0) EXPECT_EQ(p.key, probeKey) << "packet " << i;
      if (p.key) EXPECT_TRUE(probeKey) << "packet " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QorInputReaderContainers, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

struct AnnexBCase {
  const char* name;
  // Indices 0, 1 and 5 are the MP4 H.264, MOV HEVC and Matroska H.264 cases.
  int container;  // index into kContainers
  const char* filter;
  const char* format;
};

class QorInputReaderAnnexB : public ::testing::TestWithParam<AnnexBCase> {};

TEST_P(QorInputReaderAnnexB, VideoBytesEqualFfmpegBitstreamFilter) {
  const AnnexBCase& c = GetParam();
  std::string path = MakeClip(kContainers[c.container]);
  qortest::TempDir dir("annexb");
  std::string raw = dir / "out.raw";
  // FFmpeg copies only the video through its own Annex-B filter into a raw elementary stream,
  // which the reader's joined video packets must match byte for byte.
  qortest::RunResult run = qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c:v", "copy",
                                         "-bsf:v", c.filter, "-f", c.format, raw});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string expected = qortest::ReadFile(raw);
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  std::string got;
  for (const ReadPacket& p : packets) {
    if (records[p.streamIndex].type == 1) got.append(p.bytes.begin(), p.bytes.end());
  }
  // The size is compared first so a mismatch gives a short report instead of a dump of both
  // buffers.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

const AnnexBCase kAnnexB[] = {
    {"Mp4H264", 0, "h264_mp4toannexb", "h264"},
    {"MovHevc", 1, "hevc_mp4toannexb", "hevc"},
    {"MkvH264", 5, "h264_mp4toannexb", "h264"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputReaderAnnexB, ::testing::ValuesIn(kAnnexB),
                         [](const ::testing::TestParamInfo<AnnexBCase>& info) { return info.param.name; });

// A default libx264 MP4 carries a long user-data SEI in front of its first
// IDR slice; that packet is still a key frame.
TEST(QorInputReader, KeyFrameFoundBehindLongSei) {
  // Without -g, libx264 keeps its default key-frame interval.
  std::string path = Clip("rd_h264_default.mp4", "320x240", 25, 1.0, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, {});
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  ASSERT_FALSE(packets.empty());
  const std::vector<uint8_t>& first = packets[0].bytes;
  // Find the IDR slice header: it lies past byte 500.
  size_t idr = 0;
  // Matches three-byte start codes, including the tail of four-byte ones, followed by a unit of
  // type 5, an IDR slice; idr is the index of its header byte.
  for (size_t p = 2; p + 1 < first.size(); ++p) {
    if (first[p - 2] == 0 && first[p - 1] == 0 && first[p] == 1 && (first[p + 1] & 0x1F) == 5) {
      idr = p + 1;
      break;
    }
  }
  EXPECT_GT(idr, 500u);
  EXPECT_TRUE(packets[0].key);
  int keys = 0;
  for (const ReadPacket& p : packets) keys += p.key ? 1 : 0;
  EXPECT_EQ(keys, 1);  // 25 frames, one GOP
}

// FLV tags: a header of 9 bytes and a 4-byte previous size, then tags of an
// 11-byte head, the body and a 4-byte trailing size.
struct FlvTag {
  uint8_t type;
  // The head's bytes 1 to 3 hold the body size, big-endian.
  std::string head;  // the 11 bytes
  std::string body;
};

bool ParseFlv(const std::string& bytes, std::string* header, std::vector<FlvTag>* tags) {
  // 13 bytes is the smallest valid file: the 9-byte header plus the first 4-byte previous size.
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return false;
  *header = bytes.substr(0, 13);
  size_t p = 13;
  while (p + 11 <= bytes.size()) {
    FlvTag tag;
    tag.type = static_cast<uint8_t>(bytes[p]);
    size_t size = (static_cast<uint8_t>(bytes[p + 1]) << 16) | (static_cast<uint8_t>(bytes[p + 2]) << 8) |
                  static_cast<uint8_t>(bytes[p + 3]);
    // A tag whose body or trailing size runs past the end makes the whole parse fail; fewer than
    // 11 leftover bytes simply end the loop.
    if (p + 11 + size + 4 > bytes.size()) return false;
    tag.head = bytes.substr(p, 11);
    tag.body = bytes.substr(p + 11, size);
    tags->push_back(tag);
    p += 11 + size + 4;
  }
  return true;
}

// Rewrites the head's 24-bit size from the body and appends 11 + size big-endian. For example, a
// 30-byte body gets a head size of 00 00 1E and a trailer of 00 00 00 29 (41).
std::string WriteFlvTag(FlvTag tag) {
  uint32_t size = static_cast<uint32_t>(tag.body.size());
  tag.head[1] = static_cast<char>(size >> 16);
  tag.head[2] = static_cast<char>(size >> 8);
  tag.head[3] = static_cast<char>(size);
  std::string out = tag.head + tag.body;
  uint32_t total = 11 + size;
  out.push_back(static_cast<char>(total >> 24));
  out.push_back(static_cast<char>(total >> 16));
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total));
  return out;
}

// Twenty-seven bytes: the signature test uses all of them, or only the first 26, as the AVC
// configuration.
const uint8_t kSignature[27] = {0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x13, 0x67, 0x42, 0x00, 0x1F, 0xDA, 0x00,
                                0xE4, 0x01, 0x1F, 0xF9, 0x50, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x0D, 0x88};

// An FLV whose AVC sequence header body is `config`.
std::string FlvWithVideoConfig(const std::string& name, const std::string& config) {
  std::string source = Clip("rd_sig_source.flv", "320x240", 25, 0.5, kX264, {});
  std::string header;
  std::vector<FlvTag> tags;
  EXPECT_TRUE(ParseFlv(qortest::ReadFile(source), &header, &tags));
  std::string out = header;
  for (FlvTag tag : tags) {
    // Type 9 is a video tag and a 0 at body[1] marks the AVC sequence header. Its first 5 bytes
    // (codec byte, packet type, composition time) stay and the configuration replaces the rest.
    if (tag.type == 9 && tag.body.size() > 5 && tag.body[1] == 0) tag.body = tag.body.substr(0, 5) + config;
    out += WriteFlvTag(tag);
  }
  std::string path = qortest::FixtureDir() + "/" + name;
  EXPECT_TRUE(qortest::WriteFile(path, out));
  return path;
}

struct SignatureCase {
  const char* name;
  int bytes;  // leading bytes of the signature used as the configuration
  int code;
};

class QorInputReaderSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(QorInputReaderSignature, CameraStreamIsRefused) {
  const SignatureCase& c = GetParam();
  LogCapture log(std::string("qi_sig_") + c.name);
  std::string config(reinterpret_cast<const char*>(kSignature), c.bytes);
  std::string path = FlvWithVideoConfig(std::string("rd_sig_") + c.name + ".flv", config);
  CQorFFReader reader;
  // The whole 27 bytes make Open return -1 and log the refusal; 26 bytes open normally.
  EXPECT_EQ(reader.Open(path.c_str(), 10), c.code);
  bool refused = log.Text().find("nonsupport zerinlive8k") != std::string::npos;
  EXPECT_EQ(refused, c.code == -1);
  QorPacket* packet = CreatePacket();
  if (c.code == 0) EXPECT_EQ(reader.Read(packet), 0);
  // A refused open leaves no streams behind.
  if (c.code != 0) EXPECT_EQ(reader.GetStreamCount(), 0);
  DeletePacket(packet);
  reader.Close();
}

const SignatureCase kSignatureCases[] = {{"Whole", 27, -1}, {"First26", 26, 0}};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputReaderSignature, ::testing::ValuesIn(kSignatureCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// Two FLV parts joined: the second one's script tag carries other display
// metadata, which the demuxer takes over mid-stream.
TEST(QorInputReader, DisplaySizeChangeAtKeyFrame) {
  LogCapture log("qi_display");
  // The first part outlasts the 5 s that probing reads, so the second part's
  // metadata comes while packets are read.
  std::string a = Clip("rd_disp_long_a.flv", "160x120", 10, 7.0, kX264, {},
                       {"-metadata", "displayWidth=3840", "-metadata", "displayHeight=1920"});
  std::string b = Clip("rd_disp_long_b.flv", "160x120", 10, 0.5, kX264, {},
                       {"-metadata", "displayWidth=1920", "-metadata", "displayHeight=960"});
  // The second file's first 13 bytes (FLV header and previous size) are cut so its tags follow
  // straight after the first file's.
  std::string bytes = qortest::ReadFile(a) + qortest::ReadFile(b).substr(13);
  std::string path = qortest::FixtureDir() + "/rd_disp_long_joined.flv";
  ASSERT_TRUE(qortest::WriteFile(path, bytes));

  CQorFFReader reader;
  ASSERT_EQ(reader.Open(path.c_str(), 10), 0);
  QorPacket* packet = CreatePacket();
  int r;
  int delivered = 0;
  while ((r = reader.Read(packet)) == 0) ++delivered;
  // The changed display size ends the read with -18 rather than the -9 of a plain end of input.
  EXPECT_EQ(r, -18) << log.Text();
  EXPECT_GE(delivered, 70);  // the first part's frames came through
  DeletePacket(packet);
  reader.Close();

  // Each part alone has constant metadata and reads to its end.
  std::vector<QorStreamInfo> records;
  int openCode = -100, lastCode = -100;
  ReadAll(a, &records, &openCode, &lastCode);
  EXPECT_EQ(openCode, 0);
  EXPECT_EQ(lastCode, -9);
}

TEST(QorInputReader, ReopenComparesCodecAndBitRate) {
  std::string first = Clip("rd_reopen_a.mp4", "320x240", 25, 0.5, {"-c:v", "libx264", "-b:v", "300k"}, {});
  std::string rate = Clip("rd_reopen_b.mp4", "320x240", 25, 0.5, {"-c:v", "libx264", "-b:v", "80k"}, {});
  std::string hevc = Clip("rd_reopen_c.mp4", "320x240", 25, 0.5, kX265, {});
  QorPacket* packet = CreatePacket();
  {
    CQorFFReader reader;
    // The reader keeps what its last Open saw across Close: the same clip opens again, and the
    // lower bit rate then gives -18.
    ASSERT_EQ(reader.Open(first.c_str(), 10), 0);
    reader.Close();
    ASSERT_EQ(reader.Open(first.c_str(), 10), 0);
    reader.Close();
    EXPECT_EQ(reader.Open(rate.c_str(), 10), -18);
    reader.Close();
    // A fresh reader has nothing to compare with.
    CQorFFReader fresh;
    EXPECT_EQ(fresh.Open(rate.c_str(), 10), 0);
    EXPECT_EQ(fresh.Read(packet), 0);
    fresh.Close();
  }
  {
    CQorFFReader reader;
    ASSERT_EQ(reader.Open(first.c_str(), 10), 0);
    reader.Close();
    // A codec change against the previous open gives -19.
    EXPECT_EQ(reader.Open(hevc.c_str(), 10), -19);
    reader.Close();
  }
  DeletePacket(packet);
}

TEST(QorInputReader, OtherStreamsAreCountedButNeverDelivered) {
  std::string srt = qortest::FixtureDir() + "/rd_subs.srt";
  qortest::WriteFile(srt, "1\n00:00:00,000 --> 00:00:00,400\nhello\n\n");
  std::string path = qortest::MediaFixture(
      "rd_subs.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.5", "-i", srt, "-map", "0:v",
                      "-map", "1:s", "-c:v", "libx264", "-c:s", "srt"});
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  ASSERT_EQ(records.size(), 2u);
  // The subtitle stream gets a record of type 0 with no extradata, but its packets are never
  // delivered.
  EXPECT_EQ(records[1].type, 0u);
  EXPECT_EQ(records[1].extradataSize, 0);
  // 0.5 s at 25 frames per second gives frames at 0 to 480 ms, 13 in all, all from stream 0.
  EXPECT_EQ(packets.size(), 13u);
  for (const ReadPacket& p : packets) EXPECT_EQ(p.streamIndex, 0);

  CQorFFReader reader;
  ASSERT_EQ(reader.Open(path.c_str(), 10), 0);
  QorStreamInfo info;
  // An index equal to the stream count, or a negative one, is refused with -10.
  EXPECT_EQ(reader.GetStreamInfo(&info, reader.GetStreamCount()), -10);
  EXPECT_EQ(reader.GetStreamInfo(&info, -1), -10);
  reader.Close();
}

// An HEVC elementary stream: FFmpeg's parser describes it, and the record's
// extradata is Annex-B with 4-byte start codes.
TEST(QorInputReader, RawHevcStreamIsDescribed) {
  std::string path = Clip("rd_raw.hevc", "352x288", 25, 0.5, kX265, {});
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].width, 352u);
  EXPECT_EQ(records[0].height, 288u);
  ASSERT_GE(records[0].extradataSize, 5);
  EXPECT_EQ(records[0].extradata[0], 0);
  EXPECT_EQ(records[0].extradata[1], 0);
  EXPECT_EQ(records[0].extradata[2], 0);
  EXPECT_EQ(records[0].extradata[3], 1);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets[0].key);
}

// An H.264 elementary stream written with 3-byte start codes: the record's
// extradata gets a fourth start-code byte in front.
TEST(QorInputReader, ThreeByteStartCodeExtradataIsCompleted) {
  std::string source = qortest::ReadFile(Clip("rd_raw4.h264", "160x120", 25, 0.4, kX264, {}));
  ASSERT_FALSE(source.empty());
  std::string three;
  // Replaces every 00 00 00 01 with 00 00 01; p += 3 plus the loop step skips all four bytes.
  for (size_t p = 0; p < source.size(); ++p) {
    if (p + 4 <= source.size() && source.compare(p, 4, std::string("\0\0\0\1", 4)) == 0) {
      three.append("\0\0\1", 3);
      p += 3;
    } else {
      three.push_back(source[p]);
    }
  }
  std::string path = qortest::FixtureDir() + "/rd_raw3.h264";
  ASSERT_TRUE(qortest::WriteFile(path, three));
  Json::Value probe = Probe(path, {"-show_streams", "-show_data"});
  std::vector<QorStreamInfo> records;
  int openCode = -100;
  std::vector<ReadPacket> packets = ReadAll(path, &records, &openCode);
  ASSERT_EQ(openCode, 0);
  ASSERT_EQ(records.size(), 1u);
  const QorStreamInfo& r = records[0];
  ASSERT_GE(r.extradataSize, 5);
  EXPECT_EQ(r.extradata[0], 0);
  EXPECT_EQ(r.extradata[1], 0);
  EXPECT_EQ(r.extradata[2], 0);
  EXPECT_EQ(r.extradata[3], 1);
  EXPECT_EQ(r.extradata[4] & 0x1F, 7);
  // The record's extradata is ffprobe's plus the one zero byte put in front.
  EXPECT_EQ(r.extradataSize, probe["streams"][0]["extradata_size"].asInt() + 1);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets[0].key);
}

TEST(QorInputReader, MissingFileAndSeek) {
  CQorFFReader reader;
  // A file that cannot be opened gives -2.
  EXPECT_EQ(reader.Open("/nonexistent/dir/clip.mp4", 10), -2);
  reader.Close();
  std::string path = Clip("rd_seek.mp4", "320x240", 25, 2.0, kX264, kAac);
  ASSERT_EQ(reader.Open(path.c_str(), 10), 0);
  // The position is in microseconds: 1000000 is 1 s.
  EXPECT_EQ(reader.Seek(1000000), 0);
  QorPacket* packet = CreatePacket();
  // The next video packet is the key frame at or before 1 s (GOP of 12).
  int r;
  // Skips audio packets until the first video packet, stream 0 in this MP4.
  while ((r = reader.Read(packet)) == 0 && packet->streamIndex != 0) {
  }
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(packet->keyFrame);
  EXPECT_LE(packet->pts, 1000000);
  // At 25 frames per second a frame lasts 40000 µs, so a key frame 12 frames back lies no earlier
  // than 1000000 - 480000 = 520000.
  EXPECT_GE(packet->pts, 1000000 - 12 * 40000);
  DeletePacket(packet);
  reader.Close();
}

// A listener that accepts in the kernel but never answers: Open gives up
// once its time-out (at least 10 s) has passed.
TEST(QorInputReader, SilentListenerTimesOut) {
  LogCapture log("qi_timeout");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A zeroed address leaves port 0, so bind picks a free port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog, the kernel completes the connection without accept, so the client connects and
  // then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/clip.mp4";
  auto open = std::async(std::launch::async, [&url] {
    CQorFFReader reader;
    // Open is asked for 1 s, but the log below must show a time-out of 10, so shorter time-outs
    // are raised.
    int r = reader.Open(url.c_str(), 1);
    reader.Close();
    return r;
  });
  // Forty seconds leaves room above the 10 s time-out before the test gives up waiting.
  ASSERT_EQ(open.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "Open did not give up";
  EXPECT_EQ(open.get(), -2);
  EXPECT_NE(log.Text().find("cost time:"), std::string::npos);
  EXPECT_NE(log.Text().find("timeout:10"), std::string::npos);
  ::close(fd);
}

struct OptionCase {
  const char* name;
  const char* url;
  int timeout;
  bool forceRtsp;
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::string> absent;
};

class QorInputReaderOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(QorInputReaderOptions, PerSchemeOptions) {
  const OptionCase& c = GetParam();
  std::string text;
  AVDictionary* options = nullptr;
  // MakeOpenOptions returns whether RTSP is forced and copies the URL into `text` unchanged.
  EXPECT_EQ(MakeOpenOptions(c.url, c.timeout, &text, &options), c.forceRtsp);
  EXPECT_EQ(text, c.url);
  for (const auto& kv : c.expected) {
    const AVDictionaryEntry* e = av_dict_get(options, kv.first.c_str(), nullptr, 0);
    ASSERT_NE(e, nullptr) << kv.first;
    EXPECT_STREQ(e->value, kv.second.c_str()) << kv.first;
  }
  for (const std::string& key : c.absent) EXPECT_EQ(av_dict_get(options, key.c_str(), nullptr, 0), nullptr) << key;
  av_dict_free(&options);
}

// Time-outs are set in microseconds: 10 s gives rw_timeout 10000000 for RTMP, and RTSP uses
// timeout instead. RTMP probes for 2 s and RTSP for 5 s. HTTPS adds certificate checking with a CA
// file, and a plain path gets only probe and buffer sizes.
const OptionCase kOptionCases[] = {
    {"Rtmp10", "rtmp://127.0.0.1/live/a", 10, false,
     {{"rw_timeout", "10000000"}, {"rtmp_live", "live"}, {"analyzeduration", "2000000"}, {"probesize", "4096000"},
      {"buffer_size", "409600"}},
     {"timeout", "stimeout"}},
    {"Rtmp30", "rtmp://127.0.0.1/live/a", 30, false, {{"rw_timeout", "30000000"}}, {"timeout"}},
    {"Rtsp15", "rtsp://127.0.0.1/cam", 15, true,
     {{"timeout", "15000000"}, {"analyzeduration", "5000000"}, {"probesize", "4096000"}},
     {"stimeout", "rw_timeout"}},
    {"Https", "https://127.0.0.1/a.mp4", 10, false,
     {{"tls_verify", "1"}, {"ca_file", "/etc/ssl/certs/ca-certificates.crt"}}, {"analyzeduration"}},
    {"File", "/tmp/a.mp4", 10, false, {{"probesize", "4096000"}, {"buffer_size", "409600"}},
     {"tls_verify", "analyzeduration", "timeout"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorInputReaderOptions, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(QorInputReader, RtmpTimeoutIsRaisedToTen) {
  LogCapture log("qi_rtmp_open");
  CQorFFReader reader;
  // Nothing listens on port 1, so Open fails with -2, and the log still shows the 5 s request
  // raised to 10.
  EXPECT_EQ(reader.Open("rtmp://127.0.0.1:1/live/none", 5), -2);
  reader.Close();
  EXPECT_NE(log.Text().find("open input url: rtmp://127.0.0.1:1/live/none, timeout=10"), std::string::npos)
      << log.Text();
}

// An HTTPS server with a self-signed certificate: refused while the
// certificate is checked, read once the check is turned off.
TEST(QorInputReader, HttpsVerifiesTheServerCertificate) {
  qortest::TempDir dir("tls");
  // A one-day self-signed certificate, whose issuer is not in the CA file the reader checks
  // against.
  qortest::RunResult cert =
      qortest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
  ASSERT_EQ(cert.exitCode, 0) << cert.err;
  std::string clip = Clip("rd_tls.mp4", "160x120", 25, 0.5, kX264, {});
  ASSERT_TRUE(qortest::WriteFile(dir / "clip.mp4", qortest::ReadFile(clip)));
  int port = qortest::FreePort();
  qortest::Child server;
  qortest::RunOptions options;
  options.cwd = dir.Path();
  // -WWW serves files from the working directory, so the path /clip.mp4 gives the copied clip.
  ASSERT_TRUE(server.Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            dir / "cert.pem", "-key", dir / "key.pem", "-WWW"},
                           "", options));
  ASSERT_TRUE(qortest::WaitForPort(port, 10000));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/clip.mp4";
  {
    CQorFFReader reader;
    // Refused while the certificate is checked.
    EXPECT_EQ(reader.Open(url.c_str(), 10), -2);
    reader.Close();
  }
  ::setenv("QOR_TLS_VERIFY", "0", 1);
  {
    CQorFFReader reader;
    EXPECT_EQ(reader.Open(url.c_str(), 10), 0);
    reader.Close();
  }
  ::unsetenv("QOR_TLS_VERIFY");
  server.Stop();
}

}  // namespace
