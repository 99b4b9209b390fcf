// The plug-in played end to end: nginx with the rtmp module, the camera-format
// publisher, and the test host that plays the engine (render thread with a
// real OpenGL context, audio pulls, script thread) around libTidewire.so.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera_publisher.h"
#include "engine_host.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "tw_test_util.h"

namespace twplay {

using namespace std::chrono_literals;

// Media of the play tests, made by the ffmpeg command line.
// HEVC at 30 fps, a key frame every second: black with one white frame at
// the start of every second (a flash).
inline std::string FlashFixture(int width, int height, int seconds) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return qortest::MediaFixture(
      "tw_flash_" + size + "_" + std::to_string(seconds) + "s.hevc",
      {"-f", "lavfi", "-i", "color=c=black:size=" + size + ":rate=30:duration=" + std::to_string(seconds), "-vf",
       "format=yuv420p,geq=lum='if(eq(mod(N\\,30)\\,0)\\,235\\,16)':cb=128:cr=128", "-pix_fmt", "yuv420p", "-c:v",
       "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=30:min-keyint=30:scenecut=0:bframes=0:info=0:log-level=error", "-f", "hevc"});
}

// ADTS AAC at 48 kHz stereo: a 1 kHz beep of 50 ms at the start of every
// second of the decoded sound, silence between. The encoder puts 1024
// samples of priming before the sound, which FLV cannot tell a decoder to
// trim, so the source's beeps come 1024 samples early.
inline std::string BeepFixture(int seconds) {
  const std::string beep = "if(lt(mod(t+1024/48000\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)";
  return qortest::MediaFixture(
      "tw_beep_primed_" + std::to_string(seconds) + "s.aac",
      {"-f", "lavfi", "-i", "aevalsrc='" + beep + "|" + beep + "':s=48000:d=" + std::to_string(seconds), "-c:a", "aac",
       "-b:a", "128k", "-f", "adts"});
}

// ADTS AAC at 48 kHz: two different rising tones on left and right, so that
// a stretch of the decoded sound has one place in the stream. Without the
// encoder's noise substitution, whose noise a decoder draws from a generator
// that runs on from its first frame: then a decoder that starts anywhere in
// the stream gives, from its second frame on, the very values of one that
// started at the beginning.
inline std::string ChirpFixture(int seconds) {
  return qortest::MediaFixture(
      "tw_chirp_nopns_" + std::to_string(seconds) + "s.aac",
      {"-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*(200+40*t)*t)|0.4*sin(2*PI*(330+25*t)*t)':s=48000:d=" +
                                std::to_string(seconds),
       "-c:a", "aac", "-aac_pns", "0", "-b:a", "160k", "-f", "adts"});
}

// The contents of a single-channel texture (render thread, context current).
std::vector<uint8_t> ReadTexture(unsigned int texture);

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
    tidewire_host::HostCallbacks::Clear();
  }
  void TearDown() override {
    publisher.Stop();
    if (started) {
      EXPECT_TRUE(ReleaseAndWait());
    }
    host.Stop();
  }

  // Release, then wait until the release thread has destroyed the receiver:
  // the slot is empty once the codec id reads 0, and a render event issued
  // after that waits for the plug-in's lock until the destruction is over.
  bool ReleaseAndWait(std::chrono::milliseconds bound = 30s) {
    host.SetRendering(true);
    host.Script([this] {
      host.Exports().Release();
      return 0;
    });
    if (!qortest::WaitUntil([this] { return host.Script([this] { return host.Exports().GetCurrentVideoCodeId(); }) == 0; },
                            bound))
      return false;
    const int64_t events = host.RenderEvents();
    return qortest::WaitUntil([&] { return host.RenderEvents() >= events + 2; }, bound);
  }

  bool StartHost(tidewire_host::EngineHostOptions options = {}) {
    options.pluginPath = twtest::PluginPath();
    std::string error;
    started = host.Start(options, &error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  // A host whose audio thread pulls 1024 sample frames of `channels`.
  bool StartHostWithAudioChannels(int channels) {
    tidewire_host::EngineHostOptions options;
    options.audioChannels = channels;
    options.audioValuesPerPull = 1024 * channels;
    return StartHost(options);
  }

  // Starts the camera-format publisher on nginx's stream `stream` (it sets
  // options.url) and makes the receiver for it; false, with the failure
  // recorded, when either does not start.
  bool PublishAndInit(const std::string& stream, tidewire_pub::CameraStreamOptions& options) {
    options.url = nginx.RtmpUrl(stream);
    std::string error;
    if (!publisher.Start(options, &error)) {
      ADD_FAILURE() << "publisher: " << error;
      return false;
    }
    const int r = Init(options.url);
    EXPECT_EQ(r, 0) << "Init";
    return r == 0;
  }

  // Publishes `input` to nginx's stream `stream` with the ffmpeg command
  // line (`inputArgs` go before -i; the packets are copied) and makes the
  // receiver for it once the stream is there.
  bool PublishWithFfmpegAndInit(qortest::Child& ffmpeg, const std::string& stream, const std::vector<std::string>& inputArgs,
                                const std::string& input) {
    const std::string url = nginx.RtmpUrl(stream);
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    argv.insert(argv.end(), {"-i", input, "-c", "copy", "-f", "flv", url});
    if (!ffmpeg.Start(argv, root / (stream + "_publish.log")) || !qortest::WaitForStream(url, 60000)) {
      ADD_FAILURE() << "the ffmpeg publisher did not start: " << qortest::ReadFile(root / (stream + "_publish.log"));
      return false;
    }
    const int r = Init(url);
    EXPECT_EQ(r, 0) << "Init";
    return r == 0;
  }

  int Init(const std::string& url) {
    using tidewire_host::HostCallbacks;
    return host.Script([&] {
      int r = host.Exports().Init(url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                                  HostCallbacks::AudioConfig(), HostCallbacks::Watermark(),
                                  HostCallbacks::StitchDistance(), HostCallbacks::Pause(), nullptr);
      host.Exports().SetOnCommandCallback(HostCallbacks::Command());
      host.Exports().SetDiyDataCallback(HostCallbacks::DiyData());
      return r;
    });
  }

  struct DebugInfo {
    int queue = -1, shown = -1, samples = -1;
  };
  DebugInfo Debug() {
    return host.Script([this] {
      DebugInfo info;
      host.Exports().GetDebugInfo(&info.queue, &info.shown, &info.samples);
      return info;
    });
  }

  qortest::TempDir root{"twplay"};
  qortest::NginxServer nginx;
  tidewire_host::EngineHost host;
  // Sound the publisher sends from; outlives the publisher's thread.
  tidewire_pub::AacStream audio;
  tidewire_pub::CameraPublisher publisher;
  bool started = false;
};

}  // namespace twplay
