// A camera publisher that goes and comes back on the same stream name, its
// timestamps starting again at 0 after a run of 39 minutes: the receiver
// keeps its connection, and the picture and the sound of the new run come
// through instead of being thrown away as older than what was shown.
#include <algorithm>
#include <set>

#include "media_packets.h"
#include "play_fixture.h"

namespace {

using namespace twplay;

class TidewireRestart : public PlayTest {};

TEST_F(TidewireRestart, PictureAndSoundResumeAfterThePublisherStartsAgain) {
  const int kWidth = 320, kHeight = 192, kFrames = 60;
  // Two runs with different pictures, so the texture tells which one shows.
  auto first = twtest::SubStreams(1, kWidth, kHeight, kFrames, 30);
  std::vector<tidewire_pub::HevcStream> second;
  {
    tidewire_pub::HevcStream s;
    ASSERT_TRUE(tidewire_pub::LoadHevcFile(twtest::HevcFixture(1, kWidth, kHeight, kFrames, 30), &s));
    second.push_back(std::move(s));
  }
  ASSERT_EQ(first.size(), 1u);
  const size_t frameSize = kWidth * kHeight * 3 / 2;
  std::set<std::string> secondFrames;
  {
    const std::string raw = twtest::FfmpegRaw(twtest::HevcFixture(1, kWidth, kHeight, kFrames, 30),
                                              {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
    ASSERT_EQ(raw.size(), frameSize * kFrames);
    for (int f = 0; f < kFrames; ++f) secondFrames.insert(raw.substr(f * frameSize, frameSize));
  }
  ASSERT_TRUE(tidewire_pub::LoadAdtsFile(twtest::AacFixture(5), &audio));

  ASSERT_TRUE(StartHost());
  tidewire_pub::CameraStreamOptions options;
  options.subStreams = first;
  options.audio = &audio;
  options.firstTimeMs = 39 * 60 * 1000;
  options.keepSentBytes = false;
  ASSERT_TRUE(PublishAndInit("restart", options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return Debug().shown > 30 && host.AudioPullsFilled() > 20; }, 90s));
  ASSERT_TRUE(qortest::WaitUntil([] { return tidewire_host::HostCallbacks::Snapshot().textures.size() == 1; }, 10s));
  const tidewire_host::TextureReport texture = tidewire_host::HostCallbacks::Snapshot().textures[0];

  // The publisher leaves and starts again at once, from time 0.
  publisher.Stop();
  options.subStreams = second;
  options.firstTimeMs = 0;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  const auto restarted = std::chrono::steady_clock::now();
  auto showsSecondRun = [&] {
    std::string shown;
    host.OnRenderThread([&] {
      for (uint64_t handle : {texture.y, texture.u, texture.v}) {
        std::vector<uint8_t> plane = ReadTexture(static_cast<unsigned int>(handle));
        shown.append(plane.begin(), plane.end());
      }
    });
    return secondFrames.count(shown) == 1;
  };
  ASSERT_TRUE(qortest::WaitUntil(showsSecondRun, 60s, 50ms)) << "the picture stays on the first run";
  RecordProperty("resume_ms", static_cast<int>(qortest::ElapsedMs(restarted)));

  // The sound goes on with the pictures: the host's pulls are served again,
  // not thrown away as lagging far behind the video.
  const int64_t pulls = host.AudioPulls(), filled = host.AudioPullsFilled();
  ASSERT_TRUE(qortest::WaitUntil([&] { return host.AudioPullsFilled() >= filled + 100; }, 60s))
      << "pulls served after the restart: " << host.AudioPullsFilled() - filled;
  const double served =
      static_cast<double>(host.AudioPullsFilled() - filled) / static_cast<double>(host.AudioPulls() - pulls);
  RecordProperty("served_percent", static_cast<int>(served * 100));
  EXPECT_GT(served, 0.5);
  EXPECT_TRUE(qortest::WaitUntil(showsSecondRun, 10s, 50ms));
}

}  // namespace
