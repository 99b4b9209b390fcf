#include "common/ffmpeg_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "log_capture.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"

namespace {

using qortest_log::LogCapture;

// The message without its "[function,line]" head; empty when the line is
// not from `function`.
std::string Body(const std::string& message, const std::string& function) {
  std::string head = "[" + function + ",";
  if (message.compare(0, head.size(), head) != 0) return "";
  size_t close = message.find(']');
  return message.substr(close + 1);
}

std::vector<std::string> BodiesOf(const LogCapture& log, const std::string& function) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.compare(0, function.size() + 1, "[" + function) == 0) out.push_back(Body(m, function));
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t n) {
  std::string s;
  char pair[4];
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x ", bytes[i]);
    s += pair;
  }
  return s;
}

struct DumpCase {
  const char* name;
  int size;   // bytes handed over
  int limit;  // printData's limit
  int pairs;  // pairs expected in the dump line
};

class CommonPrintDataTable : public ::testing::TestWithParam<DumpCase> {};

TEST_P(CommonPrintDataTable, WritesMarkersSizeAndCappedPairs) {
  const DumpCase& c = GetParam();
  std::vector<uint8_t> bytes(c.size > 0 ? c.size : 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  LogCapture log(std::string("printdata_") + c.name);
  printData(bytes.data(), c.size, c.limit);
  std::vector<std::string> lines = BodiesOf(log, "printData");
  ASSERT_EQ(lines.size(), 4u) << log.Text();
  EXPECT_EQ(lines[0], ">--------------------data----------------------");
  EXPECT_EQ(lines[1], "data_size = " + std::to_string(c.size) + " ");
  EXPECT_EQ(lines[2], Hex(bytes, c.pairs > 0 ? c.pairs : 0));
  EXPECT_EQ(lines[3], "--------------------data----------------------<");
}

const DumpCase kDumpCases[] = {
    {"Short", 4, 200, 4},
    {"CappedAt200", 300, 200, 200},
    {"CappedAt100", 300, 100, 100},
    {"NoLimit", 300, kPrintDataNoLimit, 300},
    {"Empty", 0, 200, 0},
    {"NegativeSize", -5, 200, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CommonPrintDataTable, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST(CommonPrintData, StartCodeDumpsAsLowerCasePairs) {
  LogCapture log("printdata_startcode");
  const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x67};
  printData(bytes, 4);
  std::vector<std::string> lines = BodiesOf(log, "printData");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "00 00 01 67 ");
}

TEST(CommonFfpLogCallback, ForwardsErrorsAtInfoAndDropsDebug) {
  LogCapture log("ffp_levels");
  av_log_set_callback(ffp_log_callback);
  ASSERT_EQ(av_log_get_level(), AV_LOG_INFO);  // FFmpeg's default, unchanged
  av_log(nullptr, AV_LOG_DEBUG, "debug-marker %d\n", 1);
  av_log(nullptr, AV_LOG_ERROR, "error-marker %d\n", 7);
  av_log_set_callback(av_log_default_callback);
  std::string text = log.Text();
  EXPECT_EQ(text.find("debug-marker"), std::string::npos);
  size_t at = text.find("ff_log:error-marker 7");
  ASSERT_NE(at, std::string::npos) << text;
  size_t lineStart = text.rfind('\n', at);
  std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
  EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
  EXPECT_NE(line.find("[ffp_log_callback,"), std::string::npos) << line;
}

TEST(CommonFfpLogCallback, MasksCredentialsFFmpegEchoes) {
  LogCapture log("ffp_mask");
  av_log_set_callback(ffp_log_callback);
  // What FFmpeg's own open failure looks like when it names the input.
  av_log(nullptr, AV_LOG_ERROR, "%s: Connection refused\n", "rtsp://admin:hunter2@127.0.0.1:1/cam?auth=xyz");
  av_log_set_callback(av_log_default_callback);
  std::string text = log.Text();
  EXPECT_NE(text.find("ff_log:rtsp://admin:***@127.0.0.1:1/cam?auth=***: Connection refused"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("xyz"), std::string::npos);
}

// Another library's (or the host's) callback, installed after ours.
int g_othersMessages = 0;
void OthersCallback(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) ++g_othersMessages;
}

// Before a library that installed ffp_log_callback goes: FFmpeg's default is
// put back when ours is still installed, and a callback installed since is
// left where it is.
TEST(CommonFfpLogCallback, PutBackOnlyWhileOursIsInstalled) {
  LogCapture log("ffp_put_back");
  av_log_set_callback(ffp_log_callback);
  ffp_log_put_back();
  av_log(nullptr, AV_LOG_ERROR, "after-put-back-marker\n");
  EXPECT_EQ(log.Text().find("after-put-back-marker"), std::string::npos) << "ours is still installed";

  av_log_set_callback(ffp_log_callback);
  av_log_set_callback(OthersCallback);
  g_othersMessages = 0;
  ffp_log_put_back();
  av_log(nullptr, AV_LOG_ERROR, "still-theirs-marker\n");
  EXPECT_EQ(g_othersMessages, 1);
  av_log_set_callback(av_log_default_callback);
  EXPECT_EQ(log.Text().find("ff_log:"), std::string::npos) << "the question was logged";
}

// ffprobe's view of one stream: key=value lines of -show_streams, plus the
// extradata bytes of -show_data.
struct ProbedStream {
  std::map<std::string, std::string> fields;
  std::vector<uint8_t> extradata;
};

std::vector<ProbedStream> Probe(const std::string& path) {
  qortest::RunResult r = qortest::Run({"ffprobe", "-v", "error", "-show_streams", "-show_data", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<ProbedStream> streams;
  std::istringstream in(r.out);
  std::string line;
  bool inExtradata = false;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      streams.emplace_back();
      continue;
    }
    if (streams.empty()) continue;
    if (inExtradata) {
      if (line.size() < 10 || line[8] != ':') {
        inExtradata = false;
      } else {
        std::string hex = line.substr(10, 40);
        std::string digits;
        for (char ch : hex)
          if (ch != ' ') digits += ch;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
          streams.back().extradata.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        continue;
      }
    }
    if (line == "extradata=") {
      inExtradata = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) streams.back().fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return streams;
}

std::map<std::string, std::string> DumpFields(const std::vector<std::string>& bodies) {
  std::map<std::string, std::string> out;
  for (const auto& b : bodies) {
    size_t eq = b.find(" = ");
    if (eq != std::string::npos && out.count(b.substr(0, eq)) == 0) out[b.substr(0, eq)] = b.substr(eq + 3);
  }
  return out;
}

int IntOrZero(const std::string& s) { return (s.empty() || s == "N/A") ? 0 : std::stoi(s); }

std::string NameOr(const char* name) { return name ? name : "unknown"; }

TEST(CommonPrintAVCodecParameters, MatchesFfprobeFieldByField) {
  std::string clip = qortest::MediaFixture(
      "diag_h264_aac.mp4", {"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=1", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  ASSERT_FALSE(clip.empty());
  std::vector<ProbedStream> probed = Probe(clip);
  ASSERT_EQ(probed.size(), 2u);

  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, clip.c_str(), nullptr, nullptr), 0);
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&input, avformat_close_input);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  ASSERT_EQ(input->nb_streams, 2u);

  for (unsigned i = 0; i < input->nb_streams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const AVCodecParameters* par = input->streams[i]->codecpar;
    const auto& want = probed[i].fields;
    LogCapture log("codecpar_" + std::to_string(i));
    PrintAVCodecParameters(par);
    std::vector<std::string> bodies = BodiesOf(log, "PrintAVCodecParameters");
    std::map<std::string, std::string> got = DumpFields(bodies);

    EXPECT_EQ(want.at("codec_type"), av_get_media_type_string(static_cast<AVMediaType>(std::stoi(got["codec_type"]))));
    EXPECT_EQ(want.at("codec_name"), avcodec_get_name(static_cast<AVCodecID>(std::stoi(got["codec_id"]))));
    EXPECT_EQ(std::stoul(want.at("codec_tag"), nullptr, 16), std::stoul(got["codec_tag"]));
    EXPECT_EQ(want.at("bit_rate"), got["bit_rate"]);
    EXPECT_EQ(IntOrZero(want.at("bits_per_raw_sample")), std::stoi(got["bits_per_raw_sample"]));

    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Start, 8 common, 12 video, "extradata:", end; plus printData's 4.
      ASSERT_EQ(bodies.size() + BodiesOf(log, "printData").size(), 27u);
      EXPECT_EQ(want.at("level"), got["level"]);
      EXPECT_EQ(want.at("width"), got["width"]);
      EXPECT_EQ(want.at("height"), got["height"]);
      EXPECT_EQ(want.at("pix_fmt"), av_get_pix_fmt_name(static_cast<AVPixelFormat>(std::stoi(got["format"]))));
      EXPECT_EQ(want.at("color_range"), NameOr(av_color_range_name(static_cast<AVColorRange>(std::stoi(got["color_range"])))));
      EXPECT_EQ(want.at("color_space"), NameOr(av_color_space_name(static_cast<AVColorSpace>(std::stoi(got["color_space"])))));
      EXPECT_EQ(want.at("color_primaries"),
                NameOr(av_color_primaries_name(static_cast<AVColorPrimaries>(std::stoi(got["color_primaries"])))));
      EXPECT_EQ(want.at("color_transfer"),
                NameOr(av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(std::stoi(got["color_trc"])))));
      EXPECT_EQ(want.at("chroma_location"),
                NameOr(av_chroma_location_name(static_cast<AVChromaLocation>(std::stoi(got["chroma_location"])))));
      EXPECT_EQ(want.at("field_order") == "progressive", std::stoi(got["field_order"]) == AV_FIELD_PROGRESSIVE);
      EXPECT_EQ(want.at("sample_aspect_ratio"),
                got["sample_aspect_ratio.num"] + ":" + got["sample_aspect_ratio.den"]);
    } else {
      ASSERT_EQ(par->codec_type, AVMEDIA_TYPE_AUDIO);
      ASSERT_EQ(bodies.size() + BodiesOf(log, "printData").size(), 24u);
      EXPECT_EQ(want.at("sample_fmt"), av_get_sample_fmt_name(static_cast<AVSampleFormat>(std::stoi(got["format"]))));
      EXPECT_EQ(want.at("sample_rate"), got["sample_rate"]);
      EXPECT_EQ(want.at("channels"), got["channels"]);
      AVChannelLayout layout;
      ASSERT_EQ(av_channel_layout_from_mask(&layout, std::stoull(got["channel_layout"])), 0);
      char name[64];
      av_channel_layout_describe(&layout, name, sizeof name);
      EXPECT_EQ(want.at("channel_layout"), name);
    }
    // The extradata dump equals ffprobe's bytes, capped at 200.
    EXPECT_EQ(want.at("extradata_size"), std::to_string(par->extradata_size));
    EXPECT_EQ(bodies.front(), "----------------------------AVCodecParameters-------------------------start");
    EXPECT_EQ(bodies.back(), "----------------------------AVCodecParameters-------------------------end");
    std::vector<std::string> dump = BodiesOf(log, "printData");
    ASSERT_EQ(dump.size(), 4u);
    EXPECT_EQ(dump[1], "data_size = " + want.at("extradata_size") + " ");
    EXPECT_EQ(dump[2], Hex(probed[i].extradata, 200));
  }
}

TEST(CommonPrintAVCodecParameters, DataStreamWritesCommonFieldsOnly) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_DATA;
  LogCapture log("codecpar_data");
  PrintAVCodecParameters(par);
  avcodec_parameters_free(&par);
  std::vector<std::string> all = log.Messages();
  EXPECT_EQ(BodiesOf(log, "PrintAVCodecParameters").size() + BodiesOf(log, "printData").size(), 15u);
  EXPECT_EQ(all.size(), 15u);
}

}  // namespace
