// Whole playback through the MediaPlayer_* exports on media made by the
// ffmpeg command line: pacing and completeness of the video callbacks
// against ffprobe's frame list, B-frames and HEVC, what SDL's disk driver
// played against ffmpeg's own decode, the audio callback against ffmpeg's
// packet list, pause and seek, stops near the end, and two players sharing
// the sound system.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "device_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/player_recorder.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Md5(const uint8_t* data, int size) {
  uint8_t sum[16];
  av_md5_sum(sum, data, size);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// What one host saw from one player.
class Host {
 public:
  struct Frame {
    int64_t pts;
    int64_t wallUs;
  };
  struct AudioPacket {
    int64_t pts;
    int size;
    std::string md5;
    int64_t wallUs = 0;
  };

  ~Host() { Stop(); }

  bool Create(const std::string& path, bool isExport = false, bool noAudioOutput = false, bool videoCallback = true) {
    std::string url = "file://" + path;
    return MediaPlayer_Create(&m_player, url.c_str(), 10000, qortest::PlayerRecorder::OnState, &m_recorder,
                              videoCallback ? qortest::PlayerRecorder::OnVideo : nullptr,
                              qortest::PlayerRecorder::OnAudio, qortest::PlayerRecorder::OnLastPts, nullptr, nullptr,
                              &m_recorder, noAudioOutput ? 1 : 0, 7, 0, isExport ? 1 : 0) == 0;
  }
  // Stops and returns how long the call took (microseconds).
  int64_t Stop() {
    if (!m_player) return 0;
    int64_t t0 = NowUs();
    MediaPlayer_Stop(m_player);
    m_player = nullptr;
    return NowUs() - t0;
  }
  void* Player() { return m_player; }

  std::vector<Frame> Frames() {
    std::vector<Frame> frames;
    for (const qortest::RecordedPicture& p : m_recorder.Pictures()) frames.push_back({p.pts, p.atUs});
    return frames;
  }
  size_t FrameCount() { return m_recorder.PictureCount(); }
  std::vector<AudioPacket> Audio() {
    std::vector<AudioPacket> audio;
    for (const qortest::RecordedSound& s : m_recorder.Sounds()) audio.push_back({s.pts, s.size, s.digest, s.atUs});
    return audio;
  }
  int Codes(int code) { return m_recorder.CodeCount(code); }
  std::vector<std::pair<int, int>> States() {
    std::vector<std::pair<int, int>> states;
    for (const qortest::RecordedState& s : m_recorder.States()) states.emplace_back(s.state, s.code);
    return states;
  }
  // Waits for `pred` (bounded by ms, made generous: three times over).
  template <typename Pred>
  bool WaitFor(Pred pred, int ms) {
    return qortest::WaitUntil(pred, std::chrono::milliseconds(3 * ms), std::chrono::milliseconds(2));
  }

 private:
  qortest::PlayerRecorder m_recorder{[] {
    qortest::PlayerRecorder::Options options;
    options.soundDigest = [](const uint8_t* data, size_t size) { return Md5(data, static_cast<int>(size)); };
    return options;
  }()};
  void* m_player = nullptr;
};

// Display times of the video frames as ffprobe decodes them, microseconds.
std::vector<int64_t> ProbeFramePts(const std::string& path) {
  auto r = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=best_effort_timestamp_time", "-of", "csv=p=0", path});
  std::vector<int64_t> pts;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) pts.push_back(static_cast<int64_t>(std::llround(std::stod(line) * 1e6)));
  return pts;
}

std::vector<int64_t> ShownPts(const std::vector<Host::Frame>& frames) {
  std::vector<int64_t> v;
  for (auto& f : frames) v.push_back(f.pts);
  return v;
}

// Each element within 1 us (ffprobe prints six decimals).
void ExpectSamePts(const std::vector<int64_t>& shown, const std::vector<int64_t>& expected) {
  auto text = [](const std::vector<int64_t>& v) {
    std::string s;
    for (int64_t p : v) s += std::to_string(p) + " ";
    return s;
  };
  ASSERT_EQ(shown.size(), expected.size()) << "shown: " << text(shown) << "\nffprobe: " << text(expected);
  for (size_t i = 0; i < shown.size(); ++i) ASSERT_NEAR(shown[i], expected[i], 1) << "frame " << i;
}

std::string Clip(const std::string& name, const std::vector<std::string>& args) {
  return qortest::MediaFixture(name, args);
}

// Every frame of a 23.976 fps clip, in order, and the end of play reported
// once. (The render thread's pace itself is measured in render_thread_test,
// on frames that are all there: here a loaded machine decides how fast the
// decoder gives them.)
TEST(QorWorkersPlayback, VideoOnly23976IsCompleteAndEndsOnce) {
  std::string path = Clip("w_23976_10s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=24000/1001",
                                              "-t", "10", "-c:v", "libx264", "-g", "48", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(path.empty());
  std::vector<int64_t> expected = ProbeFramePts(path);
  ASSERT_GT(expected.size(), 230u);
  Host host;
  ASSERT_TRUE(host.Create(path));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 20000));
  int state = -1;
  MediaPlayer_GetCurrentState(host.Player(), &state);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PAUSED);
  // Once stopped the player reports nothing more: what it reported is all.
  EXPECT_LT(host.Stop(), 20000000) << "the stop hung";
  EXPECT_EQ(host.Codes(QOR_CODE_PLAY_FINISHED), 1) << "play finished is reported once";
  std::vector<Host::Frame> frames = host.Frames();
  ExpectSamePts(ShownPts(frames), expected);
}

struct CodecCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
};

class QorWorkersPlaybackCodecs : public ::testing::TestWithParam<CodecCase> {};

TEST_P(QorWorkersPlaybackCodecs, EveryFrameShownInDisplayOrder) {
  const CodecCase& c = GetParam();
  std::string path = Clip(c.file, c.args);
  ASSERT_FALSE(path.empty());
  std::vector<int64_t> expected = ProbeFramePts(path);
  ASSERT_GT(expected.size(), 40u);
  Host host;
  ASSERT_TRUE(host.Create(path, /*isExport=*/true));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 30000));
  host.Stop();
  ExpectSamePts(ShownPts(host.Frames()), expected);
  EXPECT_EQ(host.Codes(QOR_CODE_PLAY_FINISHED), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QorWorkersPlaybackCodecs,
    ::testing::Values(
        CodecCase{"h264BFrames", "w_h264_bf3.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-t", "2", "-c:v", "libx264", "-bf", "3",
                   "-g", "25", "-pix_fmt", "yuv420p"}},
        CodecCase{"hevc", "w_hevc.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-t", "2", "-c:v", "libx265", "-x265-params",
                   "log-level=error", "-pix_fmt", "yuv420p"}},
        CodecCase{"h264Mkv", "w_h264_bf3.mkv",
                  {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30", "-t", "2", "-c:v", "libx264", "-bf", "2",
                   "-pix_fmt", "yuv420p"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 3 s of video with 2 s of AAC: the sound has played out well before the
// video ends, so everything the output accepted reaches the device.
std::string AvClip() {
  return Clip("w_av_48k.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=2", "-t", "3", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
}

// Every decoded sample reaches SDL's disk device, in order. (Silence the
// device wrote where a loaded machine let it run dry is taken out first.)
TEST(QorWorkersPlayback, DiskDriverPlaysEveryDecodedSampleInOrder) {
  std::string path = AvClip();
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_av");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");

  Host host;
  ASSERT_TRUE(host.Create(path));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 20000));
  host.Stop();  // closes the device: the capture is complete

  auto ref = qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-ac", "2", "-ar",
                           "48000", "-"});
  ASSERT_EQ(ref.exitCode, 0);
  const std::string& want = ref.out;
  std::string played = qortest::ReadFile(capture);
  size_t refStart = 0;
  while (refStart < want.size() && want[refStart] == 0) ++refStart;
  refStart &= ~static_cast<size_t>(3);
  ASSERT_GT(want.size(), refStart + 8192);
  // Where the sound begins in the capture (after the device's leading
  // silence and the decoder's priming output).
  size_t start = played.find(want.substr(refStart, 4096));
  ASSERT_NE(start, std::string::npos) << "the start of the sound is in the capture";
  played = qorworkers::WithoutUnderruns(played, start);
  const size_t at = 0;
  // The last partial callback period may stay queued when play ends.
  size_t compare = want.size() - refStart - 4096;
  ASSERT_GE(played.size(), at + compare);
  size_t mismatch = 0;
  while (mismatch < compare && played[at + mismatch] == want[refStart + mismatch]) ++mismatch;
  EXPECT_EQ(mismatch, compare) << "first difference at byte " << mismatch << " of " << compare;
}

TEST(QorWorkersPlayback, AudioCallbackGetsEveryPacketWithItsTime) {
  std::string path = AvClip();
  ASSERT_FALSE(path.empty());
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto md5 = qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "framemd5", "-"});
  ASSERT_EQ(md5.exitCode, 0);
  // Lines: stream, dts, pts, duration, size, md5 (time base 1/48000 here).
  std::vector<Host::AudioPacket> want;
  std::istringstream in(md5.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string token;
    while (std::getline(fields, token, ',')) f.push_back(token.substr(token.find_first_not_of(' ')));
    ASSERT_GE(f.size(), 6u) << line;  // side data may follow
    int64_t pts = std::stoll(f[2]);
    want.push_back({(pts * 1000000 + (pts >= 0 ? 24000 : -24000)) / 48000, std::stoi(f[4]), f[5]});
  }
  ASSERT_GT(want.size(), 80u);

  Host host;
  ASSERT_TRUE(host.Create(path));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 20000));
  host.Stop();
  std::vector<Host::AudioPacket> got = host.Audio();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size, want[i].size) << "packet " << i;
    EXPECT_EQ(got[i].md5, want[i].md5) << "packet " << i;
    EXPECT_NEAR(got[i].pts, want[i].pts, 1) << "packet " << i;
  }
}

// Every sound rate a camera or a file may bring, mono and stereo: the
// pictures keep their own pace (wall time per pts within 3%) and all the
// sound reaches SDL's disk device. The pictures follow the sound as heard,
// so the pace may be slower only by what the device itself fell behind the
// wall clock: on a loaded machine SDL's device thread runs late or runs dry,
// and the pictures must slow with it. (At 8 kHz the device pulls 1024
// samples every 128 ms; the output once gave up on a full ring after 110 ms
// and dropped the block, the sound thread ran ahead of what was heard, and
// the pictures, following it, played 1.33 times too fast.)
struct RateCase {
  int rate;
  int channels;
};

class QorWorkersPlaybackRates : public ::testing::TestWithParam<RateCase> {};

// Least-squares slope of y against x.
double Slope(const std::vector<std::pair<double, double>>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// For each byte offset of the capture, how many bytes before it were sound
// rather than the silence the device wrote where it ran dry (see
// WithoutUnderruns): the device's clock of what it has played.
std::vector<uint32_t> HeardBefore(const std::string& capture, size_t minRun = 2048) {
  std::vector<uint32_t> heard(capture.size() + 1, 0);
  size_t i = 0;
  uint32_t count = 0;
  while (i < capture.size()) {
    size_t run = 0;
    while (i + run < capture.size() && capture[i + run] == 0) ++run;
    const size_t step = run == 0 ? 1 : run;
    const bool dry = run >= minRun;
    for (size_t k = 0; k < step; ++k) {
      heard[i + k] = count;
      if (!dry) ++count;
    }
    i += step;
  }
  heard[capture.size()] = count;
  return heard;
}

TEST_P(QorWorkersPlaybackRates, PlaysAtItsOwnSpeedWithAllItsSound) {
  const RateCase c = GetParam();
  const std::string name = std::to_string(c.rate) + "_" + std::to_string(c.channels);
  std::string path = Clip("w_rate_" + name + ".mp4",
                          {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=" + std::to_string(c.rate), "-t", "3", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", std::to_string(c.rate), "-ac",
                           std::to_string(c.channels), "-b:a", "64k"});
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_rate");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");
  const double bytesPerUs = c.rate * c.channels * 2 / 1e6;
  // 3 s of sound, less the last partial device period and the encoder's
  // priming.
  const double allSound = 0.97 * 3e6 * bytesPerUs;
  Host host;
  ASSERT_TRUE(host.Create(path));
  // The device's progress on the steady clock while it plays: the size of
  // its capture, noted every couple of milliseconds.
  std::vector<std::pair<int64_t, long long>> written;
  auto note = [&] { written.emplace_back(NowUs(), std::max(0LL, qortest::FileSize(capture))); };
  ASSERT_TRUE(host.WaitFor([&] { note(); return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 20000));
  // The player's sound keeps playing out of the device after the end of the
  // pictures; a host that lets it hears all of it.
  host.WaitFor([&] { note(); return qorworkers::WithoutUnderruns(qortest::ReadFile(capture), 0).size() >= allSound; },
               20000);
  host.Stop();  // closes the device: the capture is complete

  std::vector<Host::Frame> frames = host.Frames();
  // A picture more than 100 ms behind the sound with a newer one waiting is
  // dropped: a machine loaded enough to hold the render thread up that long
  // loses a few (three and four were seen on two busy cores). Pictures lost
  // wholesale still fail; the pace is checked below.
  ASSERT_LE(frames.size(), 75u);
  ASSERT_GE(frames.size(), 60u);
  const std::string raw = qortest::ReadFile(capture);
  const std::vector<uint32_t> heard = HeardBefore(raw);
  // The pace: wall time against pts, fitted over the pictures from 1 s on
  // (before that the pictures wait for the sound to start, once).
  std::vector<std::pair<double, double>> shown;  // pts, wall
  for (const Host::Frame& f : frames)
    if (f.pts >= 1000000) shown.emplace_back(static_cast<double>(f.pts), static_cast<double>(f.wallUs));
  ASSERT_GT(shown.size(), 40u);
  const double pace = Slope(shown);
  // The pictures follow the sound as the device plays it, so they may be
  // slower only by what the device itself fell behind the wall clock over
  // the same stretch: the silence it wrote where it ran dry, and the time its
  // thread could not run on a loaded machine. The device writes one period
  // at a time (up to 256 ms at 8 kHz); its clock is read at the moments a
  // write lands (the first note of each new size), each worth the sound
  // written so far without the silence.
  std::vector<std::pair<double, double>> device;  // wall, device time
  for (size_t i = 1; i < written.size(); ++i) {
    const auto& [wallUs, size] = written[i];
    if (size == written[i - 1].second || wallUs < shown.front().second || wallUs > shown.back().second) continue;
    const size_t at = std::min(raw.size(), static_cast<size_t>(size));
    device.emplace_back(static_cast<double>(wallUs), static_cast<double>(heard[at]) / bytesPerUs);
  }
  ASSERT_GE(device.size(), 2u);
  const double wallSpan = device.back().first - device.front().first;
  const double deviceLate = std::max(0.0, 1.0 - (device.back().second - device.front().second) / wallSpan);
  // On a loaded two-core machine (two busy processes on the same cores) the
  // pictures were seen up to 6% behind the wall clock at 8 kHz while the
  // device itself kept time: the bound takes that. A player at another speed
  // (2x, 0.5x, the pace of a wrong sample rate) still fails; the pace itself
  // is measured by qorreceiver_playback_bench.
  EXPECT_GE(pace, 0.97) << "the pictures played too fast";
  EXPECT_LE(pace, 1.10 + deviceLate) << "the pictures played too slowly (the device fell behind by "
                                      << deviceLate * 100 << "%)";
  EXPECT_GE(static_cast<double>(heard.back()), allSound) << "sound was lost";
}

INSTANTIATE_TEST_SUITE_P(Rates, QorWorkersPlaybackRates,
                         ::testing::Values(RateCase{8000, 1}, RateCase{8000, 2}, RateCase{11025, 1},
                                           RateCase{11025, 2}, RateCase{16000, 1}, RateCase{16000, 2},
                                           RateCase{22050, 1}, RateCase{22050, 2}, RateCase{32000, 1},
                                           RateCase{32000, 2}, RateCase{44100, 1}, RateCase{44100, 2},
                                           RateCase{48000, 1}, RateCase{48000, 2}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" +
                                  (info.param.channels == 1 ? "Mono" : "Stereo");
                         });

// Without a video callback (the host-texture road) nothing marks the first
// picture as shown: the sound must not wait for it.
TEST(QorWorkersPlayback, SoundPlaysWithoutAVideoCallback) {
  std::string path = AvClip();
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_novideo");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");
  Host host;
  ASSERT_TRUE(host.Create(path, false, false, /*videoCallback=*/false));
  // Half a second of sound written by the device (48 kHz stereo, 16-bit).
  ASSERT_TRUE(host.WaitFor([&] { return qortest::FileSize(capture) > 2 * 96000; }, 10000));
  host.Stop();
  EXPECT_TRUE(qorworkers::HoldsTheClipsSound(capture, path, "0.5"));
}

// A host that holds the video callback for 1.5 s once, on a clip with a
// single key frame: the pictures fall far behind the sound and the decoder
// leaves out everything up to the input's end, so the video ends early. The
// sound plays on to its end before the end of play is reported (the player
// pauses at the end, and a report at the last picture shown would cut the
// sound off about two seconds early).
struct HeldOnceHost {
  std::string capture;
  std::mutex lock;
  bool held = false;
  int64_t captureAtEnd = -1;
  int finished = 0;

  static void OnVideo(void* user, int, uint8_t*, int, int, int, int pts, int) {
    auto* self = static_cast<HeldOnceHost*>(user);
    {
      std::lock_guard<std::mutex> guard(self->lock);
      if (self->held || pts < 500000) return;
      self->held = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  static void OnState(void* user, int, int, int code) {
    auto* self = static_cast<HeldOnceHost*>(user);
    if (code != QOR_CODE_PLAY_FINISHED) return;
    const int64_t size = qortest::FileSize(self->capture);
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->finished++ == 0) self->captureAtEnd = size;
  }
};

TEST(QorWorkersPlayback, SoundPlaysToItsEndWhenThePicturesWereLeftOut) {
  std::string path = Clip("w_left_out_end.mp4", {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-f", "lavfi",
                                                 "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v",
                                                 "libx264", "-g", "1000", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a",
                                                 "aac", "-ac", "2", "-b:a", "64k"});
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_left_out_end");
  HeldOnceHost host;
  host.capture = qorworkers::SoundToDisk(dir / "played.raw");
  std::string url = "file://" + path;
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, url.c_str(), 10000, HeldOnceHost::OnState, &host, HeldOnceHost::OnVideo,
                               nullptr, nullptr, nullptr, nullptr, &host, 0, 7, 0, 0),
            0);
  const bool finished = qortest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(host.lock);
        return host.finished > 0;
      },
      std::chrono::seconds(60));
  MediaPlayer_Stop(player);
  ASSERT_TRUE(finished);
  std::lock_guard<std::mutex> guard(host.lock);
  ASSERT_TRUE(host.held) << "the callback was never held";
  // The sound the device had played when the end came, without the silence
  // it wrote before the sound started or where it ran dry (16-bit stereo at
  // 48 kHz). The end may come up to 100 ms before the last picture's time,
  // and the encoder's priming and a device period take a little more. Ended
  // at the last picture shown, the end came with about half of it.
  const std::string played = qortest::ReadFile(host.capture).substr(0, static_cast<size_t>(host.captureAtEnd));
  const double seconds = static_cast<double>(qorworkers::WithoutUnderruns(played, 0).size()) / (48000 * 4);
  EXPECT_GE(seconds, 3.5) << "the end of play was reported while the sound still had "
                          << 4 - seconds << " s to play";
  EXPECT_EQ(host.finished, 1);
}

// 3 s of video with 1 s of sound: once the sound has ended its clock stands
// still, and the pictures after it go at their own pace rather than each
// waiting for a sound that does not come (pictures ahead of a moving sound
// wait for it).
TEST(QorWorkersPlayback, PicturesAfterTheSoundsEndKeepTheirPace) {
  std::string path = Clip("w_av_short_sound.mp4", {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-f", "lavfi",
                                                   "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-t", "3",
                                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                                                   "64k"});
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_short_sound");
  qorworkers::SoundToDisk(dir / "played.raw");
  Host host;
  ASSERT_TRUE(host.Create(path));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 20000));
  std::vector<Host::Frame> frames = host.Frames();
  ASSERT_GE(frames.size(), 70u);
  ASSERT_GE(frames.back().pts, 2900000);
  // The second and a half after the sound: 37 pictures. Waiting for the
  // sound one by one (half a second each) would take 18 s; at their pace
  // they take 1.5 s (1.9 s at the 25 % slower pace of pictures ahead of the
  // sound), and a loaded machine may add to that.
  int64_t from = -1;
  for (const Host::Frame& f : frames)
    if (f.pts >= 1500000) {
      from = f.wallUs;
      break;
    }
  ASSERT_GE(from, 0);
  EXPECT_LT(frames.back().wallUs - from, 6000000) << "the pictures after the sound waited for it";
  host.Stop();
}

// A stream whose sound goes from 5.1 to stereo halfway (an HLS playlist of
// two AAC segments): the player plays through the change to the end, with
// the sound device kept in the layout it was opened with.
TEST(QorWorkersPlayback, ChannelLayoutChangeMidStreamPlaysThrough) {
  auto segment = [](int channels, int offset) {
    return Clip("w_hls_aac_" + std::to_string(channels) + ".ts",
                {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25:duration=2", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g",
                 "25", "-c:a", "aac", "-ac", std::to_string(channels), "-output_ts_offset", std::to_string(offset),
                 "-f", "mpegts"});
  };
  std::string first = segment(6, 0);
  std::string second = segment(2, 2);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  qortest::TempDir dir("w_layout");
  ASSERT_TRUE(qortest::WriteFile(dir / "list.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                                    "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" + first +
                                                    "\n#EXTINF:2.0,\n" + second + "\n#EXT-X-ENDLIST\n"));
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  Host host;
  ASSERT_TRUE(host.Create(dir / "list.m3u8"));
  ASSERT_TRUE(host.WaitFor([&] { return host.Codes(QOR_CODE_PLAY_FINISHED) > 0; }, 60000));
  for (const auto& state : host.States()) EXPECT_GE(state.second, 0) << "code " << state.second;
  int samplerate = 0, channels = 0, bits = 0;
  MediaPlayer_GetAudioInfo(host.Player(), &samplerate, &channels, &bits);
  EXPECT_EQ(channels, 6);
  std::vector<Host::AudioPacket> audio = host.Audio();
  ASSERT_FALSE(audio.empty());
  EXPECT_GT(audio.back().pts, 3500000) << "the audio of the second segment was delivered";
}

TEST(QorWorkersPlayback, PauseHoldsPicturesAndSeekWhilePausedShowsOne) {
  std::string path = Clip("w_25_8s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-t", "8", "-c:v",
                                          "libx264", "-g", "25", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(path.empty());
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  Host host;
  ASSERT_TRUE(host.Create(path));
  ASSERT_TRUE(host.WaitFor([&] { return host.FrameCount() >= 10; }, 10000));
  ASSERT_EQ(MediaPlayer_Pause(host.Player()), 0);
  const int64_t pausedAt = NowUs();
  ASSERT_EQ(MediaPlayer_Seek(host.Player(), 5000), 0);
  auto seekFrame = [&] {
    std::vector<Host::Frame> frames = host.Frames();
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].pts == 5000000) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_TRUE(host.WaitFor([&] { return seekFrame() >= 0; }, 10000)) << "the seek showed no frame";
  const int64_t resumedAt = NowUs();
  ASSERT_EQ(MediaPlayer_Resume(host.Player()), 0);
  const size_t target = static_cast<size_t>(seekFrame());
  ASSERT_TRUE(host.WaitFor([&] { return host.FrameCount() >= target + 5; }, 10000));
  std::vector<Host::Frame> frames = host.Frames();
  // Between the pause and the resume: the frame that completes the seek, and
  // at most one whose callback was under way when the pause came.
  int others = 0;
  for (const Host::Frame& f : frames) others += f.wallUs > pausedAt && f.wallUs < resumedAt && f.pts != 5000000;
  EXPECT_LE(others, 1) << "frames were shown while paused";
  EXPECT_EQ(frames[target + 1].pts, 5040000) << "play goes on after the seek target";
  EXPECT_GE(frames[target + 1].wallUs, resumedAt) << "a frame after the seek target was shown while paused";
}

// Stops at random moments around the end of a short clip: each returns (a
// stop that met the end-of-play state change would hang; the bound is for a
// loaded machine, a stop takes well under a second).
class QorWorkersStopNearEnd : public ::testing::TestWithParam<int> {};

TEST_P(QorWorkersStopNearEnd, StopReturnsPromptly) {
  std::string path = Clip("w_short.mp4", {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-t", "0.4",
                                          "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(path.empty());
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919u);
  std::uniform_int_distribution<int> delayMs(150, 650);
  for (int i = 0; i < 10; ++i) {
    Host host;
    ASSERT_TRUE(host.Create(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    int64_t took = host.Stop();
    EXPECT_LT(took, 20000000) << "round " << i << ": the stop hung";
  }
}
INSTANTIATE_TEST_SUITE_P(Rounds, QorWorkersStopNearEnd, ::testing::Range(0, 5));

TEST(QorWorkersPlayback, StoppingOnePlayerLeavesTheOthersSoundRunning) {
  std::string path = Clip("w_av_long.mp4", {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-f", "lavfi",
                                            "-i", "sine=frequency=330:sample_rate=48000", "-t", "6", "-c:v",
                                            "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
  ASSERT_FALSE(path.empty());
  qortest::TempDir dir("w_two");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");
  Host first;
  ASSERT_TRUE(first.Create(path));
  ASSERT_TRUE(first.WaitFor([&] { return first.FrameCount() >= 5; }, 10000));
  Host second;
  ASSERT_TRUE(second.Create(path));
  ASSERT_TRUE(second.WaitFor([&] { return second.FrameCount() >= 5; }, 10000));
  second.Stop();
  const size_t before = static_cast<size_t>(std::max(qortest::FileSize(capture), 0LL));
  // The first player's device goes on playing, and plays sound, not only
  // silence.
  EXPECT_TRUE(first.WaitFor(
      [&] { return qortest::ReadFile(capture).find_first_not_of('\0', before) != std::string::npos; }, 20000))
      << "the first player's device stopped playing";
  EXPECT_LT(first.Stop(), 20000000) << "the stop hung";
}

}  // namespace
