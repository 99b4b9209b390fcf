// The audio callback of whole players through the handle exports when the
// host asks for re-encoded audio: a mono MP3 track (1152-sample blocks)
// reaches the host as stereo AAC packets without a gap in their timeline,
// which ffprobe reads back; MP3 and AC3 tracks reach it to their last
// sample; a stereo track is handed over as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "QorReceiver/media_player.h"
#include "qortest/fixtures.h"
#include "qortest/player_recorder.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

struct AudioPacket {
  std::vector<uint8_t> bytes;
  int64_t pts;
  int64_t variablePts;
};

class AudioHost {
 public:
  AudioHost() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
  ~AudioHost() {
    if (m_player) MediaPlayer_Stop(m_player);
  }
  bool Create(const std::string& path, bool resample) {
    std::string url = "file://" + path;
    return MediaPlayer_Create(&m_player, url.c_str(), 10000, qortest::PlayerRecorder::OnState, &m_recorder,
                              qortest::PlayerRecorder::OnVideo, qortest::PlayerRecorder::OnAudio, nullptr, nullptr,
                              nullptr, &m_recorder, 1, 5, resample ? 1 : 0, 0) == 0;
  }
  bool WaitFinished(int seconds) {
    return m_recorder.WaitCode(QOR_CODE_PLAY_FINISHED, std::chrono::seconds(seconds));
  }
  std::vector<AudioPacket> Packets() {
    std::vector<AudioPacket> packets;
    for (const qortest::RecordedSound& s : m_recorder.Sounds()) packets.push_back({s.bytes, s.pts, s.variablePts});
    return packets;
  }

 private:
  qortest::PlayerRecorder m_recorder{[] {
    qortest::PlayerRecorder::Options options;
    options.keepSoundBytes = true;
    return options;
  }()};
  void* m_player = nullptr;
};

// Audio of 4 s under video of 12 s: the audio is over long before play ends
// (the audio thread, pacing itself by sleeping, may lag on a loaded machine,
// and nothing reaches the callback once play has ended).
std::string Clip(const std::string& name, const std::string& audioArgs) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=12", "-f", "lavfi",
                                   "-i", "sine=frequency=1000:sample_rate=44100:duration=4", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p"};
  std::istringstream words(audioArgs);
  for (std::string w; words >> w;) args.push_back(w);
  return qortest::MediaFixture(name, args);
}

TEST(QorEncoderPlay, MonoMp3ReachesTheHostAsStereoAacWithoutGaps) {
  std::string path = Clip("encplay_mp3_mono_v12.mkv", "-c:a libmp3lame -ac 1");
  ASSERT_FALSE(path.empty());
  AudioHost host;
  ASSERT_TRUE(host.Create(path, true));
  ASSERT_TRUE(host.WaitFinished(120));
  std::vector<AudioPacket> packets = host.Packets();
  ASSERT_GT(packets.size(), 100u);
  // Blocks of 1152 samples make one or two packets each; every one arrives,
  // so the timeline has no gap.
  for (size_t i = 1; i < packets.size(); ++i) {
    int64_t step = packets[i].pts - packets[i - 1].pts;
    ASSERT_TRUE(step == 23219 || step == 23220) << "packet " << i << " step " << step;
    EXPECT_EQ(packets[i].variablePts, packets[i].pts) << "no variable-speed range";
  }
  // 4 s of sound, with what MP3 adds around it (up to two frames) and the
  // AAC priming and last frame's padding (up to two frames).
  const double seconds = static_cast<double>(packets.size()) * 1024 / 44100;
  EXPECT_GE(seconds, 4.0);
  EXPECT_LE(seconds, 4.0 + (2.0 * 1152 + 2.0 * 1024) / 44100);

  qortest::TempDir dir("encplay");
  std::string adts = dir / "out.aac";
  {
    std::ofstream file(adts, std::ios::binary);
    for (const AudioPacket& p : packets) {
      size_t length = p.bytes.size() + 7;
      // AAC-LC, 44100 Hz (index 4), 2 channels.
      const uint8_t h[7] = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | (length >> 11)),
                            static_cast<uint8_t>((length >> 3) & 0xFF), static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                            0xFC};
      file.write(reinterpret_cast<const char*>(h), 7);
      file.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    }
  }
  qortest::RunResult probe = qortest::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                           "stream=codec_name,channels,sample_rate,nb_read_frames", "-of",
                                           "default=nw=1", adts});
  EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=44100"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(packets.size())), std::string::npos) << probe.out;
}

struct SourceCase {
  const char* name;
  const char* file;
  const char* audioArgs;
};

class QorEncoderPlaySources : public ::testing::TestWithParam<SourceCase> {};

// Every sample of the source reaches the host: the AAC packets cover the
// encoder's 1024 samples of priming and then all the samples ffmpeg decodes
// from the track, the last frame padded. (MPEG-TS carries no encoder delay
// that a decoder would skip, so both decode every sample.)
TEST_P(QorEncoderPlaySources, EverySampleReachesTheHost) {
  const SourceCase& c = GetParam();
  std::string path = Clip(c.file, c.audioArgs);
  ASSERT_FALSE(path.empty());
  qortest::RunResult probe = qortest::Run(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=nb_samples", "-of", "csv=p=0", path});
  int64_t sourceSamples = 0;
  std::istringstream in(probe.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sourceSamples += std::stoll(line);
  ASSERT_GT(sourceSamples, 44100 * 3);

  AudioHost host;
  ASSERT_TRUE(host.Create(path, true));
  ASSERT_TRUE(host.WaitFinished(120));
  std::vector<AudioPacket> packets = host.Packets();
  const int64_t covered = static_cast<int64_t>(packets.size()) * 1024 - 1024;
  EXPECT_GE(covered, sourceSamples) << packets.size() << " packets";
  EXPECT_LT(covered, sourceSamples + 1024) << packets.size() << " packets";
  for (size_t i = 1; i < packets.size(); ++i) {
    int64_t step = packets[i].pts - packets[i - 1].pts;
    ASSERT_TRUE(step == 23219 || step == 23220) << "packet " << i << " step " << step;
  }
}

const SourceCase kSources[] = {
    {"Mp3Mono", "encplay_mp3_mono_v12.ts", "-c:a libmp3lame -ac 1"},
    {"Ac3Mono", "encplay_ac3_mono_v12.ts", "-c:a ac3 -ac 1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorEncoderPlaySources, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(QorEncoderPlay, StereoTrackIsHandedOverAsItIs) {
  std::string path = Clip("encplay_aac_stereo_v12.mp4", "-c:a aac -ac 2");
  ASSERT_FALSE(path.empty());
  AudioHost host;
  ASSERT_TRUE(host.Create(path, true));
  ASSERT_TRUE(host.WaitFinished(120));
  std::vector<AudioPacket> packets = host.Packets();
  qortest::RunResult probe = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "packet=size", "-of", "csv=p=0", path});
  std::vector<int> sizes;
  std::istringstream in(probe.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sizes.push_back(std::stoi(line));
  ASSERT_EQ(packets.size(), sizes.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(static_cast<int>(packets[i].bytes.size()), sizes[i]) << i;
}

}  // namespace
