// Variable-speed playback through the handle exports, against ffprobe's
// frame and packet lists: pictures thinned and repeated inside ranges with
// their variable pts, the 23-byte silent AAC frame in place of the audio,
// the cut-last-pts setting, a message replaced while playing (and replaced
// again and again from another thread), updates refused without losing the
// ranges in force, ranges past 2^32 microseconds, and messages refused at
// start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "log_capture.h"
#include "qortest/fixtures.h"
#include "qortest/player_recorder.h"
#include "qortest/process.h"
#include "qortest/wait.h"

namespace {

const uint8_t kSilent[23] = {0xDE, 0x02, 0x00, 0x4C, 0x61, 0x76, 0x63, 0x35, 0x38, 0x2E, 0x33, 0x35,
                             0x2E, 0x31, 0x30, 0x30, 0x00, 0x42, 0x20, 0x08, 0xC1, 0x18, 0x38};

struct Shown {
  int64_t pts;
  int64_t variablePts;
};
struct Heard {
  int64_t pts;
  int64_t variablePts;
  bool silent;
  std::chrono::steady_clock::time_point at;  // when the callback ran
};

// Widens the callbacks' low 32 bits back onto an increasing timeline.
class Unwrap {
 public:
  int64_t operator()(int value) {
    int64_t v = static_cast<int64_t>(static_cast<uint32_t>(value)) + m_offset;
    if (m_started && v + (1LL << 31) < m_last) {
      m_offset += 1LL << 32;
      v += 1LL << 32;
    }
    m_started = true;
    m_last = v;
    return v;
  }

 private:
  bool m_started = false;
  int64_t m_last = 0;
  int64_t m_offset = 0;
};

// The silent AAC frame of the variable-speed ranges, as a recorder digest.
std::string SilentOrNot(const uint8_t* data, size_t size) {
  return size == 23 && std::memcmp(data, kSilent, 23) == 0 ? "silent" : "";
}

class SpeedHost {
 public:
  SpeedHost() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
  ~SpeedHost() {
    if (m_player) MediaPlayer_Stop(m_player);
  }
  int Create(const std::string& path, const char* msg, bool isExport) {
    std::string url = "file://" + path;
    return MediaPlayer_Create(&m_player, url.c_str(), 10000, qortest::PlayerRecorder::OnState, &m_recorder,
                              qortest::PlayerRecorder::OnVideo, qortest::PlayerRecorder::OnAudio, nullptr, nullptr,
                              msg, &m_recorder, 1, 9, 0, isExport ? 1 : 0);
  }
  void* Player() const { return m_player; }
  bool WaitCode(int code, int seconds) { return m_recorder.WaitCode(code, std::chrono::seconds(seconds)); }
  // Both timelines widened in the order the pictures came.
  std::vector<Shown> Video() {
    std::vector<Shown> video;
    Unwrap pts, variable;
    for (const qortest::RecordedPicture& p : m_recorder.Pictures()) video.push_back({pts(p.pts), variable(p.variablePts)});
    return video;
  }
  std::vector<Heard> Audio() {
    std::vector<Heard> audio;
    for (const qortest::RecordedSound& s : m_recorder.Sounds())
      audio.push_back({s.pts, s.variablePts, s.digest == "silent",
                       std::chrono::steady_clock::time_point(std::chrono::microseconds(s.atUs))});
    return audio;
  }
  int64_t LastShownPts() {
    std::vector<Shown> video = Video();
    return video.empty() ? -1 : video.back().pts;
  }

 private:
  qortest::PlayerRecorder m_recorder{[] {
    qortest::PlayerRecorder::Options options;
    options.soundDigest = SilentOrNot;
    return options;
  }()};
  void* m_player = nullptr;
};

// Display times of the video frames, or the audio packet times, as ffprobe
// lists them (microseconds).
std::vector<int64_t> Probe(const std::string& path, const char* stream, const char* entries) {
  qortest::RunResult r = qortest::Run(
      {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of", "csv=p=0", path});
  std::vector<int64_t> pts;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "N/A") pts.push_back(static_cast<int64_t>(std::llround(std::stod(line) * 1e6)));
  return pts;
}

int64_t DurationUs(void* player) {
  int ms = 0;
  MediaPlayer_GetFileDuration(player, &ms);
  return static_cast<int64_t>(ms) * 1000;
}

struct Range {
  double from, to, speed;  // fractions of the duration
};

// The pictures a host must see: in a range of speed 2 every other frame
// from the first, of speed 4 one in four, of speed 0.5 each frame twice.
std::vector<int64_t> Expected(const std::vector<int64_t>& frames, int64_t duration, const std::vector<Range>& ranges,
                              int64_t cutLastPts = -1) {
  std::vector<int64_t> out;
  std::map<size_t, int> seen;
  for (int64_t pts : frames) {
    int row = -1;
    for (size_t r = 0; r < ranges.size() && row < 0; ++r)
      if (pts >= static_cast<int64_t>(duration * ranges[r].from) && pts <= static_cast<int64_t>(duration * ranges[r].to))
        row = static_cast<int>(r);
    if (row < 0) {
      out.push_back(pts);
      continue;
    }
    int index = seen[static_cast<size_t>(row)]++;
    double speed = ranges[static_cast<size_t>(row)].speed;
    if (speed > 1) {
      int every = static_cast<int>(speed);
      if (index % every == 0 || (cutLastPts != -1 && pts > cutLastPts)) out.push_back(pts);
    } else {
      out.push_back(pts);
      out.push_back(pts);
    }
  }
  return out;
}

void ExpectShown(const std::vector<Shown>& shown, const std::vector<int64_t>& expected) {
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) ASSERT_NEAR(shown[i].pts, expected[i], 1) << "picture " << i;
}

std::string Clip10s() {
  return qortest::MediaFixture("speed_10s.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=10", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=48000:duration=10", "-c:v", "libx264", "-g", "25",
                                "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

const char kTwoRanges[] =
    R"({"speed":[{"startpts":0.205,"endpts":0.505,"variable":2},{"startpts":0.605,"endpts":0.705,"variable":0.5}]})";

TEST(QorVariablePlay, PicturesInsideRangesAndTheirVariablePts) {
  std::string path = Clip10s();
  std::vector<int64_t> frames = Probe(path, "v:0", "frame=best_effort_timestamp_time");
  ASSERT_EQ(frames.size(), 250u);
  SpeedHost host;
  ASSERT_EQ(host.Create(path, kTwoRanges, true), 0);
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60));
  std::vector<Shown> shown = host.Video();
  const int64_t duration = DurationUs(host.Player());
  ASSERT_GT(duration, 9900000);
  ExpectShown(shown, Expected(frames, duration, {{0.205, 0.505, 2}, {0.605, 0.705, 0.5}}));

  // Before the first range the variable pts is the pts; from its first
  // picture on it advances one frame interval per picture shown.
  const int64_t rangeStart = static_cast<int64_t>(duration * 0.205);
  size_t first = 0;
  while (first < shown.size() && shown[first].pts < rangeStart) {
    EXPECT_EQ(shown[first].variablePts, shown[first].pts);
    ++first;
  }
  ASSERT_LT(first, shown.size());
  EXPECT_EQ(shown[first].variablePts, shown[first].pts);
  for (size_t i = first + 1; i < shown.size(); ++i)
    ASSERT_EQ(shown[i].variablePts - shown[i - 1].variablePts, 40000) << "picture " << i;
}

TEST(QorVariablePlay, SilentAacFrameStandsForTheAudioInsideRanges) {
  std::string path = Clip10s();
  std::vector<int64_t> packets = Probe(path, "a:0", "packet=pts_time");
  ASSERT_GT(packets.size(), 400u);
  SpeedHost host;
  ASSERT_EQ(host.Create(path, kTwoRanges, false), 0);
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 90));
  const int64_t duration = DurationUs(host.Player());
  std::vector<Heard> heard = host.Audio();
  ASSERT_FALSE(heard.empty());

  auto rangeOf = [&](int64_t pts) {
    if (pts >= static_cast<int64_t>(duration * 0.205) && pts <= static_cast<int64_t>(duration * 0.505)) return 0;
    if (pts >= static_cast<int64_t>(duration * 0.605) && pts <= static_cast<int64_t>(duration * 0.705)) return 1;
    return -1;
  };
  std::map<int64_t, int> silentPerPacket;
  for (const Heard& h : heard) {
    int range = rangeOf(h.pts);
    EXPECT_EQ(h.silent, range >= 0) << "audio at " << h.pts;
    if (h.silent) ++silentPerPacket[h.pts];
  }
  // Speed 2: one silent frame for every other packet from the first; speed
  // 0.5: two for each packet.
  int inFast = 0;
  for (int64_t pts : packets) {
    int range = rangeOf(pts);
    if (range == 0) {
      EXPECT_EQ(silentPerPacket[pts], inFast % 2 == 0 ? 1 : 0) << "packet at " << pts;
      ++inFast;
    } else if (range == 1) {
      EXPECT_EQ(silentPerPacket[pts], 2) << "packet at " << pts;
    }
  }
  EXPECT_GT(inFast, 100);
  // From the first silent frame on, everything handed over runs on the
  // variable timeline, 1024 samples apart.
  size_t first = 0;
  while (first < heard.size() && !heard[first].silent) {
    EXPECT_EQ(heard[first].variablePts, heard[first].pts);
    ++first;
  }
  for (size_t i = first + 1; i < heard.size(); ++i)
    ASSERT_EQ(heard[i].variablePts - heard[i - 1].variablePts, 1024000000 / 48000) << "audio at " << heard[i].pts;
}

// Inside a slow range the silent frames stand for sound of their own length
// (1024 samples each): the host gets them at that pace, along with the
// pictures, not as fast as the packets can be read. (The audio thread once
// slept 5 ms per packet there, and the silent audio ran seconds ahead of the
// pictures.) A loaded machine only makes the span longer.
TEST(QorVariablePlay, SilentFramesKeepThePaceOfTheirSound) {
  std::string path = Clip10s();
  SpeedHost host;
  ASSERT_EQ(host.Create(path, R"({"speed":[{"startpts":0.2,"endpts":0.5,"variable":0.5}]})", false), 0);
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 90));
  std::vector<Heard> silent;
  for (const Heard& h : host.Audio())
    if (h.silent) silent.push_back(h);
  ASSERT_GT(silent.size(), 200u) << "3 s of the clip at 0.5: about 280 silent frames";
  const double spanMs =
      std::chrono::duration<double, std::milli>(silent.back().at - silent.front().at).count();
  const double soundMs = static_cast<double>(silent.size() - 1) * 1024 * 1000 / 48000;
  EXPECT_GE(spanMs, 0.9 * soundMs) << silent.size() << " silent frames came in " << spanMs << " ms";
}

TEST(QorVariablePlay, CutLastPtsKeepsEveryPictureAfterIt) {
  std::string path = Clip10s();
  std::vector<int64_t> frames = Probe(path, "v:0", "frame=best_effort_timestamp_time");
  const char msg[] = R"({"speed":[{"startpts":0.205,"endpts":0.805,"variable":4}]})";
  SpeedHost host;
  ASSERT_EQ(host.Create(path, msg, false), 0);
  // The range begins 2 s into a paced play: set long before it is reached.
  ASSERT_EQ(MediaPlayer_setCutLastPts(host.Player(), 5000000), 0);
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60));
  ExpectShown(host.Video(), Expected(frames, DurationUs(host.Player()), {{0.205, 0.805, 4}}, 5000000));
}

TEST(QorVariablePlay, MessageReplacedWhilePlaying) {
  std::string path = Clip10s();
  std::vector<int64_t> frames = Probe(path, "v:0", "frame=best_effort_timestamp_time");
  SpeedHost host;
  ASSERT_EQ(host.Create(path, nullptr, false), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.LastShownPts() >= 200000; }, std::chrono::seconds(30)));

  // Another thread replaces the table over and over while both decode
  // threads look ranges up in it; none of these ranges is reached.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread updater([&] {
    const char* messages[] = {R"({"speed":[{"startpts":0.9,"endpts":0.95,"variable":2}]})",
                              R"({"speed":[{"startpts":0.92,"endpts":0.97,"variable":0.5},null]})",
                              "not json", ""};
    for (int i = 0; !stop.load(); ++i) {
      int r = MediaPlayer_UpdateVariableMsg(host.Player(), messages[i % 4]);
      if (r != 0) ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.LastShownPts() >= 3000000; }, std::chrono::seconds(30)));
  stop = true;
  updater.join();
  EXPECT_GT(refused.load(), 0) << "text that is not JSON is refused";

  const char finalMsg[] = R"({"speed":[{"startpts":0.605,"endpts":0.905,"variable":4}]})";
  ASSERT_EQ(MediaPlayer_UpdateVariableMsg(host.Player(), finalMsg), 0);
  ASSERT_LT(host.LastShownPts(), 5500000) << "the machine is too slow for this test's timing";
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60));
  std::vector<Shown> shown = host.Video();
  // From 6 s on, compared with what the final message asks for.
  const int64_t duration = DurationUs(host.Player());
  std::vector<int64_t> expected = Expected(frames, duration, {{0.605, 0.905, 4}});
  std::vector<int64_t> tailExpected, tailShown;
  for (int64_t pts : expected)
    if (pts >= 6000000) tailExpected.push_back(pts);
  for (const Shown& s : shown)
    if (s.pts >= 6000000) tailShown.push_back(s.pts);
  EXPECT_EQ(tailShown, tailExpected);
}

// `count` ranges of speed 2 over the first tenth of the duration.
std::string ManyRanges(size_t count) {
  std::string msg = R"({"speed":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i) msg += ',';
    msg += R"({"startpts":)" + std::to_string(0.1 * static_cast<double>(i) / count) + R"(,"endpts":)" +
           std::to_string(0.1 * static_cast<double>(i + 1) / count) + R"(,"variable":2})";
  }
  return msg + "]}";
}

// Updates the host gets refused (text that is not JSON: -1; 200,000 ranges,
// 10 MB of text: -21) leave the ranges in force as they were, and the huge
// one writes a few lines, not two per range.
TEST(QorVariablePlay, RefusedUpdatesKeepTheRangesInForce) {
  qortest_log::LogCapture log("speed_refused_update");
  std::string path = Clip10s();
  std::vector<int64_t> frames = Probe(path, "v:0", "frame=best_effort_timestamp_time");
  const char msg[] = R"({"speed":[{"startpts":0.605,"endpts":0.905,"variable":4}]})";
  std::string huge = ManyRanges(200000);
  ASSERT_GT(huge.size(), 10u << 20);
  SpeedHost host;
  ASSERT_EQ(host.Create(path, msg, false), 0);
  // Once a picture is shown the table has been built; the range begins 6 s
  // into a paced play.
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.LastShownPts() >= 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(MediaPlayer_UpdateVariableMsg(host.Player(), "not json"), -1);
  EXPECT_EQ(MediaPlayer_UpdateVariableMsg(host.Player(), huge.c_str()), QOR_ERR_VARIABLE_MSG);
  ASSERT_LT(host.LastShownPts(), 5500000) << "the machine is too slow for this test's timing";
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60));
  ExpectShown(host.Video(), Expected(frames, DurationUs(host.Player()), {{0.605, 0.905, 4}}));

  size_t parseLines = 0;
  for (const std::string& line : log.Messages())
    if (line.find("parseVariableMsg") != std::string::npos || line.find("UpdateVariableMsg") != std::string::npos)
      ++parseLines;
  EXPECT_LE(parseLines, 20u) << "the start's message and two refused updates";
  EXPECT_LT(log.Text().size(), 1u << 20);
}

TEST(QorVariablePlay, RangesPastTwoToThe32Microseconds) {
  // 4400 s at 1 fps: the last range lies beyond 4294.97 s, where a 32-bit
  // time wraps.
  std::string path = qortest::MediaFixture(
      "speed_4400s_1fps.mp4", {"-f", "lavfi", "-i", "color=c=gray:size=32x32:rate=1:duration=4400", "-c:v", "libx264",
                               "-preset", "ultrafast", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p"});
  std::vector<int64_t> frames = Probe(path, "v:0", "frame=best_effort_timestamp_time");
  ASSERT_EQ(frames.size(), 4400u);
  // Bounds between two frames: a float bound is exact to 512 us there.
  const char msg[] = R"({"speed":[{"startpts":0.9901,"endpts":0.9951,"variable":2}]})";
  SpeedHost host;
  ASSERT_EQ(host.Create(path, msg, true), 0);
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 120));
  std::vector<int64_t> expected = Expected(frames, DurationUs(host.Player()), {{0.9901, 0.9951, 2}});
  ASSERT_LT(expected.size(), frames.size()) << "the range thins some frames";
  ExpectShown(host.Video(), expected);
}

TEST(QorVariablePlay, MessagesRefusedAtStart) {
  const char* refused[] = {"{speed:", R"([1,2])", R"({"speed":null})",
                           R"({"speed":[{"startpts":"0.1","endpts":0.2,"variable":2}]})",
                           R"({"speed":[{"startpts":0.1,"endpts":0.2,"variable":{"x":1}}]})"};
  std::string path = Clip10s();
  for (const char* msg : refused) {
    SpeedHost host;
    ASSERT_EQ(host.Create(path, msg, true), 0);
    EXPECT_TRUE(host.WaitCode(QOR_ERR_VARIABLE_MSG, 30)) << msg;
  }
}

}  // namespace
