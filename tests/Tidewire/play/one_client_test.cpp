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
using tidewire_host::HostCallbacks;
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

// One live source of a case: nginx (its application without HLS) with our
// publisher, or the one-client server.
class Source {
 public:
  bool Start(Server server, qortest::NginxServer& nginx, LiveProgram program, Busy busy = Busy::kQueue,
             ClientKind first = ClientKind::kAny, int lingerMs = 0) {
    std::string error;
    if (server == Server::kNginx) {
      url = nginx.RelayUrl("oneclient");
      EXPECT_TRUE(publisher.Start(url, std::move(program), &error)) << error;
      // nginx holds a player that comes before the publisher until it comes.
      return error.empty() && qortest::WaitUntil([this] { return publisher.TagsSent() > 0; }, 60s);
    }
    OneClientServerOptions options;
    options.program = std::move(program);
    options.busy = busy;
    options.first = first;
    options.lingerMs = lingerMs;
    EXPECT_TRUE(oneClient.Start(std::move(options), &error)) << error;
    url = oneClient.Url();
    return error.empty();
  }
  int64_t MarkedSent() const { return publisher.MarkedSent() + oneClient.MarkedSent(); }
  std::string url;
  twserver::ProgramPublisher publisher;
  OneClientRtmpServer oneClient;
};

class TidewireOneClient : public PlayTest {
 protected:
  LiveProgram ProgramOf(Stream stream) { return stream == Stream::kCamera ? CameraStream(&audio) : PlainStream(); }
  // The host, and `source` serving `program`; false with the failure
  // recorded.
  bool StartCase(Source& source, Server server, LiveProgram program, Busy busy = Busy::kQueue,
                 ClientKind first = ClientKind::kAny, int lingerMs = 0) {
    EXPECT_TRUE(program.Valid()) << "no program";
    return program.Valid() && StartHost() && source.Start(server, nginx, std::move(program), busy, first, lingerMs);
  }
  bool Logged(const LogCapture& log, const char* text) { return log.Text().find(text) != std::string::npos; }
  int Shown() { return Debug().shown; }
  // Init, then pictures (more than 30 frames shown) and sound (more than 10
  // pulls served); the milliseconds from Init to the first picture.
  long long PlayUntilPicturesAndSound(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Init(url), 0);
    EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > 0; }, 60s, 1ms)) << "no picture";
    const long long firstPicture = qortest::ElapsedMs(start);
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
  int lingerMs = 0;                // the server takes a closed connection in this late
  int refusedAtLeast = 0;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class TidewireOneClientRoads : public TidewireOneClient, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(TidewireOneClientRoads, PicturesAndSoundOnOneConnectionAtATime) {
  const RoadCase& c = GetParam();
  LogCapture log(std::string("tw_oneclient_") + c.name);
  Source source;
  ASSERT_TRUE(StartCase(source, c.server, ProgramOf(c.stream), c.busy, c.first, c.lingerMs));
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
    EXPECT_GE(source.oneClient.Refused(), c.refusedAtLeast);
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
    // The camera road's own connection, made right after the FFmpeg reader
    // closed its, is turned away too while the server takes that close in.
    {"RefuseFFmpegFirstCameraSlowServer", Server::kOneClient, Stream::kCamera, Busy::kRefuse, kFF, {kFF, kLib}, 150,
     2},
    {"QueueCameraReaderFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kQueue, kLib, {kLib, kFF}},
    {"QueueFFmpegFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kQueue, kFF, {kFF}},
    {"RefuseCameraReaderFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kRefuse, kLib, {kLib, kFF}},
    {"RefuseFFmpegFirstPlain", Server::kOneClient, Stream::kPlain, Busy::kRefuse, kFF, {kFF}},
};
INSTANTIATE_TEST_SUITE_P(Servers, TidewireOneClientRoads, ::testing::ValuesIn(kRoadCases),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// Hostile messages a server may send, as one burst at `timeMs` of the loop:
// FLV tags the readers must turn away, and RTMP messages that no player asked
// for (only our own server sends those; a relay passes on FLV tags only).
std::vector<ProgramTag> HostileBurst(Stream stream, int64_t timeMs) {
  using namespace tidewire_pub;
  std::vector<ProgramTag> tags;
  auto add = [&](int type, Bytes body) { tags.push_back({type, timeMs, std::move(body), false, true}); };
  Bytes noise(3000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  const Bytes garbageSection = [&] {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), noise.begin(), noise.begin() + 700);
    return b;
  }();
  // Both roads: tags of no known kind, empty and one-byte bodies, another
  // video codec, sound that is not AAC, garbage AAC, script data that is not
  // AMF.
  add(kTagVideo, {});
  add(kTagVideo, {0x13, 0x01, 0, 0, 0, 1, 2, 3});
  add(kTagVideo, {0x17, 0x05, 0, 0, 0});
  add(kTagAudio, {});
  add(kTagAudio, {0xAF});
  add(kTagAudio, {0xAF, 0x07, 1, 2});
  add(kTagAudio, {0x2F, 0x01, 0xFF, 0xFB, 0x90});
  add(kTagAudio, AacBody(1, Bytes(noise.begin(), noise.begin() + 300)));
  add(kTagScript, Bytes(noise.begin(), noise.begin() + 64));
  add(kTagScript, {0x02, 0xFF, 0xFF});
  if (stream == Stream::kCamera) {
    // The camera's format, broken every way the reader checks.
    Bytes frame = CameraFrameBody(false, {garbageSection, garbageSection, garbageSection, garbageSection}, {});
    Bytes badTrailer = frame;
    badTrailer[badTrailer.size() - 3] = 0xFF;  // record area larger than the frame
    add(kTagVideo, badTrailer);
    Bytes badRecord = frame;
    badRecord[badRecord.size() - 8 - 4 * 5] = 0x55;  // a record not starting with 0xAA
    add(kTagVideo, badRecord);
    add(kTagVideo, CameraFrameBody(false, {garbageSection, garbageSection}, {}, {7, 200}));
    Bytes hugeSection = CameraFrameBody(false, {garbageSection}, {});
    hugeSection[hugeSection.size() - 8 - 3] = 0xFF;  // section 0 claims 16 MB
    add(kTagVideo, hugeSection);
    add(kTagVideo, CameraFrameBody(false, {garbageSection, garbageSection, garbageSection, garbageSection},
                                   {PayloadRecord(-8, {1, 2}), PayloadRecord(-10, {}), PayloadRecord(-20, {9, 9}),
                                    PayloadRecord(-6, Bytes(noise.begin(), noise.begin() + 2000))}));
    Bytes header = CameraSequenceHeaderBody(4, Bytes(noise.begin(), noise.begin() + 40), {});
    add(kTagVideo, Bytes(header.begin(), header.begin() + 45));  // cut inside entry 0
    add(kTagVideo, {0x17, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1});  // end of sequence longer than its tag
    add(kTagVideo, {0x27, 0x01, 0, 0, 0, 0x12, 0x34});                  // coded frame shorter than a trailer
  } else {
    // Coded frames that are not H.264, a frame of one byte.
    Bytes frame = {0x27, 0x01, 0, 0, 0};
    frame.insert(frame.end(), noise.begin(), noise.begin() + 900);
    add(kTagVideo, frame);
    add(kTagVideo, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 9});
    add(kTagVideo, {0x27});
  }
  // RTMP messages nobody asked for: an unknown type, commands that are not
  // AMF or name nothing known, a ping the player answers, an unknown user
  // control event, bandwidth and acknowledgement messages, shared objects
  // and AMF3 data. (A command cut inside its AMF values is left out: librtmp
  // leaks the values it decoded before the cut.)
  add(0x1F, Bytes(noise.begin(), noise.begin() + 100));
  add(20, Bytes(noise.begin(), noise.begin() + 50));
  add(20, {0x02, 0x00, 0x05, 'o', 'n', 'F', 'o', 'o', 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x05});
  add(4, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34});
  add(4, {0x00, 0x7F, 1, 2, 3, 4});
  add(5, {0x00, 0x26, 0x25, 0xA0});
  add(6, {0x00, 0x26, 0x25, 0xA0, 0x02});
  add(3, {0x00, 0x00, 0x10, 0x00});
  add(19, Bytes(noise.begin(), noise.begin() + 80));
  add(15, Bytes(noise.begin(), noise.begin() + 30));
  add(17, {0x00, 0x02, 0x00, 0x03, 'b', 'a', 'd'});
  return tags;
}

struct ServerCase {
  const char* name;
  Server server;
  Stream stream;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

const ServerCase kServerCases[] = {
    {"NginxCamera", Server::kNginx, Stream::kCamera},
    {"NginxPlain", Server::kNginx, Stream::kPlain},
    {"OneClientCamera", Server::kOneClient, Stream::kCamera},
    {"OneClientPlain", Server::kOneClient, Stream::kPlain},
};

class TidewireOneClientServers : public TidewireOneClient, public ::testing::WithParamInterface<ServerCase> {};

// The hostile burst comes once a loop (every 2 s of the camera's stream,
// every 4 s of the plain one): after two bursts the pictures and the sound
// still flow on and the state is 2.
TEST_P(TidewireOneClientServers, HostileMessagesAreSurvived) {
  const ServerCase& c = GetParam();
  LogCapture log(std::string("tw_hostile_") + c.name);
  LiveProgram program = ProgramOf(c.stream);
  const std::vector<ProgramTag> burst = HostileBurst(c.stream, program.periodMs * 3 / 4);
  for (const ProgramTag& tag : burst) program.Insert(tag);
  int64_t relayed = 0;
  for (const ProgramTag& tag : burst) relayed += tag.type == 8 || tag.type == 9 || tag.type == 18;
  const int64_t perBurst = c.server == Server::kNginx ? relayed : static_cast<int64_t>(burst.size());
  Source source;
  ASSERT_TRUE(StartCase(source, c.server, std::move(program)));
  PlayUntilPicturesAndSound(source.url);

  const int64_t marked = source.MarkedSent();
  ASSERT_TRUE(qortest::WaitUntil([&] { return source.MarkedSent() >= marked + 2 * perBurst; }, 60s))
      << (source.publisher.Failed() ? "the publisher failed" : "");
  const int shown = Shown();
  const int64_t pulls = host.AudioPullsFilled();
  EXPECT_TRUE(qortest::WaitUntil([&] { return Shown() > shown + 30 && host.AudioPullsFilled() > pulls + 10; }, 60s))
      << "shown " << Shown() - shown << " pulls served " << host.AudioPullsFilled() - pulls;
  EXPECT_TRUE(qortest::WaitUntil([&] { return twtest::StateOf(host).first == 2; }, 30s));
  if (c.stream == Stream::kCamera) {
    // The burst reached the camera reader (through nginx as well).
    EXPECT_TRUE(Logged(log, "codec ID is not 7 or 12"));
    EXPECT_TRUE(Logged(log, "infoData must start with 0xAA"));
  }
}

// Release while frames flow; a new receiver is served by the same server
// (the one-client server only once the old connection has ended), and the
// library is unloaded under it while its frames flow.
TEST_P(TidewireOneClientServers, ReleaseAndUnloadWhileFramesFlow) {
  const ServerCase& c = GetParam();
  LogCapture log(std::string("tw_unload_") + c.name);
  Source source;
  ASSERT_TRUE(StartCase(source, c.server, ProgramOf(c.stream)));
  PlayUntilPicturesAndSound(source.url);

  ASSERT_TRUE(ReleaseAndWait());
  EXPECT_TRUE(Logged(log, "DecodeUtil release end"));
  HostCallbacks::Clear();
  PlayUntilPicturesAndSound(source.url);
  if (c.server == Server::kOneClient) EXPECT_GE(source.oneClient.Played(), 2);

  host.Unload();
  started = false;
  void* still = dlopen(twtest::PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the plug-in was not unloaded";
  if (still) dlclose(still);
  const std::string text = log.Text();
  size_t ends = 0;
  for (size_t at = text.find("DecodeUtil release end"); at != std::string::npos;
       at = text.find("DecodeUtil release end", at + 1))
    ++ends;
  EXPECT_EQ(ends, 2u) << "the second receiver was not torn down at unload";
}

INSTANTIATE_TEST_SUITE_P(Servers, TidewireOneClientServers, ::testing::ValuesIn(kServerCases),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
