// What the host hears, played end to end through nginx: 5.1 AAC whose tone
// is on the centre channel, on stereo, mono and 5.1 hosts; MP3 on the FFmpeg
// reader's road, published by the ffmpeg command line, decoded with its own
// decoder at the rate the host was told; and CopyAudioData with a null
// buffer, which throws the queued sound away.
#include <algorithm>
#include <cmath>

#include "media_packets.h"
#include "play_fixture.h"
#include "qortest/process.h"

namespace {

using namespace twplay;
using tidewire_host::HostCallbacks;

struct HostCase {
  const char* name;
  int hostChannels;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class TidewireSurround : public PlayTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(TidewireSurround, CentreToneIsHeard) {
  const HostCase& c = GetParam();
  // ADTS 5.1 AAC at 48 kHz: a 1 kHz tone of amplitude 0.5 on the centre
  // channel, every other channel silent.
  const std::string aac = qortest::MediaFixture(
      "tw_play_51_centre.aac", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=12", "-af",
                                "pan=5.1|FC=4*c0", "-c:a", "aac", "-b:a", "384k", "-f", "adts"});
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(aac, &audio));
  ASSERT_EQ(audio.channels, 6);
  auto streams = twtest::SubStreams(1, 320, 192, 60, 30);
  ASSERT_EQ(streams.size(), 1u);

  ASSERT_TRUE(StartHostWithAudioChannels(c.hostChannels));
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  ASSERT_TRUE(PublishAndInit("surround", options));

  // A second of sound pulled.
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioCaptured().size() >= 48000u * c.hostChannels; }, 90s));
  EXPECT_EQ(HostCallbacks::Snapshot().audioConfig, (std::vector<std::pair<int, int>>{{48000, 6}}));
  const std::vector<float> captured = host.AudioCaptured();
  const int loudest = twtest::LoudestChannel(captured, c.hostChannels);
  const double power = twtest::ChannelPower(captured, c.hostChannels, loudest);
  RecordProperty("loudest_channel", loudest);
  RecordProperty("power_x1e6", static_cast<int>(power * 1e6));
  // Amplitude 0.5 folded in at -10.7 dB at the least (the mono downmix):
  // about 0.011; silence is below 1e-6. And it is the 1 kHz tone.
  EXPECT_GT(power, 0.005) << "the centre tone is not heard";
  EXPECT_NEAR(twtest::CrossingsPerSecond(captured, c.hostChannels, loudest, 48000), 2000, 40);
  if (c.hostChannels == 6) EXPECT_EQ(loudest, 2);  // the host's centre channel
}

const HostCase kHosts[] = {{"StereoHost", 2}, {"MonoHost", 1}, {"FiveOneHost", 6}};
INSTANTIATE_TEST_SUITE_P(Hosts, TidewireSurround, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

class TidewireSound : public PlayTest {
 protected:
  void TearDown() override {
    ffmpeg.Stop();
    PlayTest::TearDown();
  }
  qortest::Child ffmpeg;
};

// H.264 and MP3 in RTMP, as the ffmpeg command line publishes them: the
// FFmpeg reader's road. The host is told 44100 Hz stereo and hears a 440 Hz
// tone at that rate.
TEST_F(TidewireSound, Mp3IsDeliveredOnTheFFmpegRoad) {
  const std::string flv = qortest::MediaFixture(
      "tw_play_h264_mp3.flv",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100", "-t", "20", "-af", "volume=4", "-c:v", "libx264", "-preset", "ultrafast",
       "-g", "30", "-bf", "0", "-c:a", "libmp3lame", "-ar", "44100", "-ac", "2", "-b:a", "128k", "-f", "flv"});
  ASSERT_TRUE(StartHost());
  ASSERT_TRUE(PublishWithFfmpegAndInit(ffmpeg, "mp3", {"-stream_loop", "-1"}, flv));
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioCaptured().size() >= 3u * 44100 * 2; }, 120s))
      << host.AudioPullsFilled() << " pulls filled";
  EXPECT_EQ(HostCallbacks::Snapshot().audioConfig, (std::vector<std::pair<int, int>>{{44100, 2}}));
  // The last two seconds: the decoder's first frames, which start inside the
  // stream without the bit reservoir of the frames before, are behind them.
  std::vector<float> captured = host.AudioCaptured();
  captured.erase(captured.begin(), captured.end() - 2 * 44100 * 2);
  EXPECT_GT(twtest::ChannelPower(captured, 2, 0), 0.05);
  EXPECT_NEAR(twtest::CrossingsPerSecond(captured, 2, 0, 44100), 2 * 440, 8);
}

// A host that stopped pulling finds a backlog; CopyAudioData with a null
// buffer throws all of it away.
TEST_F(TidewireSound, NullBufferThrowsTheQueuedSoundAway) {
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));
  auto streams = twtest::SubStreams(1, 320, 192, 60, 30);
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(StartHost());
  host.SetAudioPulls(false);
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = streams;
  options.audio = &audio;
  ASSERT_TRUE(PublishAndInit("backlog", options));
  // A second of sound waits, and a picture has been shown (the pull needs one).
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 0 && Debug().samples > 96000; }, 90s));
  const int queuedAfter = host.Script([&] {
    host.Exports().CopyAudioData(nullptr, 2048, 2);
    DebugInfo info;
    host.Exports().GetDebugInfo(&info.queue, &info.shown, &info.samples);
    return info.samples;
  });
  // At most the frames decoded since the call are left.
  EXPECT_LT(queuedAfter, 8192);
}

}  // namespace
