// Timing through the whole plug-in, on real time: a stream of flashes and
// beeps, where each flash's texture update is measured against its beep's
// pull; and a stream without sound, whose pictures must keep the stream's
// own pace instead of falling behind.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "play_fixture.h"

namespace {

using namespace twplay;
using tidewire_host::HostCallbacks;

// The host's render and audio threads, driven here so that each render
// event and each pull carries its own time: when a flash reached the Y
// texture, and when a beep's first value was handed over.
class SyncProbe {
 public:
  explicit SyncProbe(tidewire_host::EngineHost& host) : m_host(host) {}
  ~SyncProbe() { Stop(); }

  void Start() {
    m_render = std::thread([this] { RenderLoop(); });
    m_audio = std::thread([this] { AudioLoop(); });
  }
  void Stop() {
    m_stop = true;
    if (m_render.joinable()) m_render.join();
    if (m_audio.joinable()) m_audio.join();
  }
  std::vector<double> Flashes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_flashes;
  }
  std::vector<double> Beeps() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_beeps;
  }

 private:
  double Now() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_epoch).count();
  }

  void RenderLoop() {
    UnityRenderingEvent event = m_host.Exports().GetRenderEventFunc();
    GLuint y = 0;
    bool bright = false;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
      if (!y) {
        auto textures = HostCallbacks::Snapshot().textures;
        if (!textures.empty()) y = static_cast<GLuint>(textures[0].y);
      }
      m_host.OnRenderThread([&] {
        event(kUpdateTextureEvent);
        const double at = Now();
        if (!y) return;
        std::vector<uint8_t> pixels = ReadTexture(y);
        double sum = 0;
        for (uint8_t v : pixels) sum += v;
        const bool now = !pixels.empty() && sum / pixels.size() > 128;
        if (now && !bright) {
          std::lock_guard<std::mutex> lock(m_lock);
          m_flashes.push_back(at);
        }
        bright = now;
      });
      next += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
    }
  }

  void AudioLoop() {
    std::vector<float> buffer(2048);
    int quietFrames = 0;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
      std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
      const double at = Now();
      m_host.Exports().CopyAudioData(buffer.data(), 2048, 2);
      if (!std::isnan(buffer[0])) {
        for (int k = 0; k < 1024; ++k) {
          const bool loud = std::fabs(buffer[2 * k]) > 0.2f;
          // A beep starts after 400 ms of quiet; the host plays value k of
          // this pull k / 48000 s after it took the buffer.
          if (loud && quietFrames > 19200) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_beeps.push_back(at + k * 1000.0 / 48000);
          }
          quietFrames = loud ? 0 : quietFrames + 1;
        }
      }
      next += std::chrono::milliseconds(21);
      std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
    }
  }

  tidewire_host::EngineHost& m_host;
  const std::chrono::steady_clock::time_point m_epoch = std::chrono::steady_clock::now();
  std::atomic<bool> m_stop{false};
  std::thread m_render, m_audio;
  std::mutex m_lock;  // guards m_flashes, m_beeps
  std::vector<double> m_flashes, m_beeps;
};

// For every flash, its distance (ms) from the nearest beep: positive when
// the picture comes after the sound.
std::vector<double> Offsets(const std::vector<double>& flashes, const std::vector<double>& beeps) {
  std::vector<double> offsets;
  for (double f : flashes) {
    double best = std::numeric_limits<double>::max();
    for (double b : beeps)
      if (std::fabs(f - b) < std::fabs(best)) best = f - b;
    if (std::fabs(best) < 500) offsets.push_back(best);
  }
  return offsets;
}

class TidewireSync : public PlayTest {};

TEST_F(TidewireSync, FlashesMeetTheirBeeps) {
  tidewire_pub::HevcStream video;
  ASSERT_TRUE(tidewire_pub::LoadHevcFile(FlashFixture(320, 240, 20), &video));
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(BeepFixture(21), &audio));
  ASSERT_TRUE(StartHost());
  host.SetRendering(false);
  host.SetAudioPulls(false);
  SyncProbe probe(host);
  probe.Start();
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = {video};
  options.audio = &audio;
  // 20 s, one flash and one beep a second; the receiver's probe of the
  // stream and its switch to the camera reader take the first seconds.
  options.frames = 600;
  ASSERT_TRUE(PublishAndInit("sync", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return publisher.Finished(); }, 120s));
  // The stream's last second still has to play out.
  qortest::WaitUntil([&] { return probe.Flashes().size() >= 12; }, 5s);
  probe.Stop();
  std::vector<double> offsets = Offsets(probe.Flashes(), probe.Beeps());
  std::string list;
  for (double o : offsets) list += std::to_string(static_cast<int>(o)) + " ";
  RecordProperty("offsets_ms", list);
  ASSERT_GE(offsets.size(), 6u) << "flashes " << probe.Flashes().size() << " beeps " << probe.Beeps().size();
  std::sort(offsets.begin(), offsets.end());
  const double median = offsets[offsets.size() / 2];
  // The pacing keeps pictures within its 100 ms band around the sound, plus
  // a frame and a render period; a loaded machine delays single events, so
  // the median is what must hold.
  EXPECT_LE(std::fabs(median), 150) << list;
}

TEST_F(TidewireSync, PicturesKeepTheirPaceWithoutSound) {
  qortest_log::LogCapture log("tw_wallclock");
  tidewire_pub::HevcStream video;
  ASSERT_TRUE(tidewire_pub::LoadHevcFile(FlashFixture(320, 240, 20), &video));
  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = {video};
  options.frames = 600;
  ASSERT_TRUE(PublishAndInit("silent", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 60; }, 60s));
  // Without sound the pictures follow the stream's clock. Paced against a
  // sound clock that never moves, every decision would be "video fast" and
  // each picture would wait 33 ms: about 20 pictures a second of a 30 fps
  // stream, the queue growing by ten packets a second. The decisions are
  // what the test holds to (a render thread starved by a loaded machine
  // lets the queue grow whatever the rule); the queue is recorded.
  std::vector<int> queue;
  ASSERT_TRUE(qortest::WaitUntil([&] {
    queue.push_back(Debug().queue);
    return publisher.Finished();
  }, 60s, 50ms));
  std::sort(queue.begin(), queue.end());
  RecordProperty("median_queue", queue[queue.size() / 2]);
  RecordProperty("worst_queue", queue.back());
  int videoFast = 0;
  for (const std::string& line : log.Messages())
    if (line.find("[video fast]") != std::string::npos) ++videoFast;
  const int shown = Debug().shown;
  RecordProperty("video_fast_lines", videoFast);
  EXPECT_LT(videoFast, shown / 4) << shown << " shown";
}

}  // namespace
