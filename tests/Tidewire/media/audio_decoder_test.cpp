// The audio decoder and its sample queue: the hand-over rules for hosts of
// every channel count as a table, the queue caps, a pull with a null buffer,
// and real AAC, 5.1 AAC and MP3 decoded and pulled against the ffmpeg
// command line's f32le output of the same clip (downmixed and resampled by
// its aresample filter where the host needs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "decoder/decode_audio.h"
#include "media_packets.h"
#include "qortest/fixtures.h"
#include "qortest/wait.h"

namespace {

using tidewire::AudioSample;

// The queue without a decode thread: the test plays the decoder.
class QueueOnly : public DecodeAudioBase {
 public:
  QueueOnly() : DecodeAudioBase({}, 48000, 2, 16) {}
  void run() override {}
  // `frames` sample frames: value k of the first channel is base + k, of
  // the second -(base + k), of channel c >= 2 c * 1000 + k.
  void Push(int channels, int frames, int64_t pts, float base, int rate = 48000) {
    std::vector<float> values;
    for (int k = 0; k < frames; ++k) {
      for (int c = 0; c < channels; ++c)
        values.push_back(c == 0 ? base + k : c == 1 ? -(base + k) : static_cast<float>(c * 1000 + k));
    }
    queueSamples(values.data(), channels, 0, frames, rate, pts);
  }
  NaluPtr Take() { return takePacket(); }
};

struct MapCase {
  const char* name;
  int queuedChannels;
  int hostChannels;
  int count;
  std::vector<float> queued;  // values in queue order
  std::vector<float> expected;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class TidewireAudioMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(TidewireAudioMap, FillsTheHostBuffer) {
  const MapCase& c = GetParam();
  int needed = tidewire::QueuedValuesForRequest(c.count, c.hostChannels, c.queuedChannels);
  ASSERT_EQ(static_cast<size_t>(needed), c.queued.size());
  std::vector<AudioSample> queued;
  for (size_t i = 0; i < c.queued.size(); ++i) queued.push_back({static_cast<int64_t>(i), c.queued[i]});
  std::vector<float> buffer(c.count + 2, 99.0f);
  tidewire::MapSamplesToHost(queued.data(), c.queuedChannels, buffer.data(), c.count, c.hostChannels,
                             tidewire::DownmixMatrix(0, c.queuedChannels, c.hostChannels));
  std::vector<float> expected = c.expected;
  expected.push_back(99.0f);  // nothing written past count
  expected.push_back(99.0f);
  EXPECT_EQ(buffer, expected);
}

const MapCase kMaps[] = {
    {"StereoOnStereo", 2, 2, 4, {1, -1, 2, -2}, {1, -1, 2, -2}},
    {"MonoOnMono", 1, 1, 3, {1, 2, 3}, {1, 2, 3}},
    // Every queued value feeds both channels of a stereo host.
    {"MonoOnStereo", 1, 2, 4, {1, 2}, {1, 1, 2, 2}},
    {"MonoOnStereoOddCount", 1, 2, 5, {1, 2, 3}, {1, 1, 2, 2, 3}},
    // A mono host gets one value per stereo frame: the mean of left and right.
    {"StereoOnMono", 2, 1, 3, {1, 3, 2, 4, -1, 1}, {2, 3, 0}},
    {"StereoOnSurroundHost", 2, 4, 8, {1, -1, 2, -2}, {1, -1, 0, 0, 2, -2, 0, 0}},
    {"MonoOnSurroundHost", 1, 3, 6, {5, 6}, {5, 5, 0, 6, 6, 0}},
    // 5.1 (FL FR FC LFE BL BR) on a 5.1 host: as it is.
    {"FiveOneOnSixChannels", 6, 6, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    // On stereo: libswresample's downmix, normalised. Left is
    // FL + 0.707 FC + 0.707 BL over 1 + 0.707 + 0.707; no LFE.
    {"FiveOneCentreOnStereo", 6, 2, 2, {0, 0, 1, 0, 0, 0}, {0.29289323f, 0.29289323f}},
    {"FiveOneLeftOnStereo", 6, 2, 2, {1, 0, 0, 0, 0, 0}, {0.41421357f, 0}},
    {"FiveOneLfeOnStereo", 6, 2, 2, {0, 0, 0, 1, 0, 0}, {0, 0}},
    // On mono: FL and FR at 0.707, FC at 1, the surrounds at 0.5, over 3.414.
    {"FiveOneCentreOnMono", 6, 1, 1, {0, 0, 1, 0, 0, 0}, {0.29289323f}},
    {"FiveOneSideOnMono", 6, 1, 1, {0, 0, 0, 0, 1, 0}, {0.14644662f}},
};
INSTANTIATE_TEST_SUITE_P(Cases, TidewireAudioMap, ::testing::ValuesIn(kMaps),
                         [](const ::testing::TestParamInfo<MapCase>& info) { return info.param.name; });

TEST(TidewireAudioQueue, RequestsAndRefusals) {
  QueueOnly q;
  q.Push(2, 1500, 1000, 0);  // 3000 values
  std::vector<float> buffer(2048, 7.0f);
  int64_t last = -1;
  ASSERT_EQ(q.copyData(buffer.data(), 2048, 2, last), 0);
  EXPECT_EQ(q.getSampleCount(), 952);
  EXPECT_EQ(last, 1000);
  EXPECT_EQ(buffer[0], 0.0f);
  EXPECT_EQ(buffer[1], -0.0f);
  EXPECT_EQ(buffer[2046], 1023.0f);
  EXPECT_EQ(buffer[2047], -1023.0f);

  // Fewer queued than needed: nothing taken, the buffer untouched.
  std::vector<float> untouched(2048, 7.0f);
  EXPECT_EQ(q.copyData(untouched.data(), 2048, 2, last), -1);
  EXPECT_EQ(q.getSampleCount(), 952);
  EXPECT_EQ(untouched, std::vector<float>(2048, 7.0f));

  // A zero count or zero channels take nothing.
  EXPECT_EQ(q.copyData(untouched.data(), 0, 2, last), -1);
  EXPECT_EQ(q.copyData(untouched.data(), 16, 0, last), -1);
  EXPECT_EQ(q.getSampleCount(), 952);

  // A stereo queue on a mono host takes two values per host value.
  ASSERT_EQ(q.copyData(buffer.data(), 476, 1, last), 0);
  EXPECT_EQ(q.getSampleCount(), 0);
}

TEST(TidewireAudioQueue, NullBufferTakesEverything) {
  QueueOnly q;
  q.Push(2, 1500, 1000, 0);
  q.Push(2, 1000, 1031, 0);  // 5000 values
  int64_t last = -1;
  // Fewer queued than the request: nothing changes.
  EXPECT_EQ(q.copyData(nullptr, 6000, 2, last), -1);
  EXPECT_EQ(q.getSampleCount(), 5000);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(q.copyData(nullptr, 0, 2, last), -1);
  EXPECT_EQ(q.getSampleCount(), 5000);
  // Otherwise every value goes, and the clock takes the last one's time.
  EXPECT_EQ(q.copyData(nullptr, 2048, 2, last), 0);
  EXPECT_EQ(q.getSampleCount(), 0);
  EXPECT_EQ(last, 1031);
}

TEST(TidewireAudioQueue, TimestampAdvancesByFrame) {
  QueueOnly q;
  q.Push(2, 1024, 1000, 0);
  q.Push(2, 1024, 1021, 0);
  std::vector<float> buffer(2048);
  int64_t last = 0;
  ASSERT_EQ(q.copyData(buffer.data(), 1500, 2, last), 0);
  EXPECT_EQ(last, 1000);
  ASSERT_EQ(q.copyData(buffer.data(), 1000, 2, last), 0);
  EXPECT_EQ(last, 1021);
}

TEST(TidewireAudioQueue, DropTakesABlockFromTheHead) {
  QueueOnly q;
  q.Push(2, 500, 1, 0);
  q.dropDataBuff();
  EXPECT_EQ(q.getSampleCount(), 0);
  q.dropDataBuff();  // empty: nothing happens
  q.Push(2, 20000, 1, 0);
  q.Push(2, 1000, 2, 0);
  q.dropDataBuff();
  EXPECT_EQ(q.getSampleCount(), 42000 - DecodeAudioBase::kDropValues);
}

TEST(TidewireAudioQueue, SamplesCappedAtTenSeconds) {
  QueueOnly q;
  // 12 s of 48 kHz stereo in 1024-frame blocks, never pulled.
  for (int i = 0; i < 12 * 48000 / 1024; ++i) q.Push(2, 1024, i, 0);
  EXPECT_LE(q.getSampleCount(), 10 * 48000 * 2);
  EXPECT_GT(q.getSampleCount(), 10 * 48000 * 2 - 2048);
  // The newest stay; whole frames, so left and right stay in step.
  std::vector<float> buffer(2);
  int64_t last = 0;
  ASSERT_EQ(q.copyData(buffer.data(), 2, 2, last), 0);
  EXPECT_EQ(buffer[0], -buffer[1]);
  EXPECT_GT(last, 12 * 48000 / 1024 - 10 * 48000 / 1024 - 2);
}

TEST(TidewireAudioQueue, LayoutChangeKeepsFramesAligned) {
  QueueOnly q;
  q.Push(2, 10, 1, 0);
  q.Push(1, 10, 2, 100);  // the stereo values are given up
  EXPECT_EQ(q.getSampleCount(), 10);
  std::vector<float> buffer(4);
  int64_t last = 0;
  ASSERT_EQ(q.copyData(buffer.data(), 4, 2, last), 0);
  EXPECT_EQ(buffer, (std::vector<float>{100, 100, 101, 101}));
  // Six channels after mono: a stereo host gets the downmix of the new
  // layout, not the matrix of the old one.
  q.Push(6, 10, 3, 0);
  EXPECT_EQ(q.getSampleCount(), 60);
  ASSERT_EQ(q.copyData(buffer.data(), 2, 2, last), 0);
  const std::vector<float> mix = tidewire::DownmixMatrix(0, 6, 2);
  EXPECT_FLOAT_EQ(buffer[0], mix[2] * 2000 + mix[4] * 4000 + mix[5] * 5000);
}

TEST(TidewireAudioQueue, PacketCapKeepsTheNewest) {
  QueueOnly q;
  for (int i = 0; i < 201; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    q.addData(std::make_unique<NaluInfo>(-5, 0, false, &byte, 1, i, 0));
  }
  EXPECT_EQ(q.getPacketCount(), 200);
  EXPECT_EQ(q.Take()->pts, 1);  // the first frame went
}

TEST(TidewireAudioConfig, AudioSpecificConfigTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int rate, channels;
  } cases[] = {
      {{0x12, 0x10}, 44100, 2}, {{0x11, 0x90}, 48000, 2}, {{0x16, 0x88}, 44100, 1},
      {{0x12}, 44100, 7},       {{0x14, 0x08}, 16000, 1}, {{0x17, 0x90}, 44100, 2},
  };
  for (const Case& c : cases) {
    tidewire::AacConfigFacts facts = tidewire::ReadAacConfig(c.bytes, 7);
    EXPECT_EQ(facts.sampleRate, c.rate);
    EXPECT_EQ(facts.channels, c.channels);
  }
}

// AAC clips made by ffmpeg's encoder, in FLV as RTMP carries them: raw
// frames and the AudioSpecificConfig as the stream's configuration.
std::string AacClip(const std::string& name, int channels, const std::string& profile, double seconds) {
  std::string source = channels == 1 ? "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)
                                     : "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
                                           "[l];sine=frequency=660:sample_rate=48000:duration=" +
                                           std::to_string(seconds) + "[r];[l][r]join=inputs=2:channel_layout=stereo";
  return qortest::MediaFixture(name, {"-filter_complex", source, "-c:a", "aac", "-profile:a", profile, "-b:a", "128k",
                                      "-f", "flv"});
}

// Feeds every frame and waits until the decode thread has queued `values`.
void DecodeAll(DecodeAudio& decoder, const twtest::Packets& clip, size_t values) {
  for (const NaluInfo& item : clip.items) decoder.addData(twtest::Copy(item));
  EXPECT_TRUE(qortest::WaitUntil([&] { return static_cast<size_t>(decoder.getSampleCount()) >= values; },
                                 std::chrono::seconds(60)))
      << decoder.getSampleCount() << " of " << values;
}

// Pulls everything in host periods of `period` values.
std::vector<float> PullAll(DecodeAudio& decoder, int period, int hostChannels) {
  std::vector<float> out;
  std::vector<float> buffer(period);
  int64_t last = 0;
  while (decoder.copyData(buffer.data(), period, hostChannels, last) == 0) out.insert(out.end(), buffer.begin(), buffer.end());
  return out;
}

void ExpectSameSamples(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  ASSERT_GE(want.size(), got.size());
  ASSERT_GT(got.size(), want.size() / 2);
  size_t mismatches = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - want[i]) > tolerance && mismatches++ < 5)
      ADD_FAILURE() << "value " << i << ": " << got[i] << " != " << want[i];
  EXPECT_EQ(mismatches, 0u);
}

TEST(TidewireAudioDecode, StereoOnStereoHostEqualsFfmpeg) {
  std::string path = AacClip("tw_aac_stereo.flv", 2, "aac_low", 2.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(path, {"-f", "f32le"}));
  DecodeAudio decoder(clip.extradata);
  DecodeAll(decoder, clip, want.size());
  ExpectSameSamples(PullAll(decoder, 2048, 2), want, 0.0f);
}

TEST(TidewireAudioDecode, StereoOnMonoHostIsTheMeanAtStreamSpeed) {
  std::string path = AacClip("tw_aac_stereo.flv", 2, "aac_low", 2.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(path, {"-af", "pan=mono|c0=0.5*c0+0.5*c1", "-f", "f32le"}));
  DecodeAudio decoder(clip.extradata);
  DecodeAll(decoder, clip, want.size() * 2);
  std::vector<float> got = PullAll(decoder, 1024, 1);
  // One host value per stream frame: a mono host plays the stream in its own time.
  EXPECT_GT(got.size(), want.size() - 1024);
  ExpectSameSamples(got, want, 1e-6f);
}

TEST(TidewireAudioDecode, MonoOnStereoHostFeedsBothChannels) {
  std::string path = AacClip("tw_aac_mono.flv", 1, "aac_low", 2.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(path, {"-af", "pan=stereo|c0=c0|c1=c0", "-f", "f32le"}));
  DecodeAudio decoder(clip.extradata);
  DecodeAll(decoder, clip, want.size() / 2);
  ExpectSameSamples(PullAll(decoder, 2048, 2), want, 0.0f);
}

TEST(TidewireAudioDecode, ConfigReachesTheDecoder) {
  // AAC Main carries prediction that a decoder set up for AAC LC from the
  // sample rate alone does not apply; equal output shows that the
  // AudioSpecificConfig reached the decoder.
  std::string path = AacClip("tw_aac_main.flv", 2, "aac_main", 1.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  ASSERT_GE(clip.extradata.size(), 2u);
  ASSERT_EQ(clip.extradata[0] >> 3, 1);  // object type 1: AAC Main
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(path, {"-f", "f32le"}));
  DecodeAudio decoder(clip.extradata, 48000, 2, 16);  // the FFmpeg reader's constructor, too
  DecodeAll(decoder, clip, want.size());
  ExpectSameSamples(PullAll(decoder, 2048, 2), want, 0.0f);
}

// 5.1 AAC with a 1 kHz tone on the centre channel only.
std::string CentreToneClip() {
  return qortest::MediaFixture("tw_aac_51_centre_tone.flv",
                               {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-af",
                                "pan=5.1|FC=4*c0", "-c:a", "aac", "-b:a", "384k", "-f", "flv"});
}

struct HostCase {
  const char* name;
  int hostChannels;
  const char* layout;  // ffmpeg's name of the host's layout
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class TidewireAudioFiveOne : public ::testing::TestWithParam<HostCase> {};

// Heard on every host: the stream's own six channels on a 5.1 host, and
// libswresample's downmix (as ffmpeg's aresample filter makes it, normalised)
// on stereo and mono hosts.
TEST_P(TidewireAudioFiveOne, CentreToneIsHeard) {
  const HostCase& c = GetParam();
  const std::string path = CentreToneClip();
  twtest::Packets clip = twtest::Demux(path, "audio");
  ASSERT_EQ(clip.channels, 6);
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(
      path, {"-af", std::string("aresample=rematrix_maxval=1:ochl=") + c.layout, "-f", "f32le"}));
  DecodeAudio decoder(clip.extradata);  // the camera path: the AudioSpecificConfig says six channels
  DecodeAll(decoder, clip, want.size() / c.hostChannels * 6);
  std::vector<float> got = PullAll(decoder, 1024 * c.hostChannels, c.hostChannels);
  ExpectSameSamples(got, want, 1e-5f);
  // The tone (amplitude 0.5) is in the host's loudest channel at no less
  // than the downmix's -10.7 dB.
  const int loudest = twtest::LoudestChannel(got, c.hostChannels);
  EXPECT_GT(twtest::ChannelPower(got, c.hostChannels, loudest), 0.005) << "the centre tone is not heard";
}

const HostCase kHosts[] = {{"Stereo", 2, "stereo"}, {"Mono", 1, "mono"}, {"FiveOne", 6, "5.1"}};
INSTANTIATE_TEST_SUITE_P(Hosts, TidewireAudioFiveOne, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

// Two seconds of a 440 Hz tone at 44.1 kHz stereo in FLV, coded by `codec`.
std::string Tone44100(const std::string& name, const std::string& codec) {
  return qortest::MediaFixture(name, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac",
                                      "2", "-c:a", codec, "-b:a", "128k", "-f", "flv"});
}

TEST(TidewireAudioDecode, Mp3IsDecodedWithItsOwnDecoder) {
  const std::string path = Tone44100("tw_mp3_44100.flv", "libmp3lame");
  twtest::Packets clip = twtest::Demux(path, "audio");
  ASSERT_EQ(clip.sampleRate, 44100);
  std::vector<float> want = twtest::Floats(twtest::FfmpegRaw(path, {"-f", "f32le"}));
  // The FFmpeg reader's path: MP3 has no configuration bytes.
  DecodeAudio decoder(clip.extradata, 44100, 2, 16, AV_CODEC_ID_MP3);
  DecodeAll(decoder, clip, want.size() * 9 / 10);
  ExpectSameSamples(PullAll(decoder, 2048, 2), want, 0.0f);
}

TEST(TidewireAudioDecode, DeliveredAtTheRateTheHostWasTold) {
  // 44.1 kHz AAC in a stream that announced 48 kHz: the host plays what it
  // was told, so the decoder resamples. Played at 48 kHz, the 440 Hz tone
  // is still 440 Hz, and two seconds are 96000 sample frames.
  const std::string path = Tone44100("tw_aac_sine_44100.flv", "aac");
  twtest::Packets clip = twtest::Demux(path, "audio");
  ASSERT_EQ(clip.sampleRate, 44100);
  DecodeAudio decoder(clip.extradata, 48000, 2, 16);
  // Pulled once at least the lower end of the count below is queued, not
  // while the decode thread may still be resampling the last packets.
  const int kFrames = 2 * 48000 + 1024, kSlack = 2048;
  DecodeAll(decoder, clip, static_cast<size_t>(kFrames - kSlack) * 2);
  std::vector<float> got = PullAll(decoder, 2048, 2);
  EXPECT_NEAR(static_cast<double>(got.size()) / 2, kFrames, kSlack);
  // Over the middle, away from the encoder's priming and the last frame.
  const std::vector<float> middle(got.begin() + static_cast<long>(got.size() / 4),
                                  got.begin() + static_cast<long>(got.size() * 3 / 4));
  EXPECT_NEAR(twtest::CrossingsPerSecond(middle, 2, 0, 48000), 2 * 440, 4);
}

TEST(TidewireAudioDecode, EmptyFrameDoesNotEndDecoding) {
  std::string path = AacClip("tw_aac_stereo.flv", 2, "aac_low", 2.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  DecodeAudio decoder(clip.extradata);
  decoder.addData(std::make_unique<NaluInfo>(-5, 0, false, nullptr, 0, 0, 0));
  DecodeAll(decoder, clip, 2 * 48000 * 2);
}

TEST(TidewireAudioDecode, QueueCapHoldsUnderAFastFeed) {
  // 15 s of audio handed over at once and never pulled.
  std::string path = AacClip("tw_aac_long.flv", 2, "aac_low", 15.0);
  twtest::Packets clip = twtest::Demux(path, "audio");
  DecodeAudio decoder(clip.extradata);
  for (const NaluInfo& item : clip.items) {
    decoder.addData(twtest::Copy(item));
    // The read thread delivers faster than real time, but not all at once:
    // let the packet queue (200 frames) drain as a live feed would.
    qortest::WaitUntil([&] { return decoder.getPacketCount() < 150; }, std::chrono::seconds(30), std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder.getPacketCount() == 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(qortest::WaitUntil([&] { return decoder.getSampleCount() >= 9 * 48000 * 2; }, std::chrono::seconds(60)));
  EXPECT_LE(decoder.getSampleCount(), 10 * 48000 * 2);
  std::vector<float> buffer(2);
  int64_t last = 0;
  ASSERT_EQ(decoder.copyData(buffer.data(), 2, 2, last), 0);
  EXPECT_GE(last, 4900);  // the oldest five seconds went
}

}  // namespace
