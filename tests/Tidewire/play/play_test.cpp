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

std::vector<uint8_t> ReadTexture(GLuint texture) {
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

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
  const std::string url = nginx.RtmpUrl("four");
  tidewire_pub::CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.extraInfo = {9, 8, 7};
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  ASSERT_EQ(Init(url), 0);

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

// The position of `probe` (whole frames of `channels` values) in `reference`.
long Align(const std::vector<float>& reference, const std::vector<float>& probe, size_t length, int channels) {
  if (probe.size() < length) return -1;
  for (size_t at = 0; at + length <= reference.size(); at += channels) {
    if (std::equal(probe.begin(), probe.begin() + static_cast<long>(length), reference.begin() + static_cast<long>(at),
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

  tidewire_host::EngineHostOptions hostOptions;
  hostOptions.audioChannels = c.hostChannels;
  hostOptions.audioValuesPerPull = 1024 * c.hostChannels;
  ASSERT_TRUE(StartHost(hostOptions));
  const std::string url = nginx.RtmpUrl("sound");
  tidewire_pub::CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.audio = &audio;
  options.frames = 330;  // 11 s, within the sound, which is not looped
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  ASSERT_EQ(Init(url), 0);

  const size_t twoSeconds = 2 * 48000 * c.hostChannels + 2048 * c.hostChannels;
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioCaptured().size() >= twoSeconds; }, 90s));
  EXPECT_EQ(HostCallbacks::Snapshot().audioConfig, (std::vector<std::pair<int, int>>{{48000, 2}}));
  // The decoder starts inside the stream, so its first frame lacks the
  // overlap of the frame before it; from the second frame on, the host
  // hears the stream from wherever the sound joined the pictures, at the
  // stream's own speed: a stretch of ffmpeg's decode, value for value.
  std::vector<float> captured = host.AudioCaptured();
  captured.erase(captured.begin(), captured.begin() + 2048 * c.hostChannels);
  const size_t probe = 1024 * c.hostChannels;
  long at = Align(reference, captured, probe, c.hostChannels);
  ASSERT_GE(at, 0) << "the first pulled values are not in ffmpeg's decode";
  const size_t compare = std::min(captured.size(), reference.size() - static_cast<size_t>(at));
  size_t mismatches = 0;
  for (size_t i = 0; i < compare; ++i)
    if (std::fabs(captured[i] - reference[at + i]) > 1e-6f) ++mismatches;
  EXPECT_EQ(mismatches, 0u) << "of " << compare;
}

const SoundCase kSoundCases[] = {{"StereoHost", 2}, {"MonoHost", 1}};
INSTANTIATE_TEST_SUITE_P(Hosts, TidewirePlaySound, ::testing::ValuesIn(kSoundCases),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return info.param.name; });

TEST_F(TidewirePlay, QueueCapsHoldUnderAFastPublisher) {
  // Forty seconds of two sub-streams and sound sent as fast as nginx takes
  // them, to a host that renders nothing and pulls nothing: the packet
  // queues and the sample queue fill up to their caps and no further.
  auto streams = twtest::SubStreams(2, 320, 192, 1200, 30);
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
  options.frames = 1200;
  options.realtime = false;
  options.keepSentBytes = false;
  std::string error;
  // The receiver connects first, so that it reads the stream from its start.
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.Script([&] {
    int state = 0, err = 0;
    host.Exports().GetState(&state, &err);
    return state;
  }) != 0; }, 30s));
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  int maxQueue = 0, maxSamples = 0;
  auto sample = [&] {
    DebugInfo info = Debug();
    maxQueue = std::max(maxQueue, info.queue);
    maxSamples = std::max(maxSamples, info.samples);
  };
  // The caps are invariants: watched while the burst arrives and for two
  // seconds after it, while the read thread and the decoders drain what
  // nginx still holds.
  ASSERT_TRUE(qortest::WaitUntil([&] {
    sample();
    return publisher.Finished();
  }, 180s, 20ms));
  ASSERT_FALSE(publisher.Failed());
  const auto after = std::chrono::steady_clock::now();
  while (qortest::ElapsedMs(after) < 2000) sample();
  RecordProperty("max_queue", maxQueue);
  RecordProperty("max_samples", maxSamples);
  EXPECT_LE(maxQueue, 200);
  EXPECT_GE(maxQueue, 150);  // the burst did reach the video cap
  EXPECT_LE(maxSamples, 10 * 96000);
  EXPECT_GT(maxSamples, 0);
}

TEST_F(TidewirePlay, ReleaseWhilePlayingJoinsPromptly) {
  auto streams = twtest::SubStreams(4, 320, 192, 60, 30);
  ASSERT_EQ(streams.size(), 4u);
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  ASSERT_TRUE(StartHost());
  const std::string url = nginx.RtmpUrl("release");
  tidewire_pub::CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.audio = &audio;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  ASSERT_EQ(Init(url), 0);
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
  ASSERT_EQ(Init(url), 0);
  EXPECT_TRUE(qortest::WaitUntil([] { return HostCallbacks::Snapshot().textures.size() == 4; }, 90s));
}

}  // namespace
