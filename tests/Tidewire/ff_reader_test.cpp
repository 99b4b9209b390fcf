// The plug-in's FFmpeg reader against media made by the ffmpeg command line,
// with ffprobe as the independent reader of the same files; the camera's
// stream recognised from an FLV file; the options per scheme; time-outs and
// the stop answer; certificate checks; masked URLs in the log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/dict.h>
}

#include "flv_camera.h"
#include "live_program.h"
#include "log_capture.h"
#include "one_client_rtmp_server.h"
#include "qortest/live_source.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "reader/camera_format.h"
#include "common/live_describe.h"
#include "reader/ff_reader.h"
#include "tw_test_util.h"

namespace {

using namespace std::chrono_literals;
using qortest_log::LogCapture;
using tidewire_pub::Bytes;
using twtest::Collector;
using twtest::Item;

std::string AvClip() {
  // H.264 + AAC + a subtitle stream, in Matroska.
  static const std::string srt = [] {
    std::string path = qortest::FixtureDir() + "/tw_subs.srt";
    qortest::WriteFile(path, "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n");
    return path;
  }();
  return qortest::MediaFixture(
      "tw_av_subs.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=2", "-i", srt, "-map", "0:v", "-map", "1:a",
                         "-map", "2:s", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s",
                         "srt", "-shortest"});
}

struct ProbedPacket {
  std::string type;  // "video" / "audio"
  int64_t ptsMs;
  bool key;
  int size;
};

// ffprobe's packets of the video and audio streams, in file order.
std::vector<ProbedPacket> Probe(const std::string& path) {
  qortest::RunResult r = qortest::Run({"ffprobe", "-v", "error", "-show_entries",
                                       "packet=codec_type,pts_time,dts_time,flags,size", "-of", "csv=p=0", path});
  std::vector<ProbedPacket> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string x;
    while (std::getline(fields, x, ',')) f.push_back(x);
    if (f.size() < 5 || (f[0] != "video" && f[0] != "audio")) continue;
    const std::string& t = f[1] != "N/A" ? f[1] : f[2];
    packets.push_back({f[0], static_cast<int64_t>(std::trunc(std::stod(t) * 1000 + 1e-6)),
                       f[4].find('K') != std::string::npos, std::stoi(f[3])});
  }
  return packets;
}

TEST(TidewireFFReader, ItemsMatchTheProbedPackets) {
  const std::string clip = AvClip();
  const auto probed = Probe(clip);
  ASSERT_FALSE(probed.empty());
  FFReader reader;
  ASSERT_EQ(reader.Open(clip.c_str(), 15), 0);
  EXPECT_EQ(reader.GetVideoWidth(), 320);
  EXPECT_EQ(reader.GetVideoHeight(), 240);
  EXPECT_EQ(reader.GetVideoCodecId(), 27);
  EXPECT_EQ(reader.GetAudioSampleRate(), 48000);
  EXPECT_EQ(reader.GetAudioChannels(), 1);
  EXPECT_EQ(reader.StreamCount(), 3);
  std::vector<uint8_t> extradata;
  EXPECT_TRUE(reader.GetVideoExtradata(extradata));
  EXPECT_TRUE(reader.GetAudioExtradata(extradata));  // the AudioSpecificConfig

  Collector collector;
  int result = 0;
  std::vector<int> sizes;
  while (true) {
    int bytes = -7;
    result = reader.Read(&bytes, collector.Handler());
    if (result != 0) {
      EXPECT_EQ(bytes, -7);  // untouched on failure
      break;
    }
    sizes.push_back(bytes);
  }
  EXPECT_EQ(result, -9);
  EXPECT_FALSE(reader.IsOpen());
  const auto items = collector.Items();
  ASSERT_EQ(items.size(), probed.size());  // nothing of the subtitle stream
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const ProbedPacket& p = probed[i];
    if (p.type == "video") {
      EXPECT_EQ(item.type, 0) << i;
      EXPECT_EQ(item.frameIndex, 1);
      EXPECT_EQ(item.key, p.key) << i;
      ASSERT_GE(item.data.size(), 4u);
      EXPECT_EQ(item.data[0] | item.data[1], 0) << "Annex B at " << i;
    } else {
      EXPECT_EQ(item.type, AUDIO_DATA) << i;
      EXPECT_FALSE(item.key);
      EXPECT_EQ(static_cast<int>(item.data.size()), p.size) << i;
    }
    EXPECT_EQ(item.pts, p.ptsMs) << i;
    EXPECT_EQ(item.unitPts, item.pts);
    EXPECT_EQ(sizes[i], static_cast<int>(item.data.size()));
  }
  // Getters of a reader that is no longer readable.
  EXPECT_EQ(reader.GetVideoWidth(), -1);
  EXPECT_EQ(reader.GetAudioChannels(), -1);
  EXPECT_FALSE(reader.GetVideoExtradata(extradata));
}

// The camera's stream in an FLV file: the flv demuxer hands the sequence
// header over as extradata, and Open answers 98.
std::string CameraFlv(const std::string& name, const Bytes& sequenceHeader, const std::vector<Bytes>& sections) {
  Bytes file = tidewire_pub::FlvFileHeader();
  auto append = [&file](const Bytes& b) { file.insert(file.end(), b.begin(), b.end()); };
  append(tidewire_pub::FlvTag(tidewire_pub::kTagVideo, 0, sequenceHeader));
  for (int i = 0; i < 10; ++i) {
    append(tidewire_pub::FlvTag(tidewire_pub::kTagVideo, static_cast<uint32_t>(i * 33),
                                tidewire_pub::CameraFrameBody(i == 0, sections, {})));
  }
  const std::string path = qortest::FixtureDir() + "/" + name;
  qortest::WriteFile(path, std::string(file.begin(), file.end()));
  return path;
}

TEST(TidewireFFReader, CameraStreamAnswers98WithItsExtraInformation) {
  auto streams = twtest::SubStreams(2, 320, 192, 10, 10);
  ASSERT_EQ(streams.size(), 2u);
  const Bytes config = streams[0].parameterSets;
  const Bytes extra = {'e', 'x', 't', 'r', 'a'};
  const std::string path =
      CameraFlv("tw_camera.flv", tidewire_pub::CameraSequenceHeaderBody(2, config, extra),
                {streams[0].units[0].bytes, streams[1].units[0].bytes});
  FFReader reader;
  EXPECT_EQ(reader.Open(path.c_str(), 15), kFFOpenZerinLive);
  EXPECT_TRUE(reader.IsZerinLive());
  EXPECT_FALSE(reader.IsOpen());
  uint8_t buffer[kZerinExtraInfoMax];
  int size = 0;
  ASSERT_TRUE(reader.GetZerinLiveExtraInfo(buffer, &size));
  EXPECT_EQ(Bytes(buffer, buffer + size), extra);
  const FFStreamInfo& video = reader.StreamInfo(0);
  EXPECT_EQ(video.id, 173);
  EXPECT_EQ(video.fps, 24);
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 192);
  // The record keeps the configuration of entry 0, nothing behind it.
  ASSERT_EQ(video.extradata_size, static_cast<int>(config.size()));
  EXPECT_EQ(Bytes(video.extradata, video.extradata + video.extradata_size), config);
}

// A live camera stream is told by its sequence header, before its first
// picture: a server that starts a new player's video at the next key frame
// (four seconds away here) sends the header and the sound first, and the
// open answers 98 while no picture has been sent.
TEST(TidewireFFReader, LiveCameraStreamIsToldBeforeItsFirstPicture) {
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = twtest::SubStreams(1, 320, 192, 120, 120);
  tidewire_pub::AacStream audio;
  ASSERT_EQ(options.subStreams.size(), 1u);
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  options.audio = &audio;
  twserver::OneClientServerOptions serverOptions;
  serverOptions.program = twserver::CameraProgram(options);
  twserver::OneClientRtmpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(std::move(serverOptions), &error)) << error;
  // The player joins after the loop's only key frame, at 0.
  ASSERT_TRUE(qortest::WaitUntil([&] { return server.NowMs() > 50; }, 10s));
  FFReader reader;
  EXPECT_EQ(reader.Open(server.Url().c_str(), 15), kFFOpenZerinLive);
  EXPECT_EQ(server.NewestVideoSentMs(), -1) << "the open waited for a picture";
  EXPECT_GT(server.TagsSent(), 0);
}

// An extended header whose entry 0 claims more bytes than the extradata
// holds: the copies stop at the extradata's end.
TEST(TidewireFFReader, CameraExtradataCopyIsBounded) {
  Bytes header = tidewire_pub::CameraSequenceHeaderBody(1, Bytes(40, 0x5A), {});
  // Entry 0's length (after the 5 tag bytes, 27 signature bytes and E).
  header[5 + 28] = 0x7F;
  header[5 + 29] = 0xFF;
  const std::string path = CameraFlv("tw_camera_long_entry.flv", header, {Bytes{0, 0, 0, 1, 0x26, 0x01, 0xAA}});
  FFReader reader;
  EXPECT_EQ(reader.Open(path.c_str(), 15), kFFOpenZerinLive);
  // The extradata: signature, entry count, entry 0 (its length field, four
  // bytes, 40 configuration bytes), entry 1's length: 76 bytes, so the copy
  // from byte 34 holds 42 bytes whatever entry 0 claims.
  const FFStreamInfo& video = reader.StreamInfo(0);
  EXPECT_EQ(video.extradata_size, 42);
  uint8_t buffer[kZerinExtraInfoMax];
  int size = 0;
  EXPECT_FALSE(reader.GetZerinLiveExtraInfo(buffer, &size));
}

// An H.264 FLV file whose fourth video tag carries a NAL length beyond its
// body: the bitstream filter refuses that packet, and the reader passes over
// it to the next one instead of handing on an empty packet (which the
// receiver would take as the end of the stream).
TEST(TidewireFFReader, RefusedPacketDoesNotEndTheStream) {
  const std::string source = qortest::MediaFixture(
      "tw_h264.flv", {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25:duration=1", "-c:v", "libx264", "-g", "5",
                      "-bf", "0", "-pix_fmt", "yuv420p"});
  std::string file = qortest::ReadFile(source);
  ASSERT_GT(file.size(), 13u);
  // Walk the tags: the 4th coded video frame gets a NAL length of 0x7FFFFFFF.
  size_t p = 13;
  int frames = 0;
  size_t spoiled = 0;
  while (p + 11 <= file.size()) {
    const auto* t = reinterpret_cast<const uint8_t*>(file.data() + p);
    const size_t body = (size_t{t[1]} << 16) | (size_t{t[2]} << 8) | t[3];
    if ((t[0] & 0x1F) == 9 && body > 9 && t[12] == 1 && ++frames == 4) {
      spoiled = p;
      file[p + 11 + 5] = 0x7F;
      file[p + 11 + 6] = static_cast<char>(0xFF);
      file[p + 11 + 7] = static_cast<char>(0xFF);
      file[p + 11 + 8] = static_cast<char>(0xFF);
    }
    p += 11 + body + 4;
  }
  ASSERT_NE(spoiled, 0u);
  const std::string path = qortest::FixtureDir() + "/tw_h264_spoiled.flv";
  ASSERT_TRUE(qortest::WriteFile(path, file));

  FFReader reader;
  ASSERT_EQ(reader.Open(path.c_str(), 15), 0);
  Collector collector;
  int result;
  int bytes = 0;
  int reads = 0;
  while ((result = reader.Read(&bytes, collector.Handler())) == 0) {
    ++reads;
    EXPECT_GT(bytes, 0);
  }
  EXPECT_EQ(result, -9);
  // 25 frames, one refused; every item carries data.
  EXPECT_EQ(collector.CountOfType(0), 24u);
  for (const Item& item : collector.Items()) EXPECT_FALSE(item.data.empty());
}

struct OptionCase {
  const char* name;
  const char* url;
  int timeout;
  bool tlsVerifyOff;
  bool forceRtsp;
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::string> absent;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class TidewireFFReaderOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TidewireFFReaderOptions, PerScheme) {
  const OptionCase& c = GetParam();
  if (c.tlsVerifyOff) ::setenv("QOR_TLS_VERIFY", "0", 1);
  std::string text;
  AVDictionary* options = nullptr;
  EXPECT_EQ(MakeFFReaderOptions(c.url, c.timeout, &text, &options), c.forceRtsp);
  ::unsetenv("QOR_TLS_VERIFY");
  // FFmpeg's own options, never the librtmp-style " timeout=.. live=1" suffix.
  EXPECT_EQ(text, c.url);
  for (const auto& kv : c.expected) {
    const AVDictionaryEntry* e = av_dict_get(options, kv.first.c_str(), nullptr, 0);
    ASSERT_NE(e, nullptr) << kv.first;
    EXPECT_STREQ(e->value, kv.second.c_str()) << kv.first;
  }
  for (const std::string& key : c.absent) EXPECT_EQ(av_dict_get(options, key.c_str(), nullptr, 0), nullptr) << key;
  av_dict_free(&options);
}

const std::vector<std::pair<std::string, std::string>> kCommon = {
    {"max_delay", "5000000"}, {"analyzeduration", "5000000"}, {"buffer_size", "40960000"}, {"probesize", "40960000"}};

std::vector<std::pair<std::string, std::string>> With(std::vector<std::pair<std::string, std::string>> extra) {
  extra.insert(extra.end(), kCommon.begin(), kCommon.end());
  return extra;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TidewireFFReaderOptions,
    ::testing::ValuesIn(std::vector<OptionCase>{
        {"Rtmp", "rtmp://127.0.0.1/live/a", 15, false, false, With({{"rw_timeout", "15000000"}, {"rtmp_live", "live"}}),
         {"timeout", "tls_verify"}},
        {"Rtsp", "rtsp://127.0.0.1/cam", 15, false, true, With({{"timeout", "15000000"}}), {"rw_timeout", "stimeout"}},
        {"Https", "https://127.0.0.1/a.flv", 15, false, false,
         With({{"tls_verify", "1"}, {"ca_file", "/etc/ssl/certs/ca-certificates.crt"}}), {"timeout"}},
        {"HttpsCheckOff", "https://127.0.0.1/a.flv", 15, true, false, kCommon, {"tls_verify", "ca_file"}},
        {"Http", "http://127.0.0.1/a.flv", 15, false, false, kCommon, {"tls_verify", "rw_timeout"}},
        {"File", "/tmp/a.mp4", 15, false, false, kCommon, {"tls_verify", "timeout"}},
    }),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_fd, 8);
    socklen_t length = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(m_fd); }
  int Port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A blocking open answers the receiver's stop, and the road decided
// elsewhere (the abandon check), at once instead of waiting for its
// time-out (15 s here).
TEST(TidewireFFReader, StopOrAbandonEndsABlockingOpen) {
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandon check" : "run flag");
    SilentServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/never";
    std::atomic<bool> running{true};
    std::atomic<bool> decided{false};
    FFReader reader;
    reader.SetRunFlag(&running);
    reader.SetAbandonCheck([&decided] { return decided.load(); });
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (abandon) {
        decided = true;
      } else {
        running = false;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(reader.Open(url.c_str(), 15), 0);
    const long long ms = qortest::ElapsedMs(start);
    stopper.join();
    // Well below the 15 s time-out: FFmpeg polls its interrupt callback
    // every 100 ms or so.
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(reader.Timeout(), 1);
  }
}

TEST(TidewireFFReader, HttpsVerifiesTheServerCertificate) {
  qortest::TempDir dir("twtls");
  qortest::RunResult cert =
      qortest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
  ASSERT_EQ(cert.exitCode, 0) << cert.err;
  ASSERT_TRUE(qortest::WriteFile(dir / "clip.mkv", qortest::ReadFile(AvClip())));
  const int port = qortest::FreePort();
  qortest::Child server;
  qortest::RunOptions options;
  options.cwd = dir.Path();
  ASSERT_TRUE(server.Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            dir / "cert.pem", "-key", dir / "key.pem", "-WWW"},
                           "", options));
  ASSERT_TRUE(qortest::WaitForPort(port, 10000));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/clip.mkv";
  {
    FFReader reader;
    EXPECT_EQ(reader.Open(url.c_str(), 10), -2);
  }
  ::setenv("QOR_TLS_VERIFY", "0", 1);
  {
    FFReader reader;
    EXPECT_EQ(reader.Open(url.c_str(), 10), 0);
  }
  ::unsetenv("QOR_TLS_VERIFY");
}

TEST(TidewireFFReader, UrlCredentialsAreMaskedInTheLog) {
  LogCapture log("tw_ff_mask");
  SilentServer closedSoon;
  const int port = qortest::FreePort();
  FFReader reader;
  const std::string url = "rtmp://viewer:s3cret@127.0.0.1:" + std::to_string(port) + "/live/cam?token=abc123";
  EXPECT_EQ(reader.Open(url.c_str(), 10), -2);
  const std::string text = log.Text();
  EXPECT_NE(text.find("open input url: rtmp://viewer:***@127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
}

// AudioSpecificConfigs as encoders write them: what they tell, and what only
// a decoder could (then the reader lets FFmpeg's probe decode).
TEST(TidewireFFReader, AacConfigRateAndChannels) {
  const struct {
    const char* name;
    Bytes asc;
    bool told;
    int rate, channels;
  } cases[] = {
      {"LC 48 kHz mono", {0x11, 0x88}, true, 48000, 1},
      {"LC 48 kHz stereo", {0x11, 0x90}, true, 48000, 2},
      {"LC 44.1 kHz stereo", {0x12, 0x10}, true, 44100, 2},
      {"LC 7350 Hz 5.1", {0x16, 0x30}, true, 7350, 6},
      {"LC 48 kHz 7.1", {0x11, 0xB8}, true, 48000, 8},
      {"explicit rate 12345 Hz stereo", {0x17, 0x80, 0x18, 0x1C, 0x90}, true, 12345, 2},
      {"escaped object type (ER AAC ELD) 48 kHz stereo", {0xF8, 0xE6, 0x40}, true, 48000, 2},
      {"program element channels", {0x11, 0x80}, false, 0, 0},
      {"explicit SBR (HE-AAC)", {0x29, 0x91, 0x88}, false, 0, 0},
      {"explicit PS (HE-AAC v2)", {0xE9, 0x90}, false, 0, 0},
      {"reserved frequency index", {0x16, 0x88}, false, 0, 0},
      {"one byte", {0x12}, false, 0, 0},
      {"explicit rate cut short", {0x17, 0x80, 0x18}, false, 0, 0},
  };
  for (const auto& c : cases) {
    int rate = -1, channels = -1;
    EXPECT_EQ(qor_common::AacConfigRateAndChannels(c.asc.data(), static_cast<int>(c.asc.size()), &rate, &channels), c.told)
        << c.name;
    if (!c.told) continue;
    EXPECT_EQ(rate, c.rate) << c.name;
    EXPECT_EQ(channels, c.channels) << c.name;
  }
  EXPECT_FALSE(qor_common::AacConfigRateAndChannels(nullptr, 2, nullptr, nullptr));
}

// Live inputs the reader describes from their codec data (the size from the
// SPS, the AAC rate and channels from its configuration, not FLV's flags)
// instead of FFmpeg's probe, which reads as long as it needs to decode a
// picture and then hands all it read over at once: the first second of video
// comes at the pace the server sends it, not in one burst. RTMP through
// nginx, FLV over HTTP from ffmpeg's own server, RTSP from GStreamer's.
class TidewireFFReaderLive : public ::testing::TestWithParam<qortest::LiveSourceCase> {
 protected:
  qortest::LiveSource source;
};

TEST_P(TidewireFFReaderLive, DescribedWithoutAProbeBacklog) {
  const qortest::LiveSourceCase& c = GetParam();
  const std::string url = source.Start(c.server, qortest::LiveSourceClip());
  ASSERT_FALSE(url.empty()) << source.Log();
  LogCapture log("tw_ff_live");
  FFReader reader;
  ASSERT_EQ(reader.Open(url.c_str(), 15), 0);
  EXPECT_NE(log.Text().find("streams described from their codec data"), std::string::npos);
  EXPECT_TRUE(reader.IsLive());
  EXPECT_EQ(reader.GetVideoWidth(), c.width);
  EXPECT_EQ(reader.GetVideoHeight(), c.height);
  EXPECT_EQ(reader.GetAudioSampleRate(), c.sampleRate);
  EXPECT_EQ(reader.GetAudioChannels(), c.channels);

  // Wall time and pts of the first 26 video packets handed over.
  Collector collector;
  std::vector<std::pair<long long, int64_t>> video;
  const auto start = std::chrono::steady_clock::now();
  while (video.size() < 26) {
    int bytes = 0;
    ASSERT_EQ(reader.Read(&bytes, collector.Handler()), 0);
    const auto items = collector.Items();
    if (!items.empty() && items.back().type == 0) video.emplace_back(qortest::ElapsedMs(start), items.back().pts);
  }
  const double ptsSpan = static_cast<double>(video.back().second - video.front().second);
  const double wallSpan = static_cast<double>(video.back().first - video.front().first);
  RecordProperty("wall_per_pts_percent", static_cast<int>(100 * wallSpan / ptsSpan));
  // A probe's backlog comes in one burst (wall span near 0); a stream read as
  // it arrives takes about its own duration. A generous floor for a loaded
  // machine, whose reads may lag and then catch up.
  EXPECT_GT(wallSpan, 0.4 * ptsSpan) << "the first second of video came in " << wallSpan << " ms";
}

INSTANTIATE_TEST_SUITE_P(Servers, TidewireFFReaderLive, ::testing::ValuesIn(qortest::kLiveSourceCases),
                         [](const ::testing::TestParamInfo<qortest::LiveSourceCase>& info) { return info.param.name; });

}  // namespace
