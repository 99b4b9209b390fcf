// libTidewire.so played end to end through nginx: the camera's four
// sub-streams decoded into textures that read back as the frames sent; the
// sound pulled through CopyAudioData equal to ffmpeg's decode, on stereo and
// mono hosts; the queue caps under a publisher faster than real time; and a
// release while everything runs.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "media_packets.h"
#include "play_fixture.h"

namespace {

using namespace twplay;
using tidewire_host::HostCallbacks;

class TidewirePlay : public PlayTest {};

TEST_F(TidewirePlay, FourSubStreamsShowTheFramesSent) {
  const int kWidth = 320, kHeight = 192, kFrames = 60;
  auto streams = twtest::SubStreams(4, kWidth, kHeight, kFrames, 30);
  ASSERT_EQ(streams.size(), 4u);
  const size_t frameSize = kWidth * kHeight * 3 / 2;
  std::vector<std::set<std::string>> reference(4);
  for (int s = 0; s < 4; ++s) {
    const std::string raw =
        twtest::FfmpegRaw(twtest::HevcFixture(s, kWidth, kHeight, kFrames, 30), {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
    ASSERT_EQ(raw.size(), frameSize * kFrames);
    for (int f = 0; f < kFrames; ++f) reference[s].insert(raw.substr(f * frameSize, frameSize));
  }

  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.extraInfo = {9, 8, 7};
  ASSERT_TRUE(PublishAndInit("four", options));

  ASSERT_TRUE(qortest::WaitUntil([] { return HostCallbacks::Snapshot().textures.size() == 4; }, 90s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 40; }, 90s)) << Debug().shown;
  tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
  ASSERT_EQ(record.streamInfo.size(), 1u);
  EXPECT_EQ(record.streamInfo[0].decoderCount, 4);
  EXPECT_EQ(record.streamInfo[0].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(host.Script([&] { return host.Exports().GetCurrentVideoCodeId(); }), 12);

  std::vector<tidewire_host::TextureReport> textures = record.textures;
  std::sort(textures.begin(), textures.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(textures[s].index, s);
    EXPECT_EQ(textures[s].width, kWidth);
    EXPECT_EQ(textures[s].height, kHeight);
  }
  // Three looks at the textures, between render events: each sub-stream
  // shows one of its own frames, whole.
  for (int look = 0; look < 3; ++look) {
    std::vector<std::string> shown(4);
    host.OnRenderThread([&] {
      for (int s = 0; s < 4; ++s) {
        for (uint64_t handle : {textures[s].y, textures[s].u, textures[s].v}) {
          std::vector<uint8_t> plane = ReadTexture(static_cast<GLuint>(handle));
          shown[s].append(plane.begin(), plane.end());
        }
      }
    });
    for (int s = 0; s < 4; ++s) EXPECT_EQ(reference[s].count(shown[s]), 1u) << "sub-stream " << s << " look " << look;
    const int before = Debug().shown;
    ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > before + 8; }, 30s));
  }
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.Script([&] { return host.Exports().IsDecoding(); }); }, 30s));
}

struct SoundCase {
  const char* name;
  int hostChannels;
};
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class TidewirePlaySound : public PlayTest, public ::testing::WithParamInterface<SoundCase> {};

// The position of `length` values of `probe` from `from` in `reference`,
// searched from `start` on (whole frames of `channels` values); -1 when
// they are nowhere.
long Find(const std::vector<float>& reference, size_t start, const std::vector<float>& probe, size_t from,
          size_t length, int channels) {
  for (size_t at = start; at + length <= reference.size(); at += channels) {
    if (std::equal(probe.begin() + static_cast<long>(from), probe.begin() + static_cast<long>(from + length),
                   reference.begin() + static_cast<long>(at),
                   [](float a, float b) { return std::fabs(a - b) <= 1e-6f; }))
      return static_cast<long>(at);
  }
  return -1;
}

TEST_P(TidewirePlaySound, PulledSoundEqualsFfmpeg) {
  const SoundCase& c = GetParam();
  const std::string aac = ChirpFixture(12);
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(aac, &audio));
  std::vector<float> reference = twtest::Floats(twtest::FfmpegRaw(
      aac, c.hostChannels == 1 ? std::vector<std::string>{"-af", "pan=mono|c0=0.5*c0+0.5*c1", "-f", "f32le"}
                               : std::vector<std::string>{"-f", "f32le"}));
  ASSERT_FALSE(reference.empty());
  auto streams = twtest::SubStreams(1, 320, 192, 360, 30);
  ASSERT_EQ(streams.size(), 1u);

  ASSERT_TRUE(StartHostWithAudioChannels(c.hostChannels));
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  options.frames = 330;  // 11 s, within the sound, which is not looped
  ASSERT_TRUE(PublishAndInit("sound", options));

  const size_t twoSeconds = 2 * 48000 * c.hostChannels + 2048 * c.hostChannels;
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioCaptured().size() >= twoSeconds; }, 90s));
  EXPECT_EQ(HostCallbacks::Snapshot().audioConfig, (std::vector<std::pair<int, int>>{{48000, 2}}));
  // The decoder starts inside the stream, so its first frame lacks the
  // overlap of the frame before it; from the second frame on, every pull
  // is a stretch of ffmpeg's decode, value for value, each later in the
  // stream than the one before (audio that fell 400 ms behind the pictures
  // is dropped between two pulls, so a pull may start further on).
  std::vector<float> captured = host.AudioCaptured();
  const size_t pull = 1024 * c.hostChannels;
  captured.erase(captured.begin(), captured.begin() + 2 * static_cast<long>(pull));
  size_t position = 0, jumps = 0, pulls = 0;
  for (size_t from = 0; from + pull <= captured.size(); from += pull, ++pulls) {
    long at = Find(reference, position, captured, from, pull, c.hostChannels);
    ASSERT_GE(at, 0) << "pull " << pulls << " is not a later stretch of ffmpeg's decode";
    if (pulls > 0 && static_cast<size_t>(at) != position) ++jumps;
    position = static_cast<size_t>(at) + pull;
  }
  RecordProperty("pulls", static_cast<int>(pulls));
  RecordProperty("jumps", static_cast<int>(jumps));
  EXPECT_GT(pulls, 50u);
}

const SoundCase kSoundCases[] = {{"StereoHost", 2}, {"MonoHost", 1}};
INSTANTIATE_TEST_SUITE_P(Hosts, TidewirePlaySound, ::testing::ValuesIn(kSoundCases),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return info.param.name; });

TEST_F(TidewirePlay, QueueCapsHoldUnderAFastPublisher) {
  // Two sub-streams and sound sent as fast as nginx takes them, to a host
  // that renders nothing and pulls nothing: the packet queues and the
  // sample queue fill up to their caps and no further.
  auto streams = twtest::SubStreams(2, 320, 192, 300, 30);
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  ASSERT_TRUE(StartHost());
  host.SetRendering(false);
  host.SetAudioPulls(false);
  const std::string url = nginx.RtmpUrl("fast");
  ASSERT_EQ(Init(url), 0);
  tidewire_pub::CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.audio = &audio;
  options.frames = 30 * 600;  // the clip over and over, far longer than the test watches
  options.realtime = false;
  options.keepSentBytes = false;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  int maxQueue = 0, maxSamples = 0;
  auto sample = [&] {
    DebugInfo info = Debug();
    maxQueue = std::max(maxQueue, info.queue);
    maxSamples = std::max(maxSamples, info.samples);
  };
  // The receiver probes the stream, switches to the camera reader and then
  // takes the burst as fast as it comes. The caps are invariants, watched
  // until the video queue has reached its cap and for three seconds more.
  ASSERT_TRUE(qortest::WaitUntil([&] {
    sample();
    return maxQueue >= 150;
  }, 180s, 20ms)) << "queue " << maxQueue << " samples " << maxSamples;
  const auto after = std::chrono::steady_clock::now();
  while (qortest::ElapsedMs(after) < 3000) sample();
  ASSERT_FALSE(publisher.Failed());
  RecordProperty("max_queue", maxQueue);
  RecordProperty("max_samples", maxSamples);
  EXPECT_LE(maxQueue, 200);
  EXPECT_LE(maxSamples, 10 * 96000);
  EXPECT_GT(maxSamples, 0);
}

TEST_F(TidewirePlay, ReleaseWhilePlayingJoinsPromptly) {
  auto streams = twtest::SubStreams(4, 320, 192, 60, 30);
  ASSERT_EQ(streams.size(), 4u);
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  ASSERT_TRUE(PublishAndInit("release", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 20 && host.AudioPullsFilled() > 5; }, 90s));
  // Everything runs: four decode threads, the audio decoder, the read
  // thread in an RTMP read, render events and audio pulls.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReleaseAndWait());
  const long long ms = qortest::ElapsedMs(start);
  RecordProperty("release_ms", static_cast<int>(ms));
  // A bound for a stuck join, not a speed figure (the benchmark has those).
  EXPECT_LT(ms, 5000);
  // A new receiver plays the same stream.
  HostCallbacks::Clear();
  ASSERT_EQ(Init(options.url), 0);
  EXPECT_TRUE(qortest::WaitUntil([] { return HostCallbacks::Snapshot().textures.size() == 4; }, 90s));
}

}  // namespace
