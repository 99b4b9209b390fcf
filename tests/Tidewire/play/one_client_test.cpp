// The plug-in against a camera that is its own RTMP server and serves one
// player at a time (tests/Tidewire/server), beside the same programs through
// nginx: the camera's live format (four HEVC sub-streams with side data and
// AAC) and a plain H.264 + AAC stream. Whichever of the plug-in's two
// connections the server takes first, and whether it keeps or refuses the
// other meanwhile, the road is decided on one connection at a time: the
// pictures and the sound come, the FFmpeg open is never waited out, and the
// server serves exactly the connections each order needs. Then hostile
// messages in the stream, and Release and unload while frames flow.
#include <dlfcn.h>

#include <memory>

#include "live_program.h"
#include "log_capture.h"
#include "one_client_rtmp_server.h"
#include "play_fixture.h"
#include "program_publisher.h"

namespace {

using namespace twplay;
using qortest_log::LogCapture;
using twserver::ClientKind;
using twserver::LiveProgram;
using twserver::OneClientRtmpServer;
using twserver::OneClientServerOptions;
using twserver::ProgramTag;
using Busy = OneClientServerOptions::Busy;

enum class Server { kNginx, kOneClient };
enum class Stream { kCamera, kPlain };

// The camera's stream: four 320x192 HEVC sub-streams of 2 s at 30 fps, a key
// frame a second, every frame with a stitch distance and every tenth with a
// command, and AAC at 48 kHz.
LiveProgram CameraStream(tidewire_pub::AacStream* audio) {
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = twtest::SubStreams(4, 320, 192, 60, 30);
  if (options.subStreams.size() != 4 || !tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), audio)) return {};
  options.audio = audio;
  options.extraInfo = {1, 2, 3, 4};
  options.sideData = [](int frame) {
    std::vector<tidewire_pub::SideRecord> records = {tidewire_pub::StitchDistanceRecord(1.0f + frame % 3)};
    if (frame % 10 == 0) records.push_back(tidewire_pub::PayloadRecord(-10, {'c', 'm', 'd'}));
    return records;
  };
  return twserver::CameraProgram(options);
}

// An ordinary stream: H.264 320x240 at 25 fps with AAC, 4 s, a key frame a
// second, as the ffmpeg command line writes FLV.
LiveProgram PlainStream() {
  const std::string clip = qortest::MediaFixture(
      "tw_oneclient_plain_4s.flv",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
       "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest", "-f", "flv"});
  LiveProgram program;
  twserver::FlvFileProgram(clip, &program);
  return program;
}

// One live source of a case: nginx with our publisher, or the one-client
// server.
class Source {
 public:
  bool Start(Server server, qortest::NginxServer& nginx, LiveProgram program, Busy busy = Busy::kQueue,
             ClientKind first = ClientKind::kAny) {
    std::string error;
    if (server == Server::kNginx) {
      url = nginx.RtmpUrl("oneclient");
      EXPECT_TRUE(publisher.Start(url, std::move(program), &error)) << error;
      return error.empty() && qortest::WaitForStream(url, 60000);
    }
    OneClientServerOptions options;
    options.program = std::move(program);
    options.busy = busy;
    options.first = first;
    EXPECT_TRUE(oneClient.Start(std::move(options), &error)) << error;
    url = oneClient.Url();
    return error.empty();
  }
  std::string url;
  twserver::ProgramPublisher publisher;
  OneClientRtmpServer oneClient;
};

class TidewireOneClient : public PlayTest {
 protected:
  bool Logged(const LogCapture& log, const char* text) { return log.Text().find(text) != std::string::npos; }
  int Shown() { return Debug().shown; }
  // Init, then pictures (more than 30 frames shown) and sound (more than 10
  // pulls served); the milliseconds from Init to the first picture.
  long long PlayUntilPicturesAndSound(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Init(url), 0);
    long long firstPicture = -1;
    EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > 0; }, 60s, 1ms)) << "no picture";
    firstPicture = qortest::ElapsedMs(start);
    const int64_t pulls = host.AudioPullsFilled();
    EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > 30 && host.AudioPullsFilled() > pulls + 10; }, 60s))
        << "shown " << Shown() << " pulls served " << host.AudioPullsFilled() - pulls;
    return firstPicture;
  }

  tidewire_pub::AacStream audio;
};

struct RoadCase {
  const char* name;
  Server server;
  Stream stream;
  Busy busy;
  ClientKind first;
  std::vector<ClientKind> served;  // one-client server: the connections it serves, in order
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class TidewireOneClientRoads : public TidewireOneClient, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(TidewireOneClientRoads, PicturesAndSoundOnOneConnectionAtATime) {
  const RoadCase& c = GetParam();
  LogCapture log(std::string("tw_oneclient_") + c.name);
  LiveProgram program = c.stream == Stream::kCamera ? CameraStream(&audio) : PlainStream();
  ASSERT_TRUE(program.Valid());
  ASSERT_TRUE(StartHost());
  Source source;
  ASSERT_TRUE(source.Start(c.server, nginx, std::move(program), c.busy, c.first));
  const long long firstPicture = PlayUntilPicturesAndSound(source.url);
  RecordProperty("first_picture_ms", static_cast<int>(firstPicture));

  EXPECT_EQ(Logged(log, "ZerinLiveReaderRun() start"), c.stream == Stream::kCamera);
  // Neither road waited out the other's connection.
  EXPECT_FALSE(Logged(log, "cost time:")) << "the FFmpeg open ran into its time-out";
  EXPECT_FALSE(Logged(log, "rtmp open failed ret: -35"));
  if (c.server == Server::kOneClient) {
    std::vector<ClientKind> served = source.oneClient.Served();
    std::string kinds;
    for (ClientKind kind : served) kinds += std::string(twserver::ClientKindName(kind)) + " ";
    EXPECT_EQ(served, c.served) << "served: " << kinds;
    RecordProperty("refused", source.oneClient.Refused());
  }
  EXPECT_EQ(twtest::StateOf(host).first, 2);
}

const ClientKind kLib = ClientKind::kLibrtmp;
const ClientKind kFF = ClientKind::kFFmpeg;
const ClientKind kAny = ClientKind::kAny;
const RoadCase kRoadCases[] = {
    {"NginxCamera", Server::kNginx, Stream::kCamera, Busy::kQueue, kAny, {}},
    {"NginxPlain", Server::kNginx, Stream::kPlain, Busy::kQueue, kAny, {}},
    {"QueueCameraReaderFirstCamera", Server::kOneClient, Stream::kCamera, Busy::kQueue, kLib, {kLib}},
    {"QueueFFmpegFirstCamera", Server::kOneClient, Stream::kCamera, Busy::kQueue, kFF, {kFF, kLib}},
    {"RefuseCameraReaderFirstCamera", Server::kOneClient, Stream::kCamera, Busy::kRefuse, kLib, {kLib}},
    {"RefuseFFmpegFirstCamera", Server::kOneClient, Stream::kCamera, Busy::kRefuse, kFF, {kFF, kLib}},
    {"QueueCameraReaderFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kQueue, kLib, {kLib, kFF}},
    {"QueueFFmpegFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kQueue, kFF, {kFF}},
    {"RefuseCameraReaderFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kRefuse, kLib, {kLib, kFF}},
    {"RefuseFFmpegFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kRefuse, kFF, {kFF}},
};
INSTANTIATE_TEST_SUITE_P(Servers, TidewireOneClientRoads, ::testing::ValuesIn(kRoadCases),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

}  // namespace
