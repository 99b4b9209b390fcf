// The reader against real servers on 127.0.0.1: a progressive HTTP file
// served by nginx reads like the local file, a live RTMP stream published to
// nginx's rtmp application opens with FFmpeg's own RTMP client in live mode
// and delivers Annex-B video, and live RTMP, FLV over HTTP and RTSP inputs
// are described without a probe's backlog.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "media.h"
#include "qortest/env.h"
#include "qortest/live_source.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "reader/ff_reader.h"

namespace {

using qorinput::Clip;
using qorinput::ReadAll;
using qorinput::ReadPacket;
using qortest_log::LogCapture;

const std::vector<std::string> kVideo = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"};
const std::vector<std::string> kAudio = {"-c:a", "aac", "-b:a", "64k"};

TEST(QorInputServers, ProgressiveHttpReadsLikeTheFile) {
  std::string clip = Clip("srv_http.mp4", "320x240", 25, 1.0, kVideo, kAudio);
  qortest::TempDir root("www");
  ASSERT_TRUE(qortest::WriteFile(root / "clip.mp4", qortest::ReadFile(clip)));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  std::vector<QorStreamInfo> fileRecords, httpRecords;
  int fileCode = -100, httpCode = -100, last = -100;
  std::vector<ReadPacket> file = ReadAll(clip, &fileRecords, &fileCode);
  std::vector<ReadPacket> http = ReadAll(nginx.HttpUrl("clip.mp4"), &httpRecords, &httpCode, &last);
  ASSERT_EQ(fileCode, 0);
  ASSERT_EQ(httpCode, 0);
  EXPECT_EQ(last, -9);
  ASSERT_EQ(http.size(), file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    EXPECT_EQ(http[i].pts, file[i].pts);
    EXPECT_EQ(http[i].key, file[i].key);
    EXPECT_TRUE(http[i].bytes == file[i].bytes) << "packet " << i;
  }
  ASSERT_EQ(httpRecords.size(), 2u);
  EXPECT_EQ(httpRecords[0].width, 320u);
  EXPECT_EQ(httpRecords[1].samplerate, 48000u);
}

TEST(QorInputServers, LiveRtmpStreamOpensAndReads) {
  LogCapture log("qi_rtmp_live");
  std::string clip = Clip("srv_rtmp.flv", "320x240", 25, 6.0, kVideo, kAudio);
  qortest::TempDir root("www");
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  std::string url = nginx.RtmpUrl("cam");
  qortest::Child publisher;
  ASSERT_TRUE(publisher.Start(
      {"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv", url}));
  ASSERT_TRUE(qortest::WaitForStream(url, 60000)) << "nothing published";

  auto run = std::async(std::launch::async, [&] {
    CQorFFReader reader;
    int r = reader.Open(url.c_str(), 10);
    std::vector<QorStreamInfo> records;
    std::vector<ReadPacket> packets;
    if (r == 0) {
      for (int i = 0; i < reader.GetStreamCount(); ++i) {
        QorStreamInfo info;
        reader.GetStreamInfo(&info, i);
        records.push_back(info);
      }
      QorPacket* packet = CreatePacket();
      while (packets.size() < 150 && reader.Read(packet) == 0)
        packets.push_back({packet->streamIndex, packet->keyFrame != 0, packet->pts,
                           std::vector<uint8_t>(packet->data, packet->data + packet->size)});
      DeletePacket(packet);
    }
    reader.Close();
    return std::make_tuple(r, records, packets);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [code, records, packets] = run.get();
  publisher.Stop();
  ASSERT_EQ(code, 0) << log.Text();
  ASSERT_EQ(records.size(), 2u);
  int video = records[0].type == 1 ? 0 : 1;
  EXPECT_EQ(records[video].width, 320u);
  EXPECT_EQ(records[video].codecId, 0u);
  EXPECT_EQ(records[1 - video].type, 2u);
  EXPECT_EQ(packets.size(), 150u);
  int videoPackets = 0;
  for (const ReadPacket& p : packets) {
    if (p.streamIndex != video) continue;
    ++videoPackets;
    ASSERT_GE(p.bytes.size(), 4u);
    EXPECT_EQ(p.bytes[2] | p.bytes[3], 1);  // Annex-B start code
  }
  EXPECT_GT(videoPackets, 0);
  EXPECT_NE(log.Text().find("open input url: " + url + ", timeout=10"), std::string::npos);
}

// Live inputs described from their codec data (the size from the SPS, the
// AAC rate and channels from its configuration) instead of FFmpeg's probe,
// which reads as long as it needs to decode a picture and then hands all it
// read over at once: the first second of video comes at the pace the server
// sends it, not in one burst.
class QorInputLive : public ::testing::TestWithParam<qortest::LiveSourceCase> {
 protected:
  qortest::LiveSource source;
};

TEST_P(QorInputLive, DescribedWithoutAProbeBacklog) {
  const qortest::LiveSourceCase& c = GetParam();
  const std::string url = source.Start(c.server, qortest::LiveSourceClip());
  ASSERT_FALSE(url.empty()) << source.Log();
  LogCapture log("qi_live");
  CQorFFReader reader;
  ASSERT_EQ(reader.Open(url.c_str(), 15), 0) << log.Text();
  EXPECT_NE(log.Text().find("streams described from their codec data"), std::string::npos);
  int video = -1, audio = -1;
  std::vector<QorStreamInfo> records(static_cast<size_t>(reader.GetStreamCount()));
  for (int i = 0; i < reader.GetStreamCount(); ++i) {
    reader.GetStreamInfo(&records[static_cast<size_t>(i)], i);
    if (records[static_cast<size_t>(i)].type == QOR_STREAM_VIDEO) video = i;
    if (records[static_cast<size_t>(i)].type == QOR_STREAM_AUDIO) audio = i;
  }
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  EXPECT_EQ(records[static_cast<size_t>(video)].width, static_cast<uint32_t>(c.width));
  EXPECT_EQ(records[static_cast<size_t>(video)].height, static_cast<uint32_t>(c.height));
  EXPECT_GT(records[static_cast<size_t>(video)].extradataSize, 0);
  // FLV's metadata tells the rate; RTSP's SPS timing does.
  EXPECT_DOUBLE_EQ(records[static_cast<size_t>(video)].fps, 25.0);
  EXPECT_EQ(records[static_cast<size_t>(audio)].samplerate, static_cast<uint32_t>(c.sampleRate));
  EXPECT_EQ(records[static_cast<size_t>(audio)].channels, static_cast<uint32_t>(c.channels));

  // Wall time and pts of the first 26 video packets handed over.
  std::vector<std::pair<int64_t, int64_t>> times;
  QorPacket* packet = CreatePacket();
  const auto start = std::chrono::steady_clock::now();
  while (times.size() < 26) {
    ASSERT_EQ(reader.Read(packet), 0);
    if (packet->streamIndex == video)
      times.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count(),
                         packet->pts / 1000);
  }
  DeletePacket(packet);
  reader.Close();
  const double ptsSpan = static_cast<double>(times.back().second - times.front().second);
  const double wallSpan = static_cast<double>(times.back().first - times.front().first);
  // A probe's backlog comes in one burst (wall span near 0); a stream read as
  // it arrives takes about its own duration. A generous floor for a loaded
  // machine, whose reads may lag and then catch up.
  EXPECT_GT(wallSpan, 0.4 * ptsSpan) << "the first second of video came in " << wallSpan << " ms";
}

INSTANTIATE_TEST_SUITE_P(Servers, QorInputLive, ::testing::ValuesIn(qortest::kLiveSourceCases),
                         [](const ::testing::TestParamInfo<qortest::LiveSourceCase>& info) { return info.param.name; });

}  // namespace
