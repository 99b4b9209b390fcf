// The fourteen exports as the engine and a host's scripts call them, through
// the test engine host (dlopen of libTidewire.so, render thread with an
// OpenGL context, audio pulls, script thread): the export table, every
// export without a receiver, after Release and with null pointers, the
// receiver slot's life, the state and error a host polls, device events.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}
#include <librtmp/log.h>

#include "camera_publisher.h"
#include "engine_host.h"
#include "log_capture.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "tw_test_util.h"

namespace {

using namespace std::chrono_literals;
using qortest_log::LogCapture;
using tidewire_host::EngineHost;
using tidewire_host::EngineHostOptions;
using tidewire_host::HostCallbacks;

TEST(TidewireExportTable, ExactlyTheFourteenNames) {
  qortest::RunResult r = qortest::Run({"nm", "-D", "--defined-only", twtest::PluginPath()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) names.insert(name);
  const std::set<std::string> expected = {
      "UnityPluginLoad", "UnityPluginUnload", "GetRenderEventFunc",     "Init",
      "SetOnCommandCallback", "SetDiyDataCallback", "SetTextureIdFromUnity", "CopyAudioData",
      "GetState",        "GetDebugInfo",      "GetCurrentStreamBitrate", "GetCurrentVideoCodeId",
      "IsDecoding",      "Release"};
  EXPECT_EQ(names, expected);
}

// A URL that never opens: nothing listens on the port, so the FFmpeg loop
// fails at once and retries every 500 ms.
std::string DeadUrl() { return "rtmp://127.0.0.1:" + std::to_string(qortest::FreePort()) + "/live/none"; }

// One second of H.264 without sound, read through the FFmpeg path.
std::string ClipFixture() {
  return qortest::MediaFixture("tw_exports_clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25:duration=1",
                                                       "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

// A texture callback that keeps the decode thread until the test lets it go
// (a host slow to answer): the decoder's teardown, which joins that thread,
// cannot end before. Plain function pointer, so the gate is process-wide.
struct TextureGate {
  std::mutex lock;  // guards the three flags
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  bool returned = false;
  void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    entered = open = returned = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock);
      open = true;
    }
    changed.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> hold(lock);
    return entered;
  }
  bool Returned() {
    std::lock_guard<std::mutex> hold(lock);
    return returned;
  }
};
TextureGate g_textureGate;

void HeldTextureCallback(int, int, int, int, uint64_t, uint64_t, uint64_t) {
  std::unique_lock<std::mutex> hold(g_textureGate.lock);
  g_textureGate.entered = true;
  g_textureGate.changed.wait_for(hold, std::chrono::minutes(2), [] { return g_textureGate.open; });
  g_textureGate.returned = true;
}

class TidewireExports : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineHostOptions options;
    options.pluginPath = twtest::PluginPath();
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    HostCallbacks::Clear();
  }
  void TearDown() override {
    host.Script([&] {
      e().Release();
      return 0;
    });
    // The release thread takes the lock the render thread uses; let it end
    // before the host stops.
    WaitForNoReceiver();
    host.Stop();
  }
  const tidewire_host::PluginExports& e() const { return host.Exports(); }

  int Init(const std::string& url) { return twtest::InitWithRecorder(host, url); }
  std::pair<int, int> State() { return twtest::StateOf(host); }
  // True once the slot is empty: a probing Init succeeds (and is released).
  bool WaitForNoReceiver() {
    return qortest::WaitUntil([&] { return e().GetCurrentVideoCodeId() == 0; }, 20s);
  }

  // The getters' answers without a receiver.
  void ExpectNoReceiver() {
    host.Script([&] {
      int state = 5, error = 5;
      e().GetState(&state, &error);
      EXPECT_EQ(state, 0);
      EXPECT_EQ(error, 0);
      int queue = 5, shown = 6, samples = 7;
      e().GetDebugInfo(&queue, &shown, &samples);
      EXPECT_EQ(queue, 0);
      EXPECT_EQ(shown, 6);
      EXPECT_EQ(samples, 7);
      EXPECT_EQ(e().GetCurrentStreamBitrate(), 0);
      EXPECT_EQ(e().GetCurrentVideoCodeId(), 0);
      EXPECT_FALSE(e().IsDecoding());
      e().SetOnCommandCallback(HostCallbacks::Command());
      e().SetDiyDataCallback(HostCallbacks::DiyData());
      e().SetTextureIdFromUnity(0, 1, 2, 3);
      float buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
      e().CopyAudioData(buffer, 8, 2);
      for (float v : buffer) EXPECT_EQ(v, 9.0f);
      UnityRenderingEvent event = e().GetRenderEventFunc();
      EXPECT_NE(event, nullptr);
      event(0);
      event(kUpdateTextureEvent);
      return 0;
    });
  }

  EngineHost host;
};

TEST_F(TidewireExports, EveryExportWithoutAReceiver) {
  ExpectNoReceiver();
  // A release without a receiver starts a thread that finds nothing.
  host.Script([&] {
    e().Release();
    return 0;
  });
  ExpectNoReceiver();
  // The host's render thread goes on issuing events with no receiver.
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.RenderEvents() > 0; }, 20s));
}

TEST_F(TidewireExports, NullPointersAreRefused) {
  host.Script([&] {
    e().GetState(nullptr, nullptr);
    e().GetDebugInfo(nullptr, nullptr, nullptr);
    e().CopyAudioData(nullptr, 1024, 2);
    e().UnityPluginLoad(nullptr);
    EXPECT_EQ(e().Init(nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    return 0;
  });
  // The same with a receiver (callbacks all null).
  ASSERT_EQ(host.Script([&] {
              return e().Init(DeadUrl().c_str(), 0, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
            }),
            0);
  host.Script([&] {
    int state = -1;
    e().GetState(&state, nullptr);
    EXPECT_EQ(state, 1);
    int error = -1;
    e().GetState(nullptr, &error);
    e().GetDebugInfo(nullptr, nullptr, nullptr);
    int queue = -1;
    e().GetDebugInfo(&queue, nullptr, nullptr);
    EXPECT_EQ(queue, 0);
    e().CopyAudioData(nullptr, 1024, 2);
    float one = 3;
    e().CopyAudioData(&one, 0, 2);
    EXPECT_EQ(one, 3.0f);
    e().SetOnCommandCallback(nullptr);
    e().SetDiyDataCallback(nullptr);
    e().SetTextureIdFromUnity(-1, 0, 0, 0);
    e().SetTextureIdFromUnity(0, 0, 0, 0);
    e().SetTextureIdFromUnity(4, 0, 0, 0);
    return 0;
  });
}

TEST_F(TidewireExports, OneReceiverAtATime) {
  const std::string url = DeadUrl();
  EXPECT_EQ(Init(url), 0);
  EXPECT_EQ(Init(url), -1);
  EXPECT_EQ(host.Script([&] { return e().GetCurrentVideoCodeId(); }), 7);
  host.Script([&] {
    e().Release();
    return 0;
  });
  // Once the release thread has emptied the slot, Init makes a new receiver.
  ASSERT_TRUE(qortest::WaitUntil([&] { return Init(url) == 0; }, 20s));
  host.Script([&] {
    e().Release();
    return 0;
  });
  ASSERT_TRUE(WaitForNoReceiver());
  ExpectNoReceiver();
}

// The error is reported once: GetState reads and clears it in one step.
TEST_F(TidewireExports, ErrorIsClearedWhenRead) {
  ASSERT_EQ(Init(DeadUrl()), 0);
  // An open that fails to connect reports -14; a read right after it 0.
  bool seen = qortest::WaitUntil(
      [&] {
        auto first = State();
        auto second = State();
        return first == std::make_pair(1, -14) && second == std::make_pair(1, 0);
      },
      20s);
  EXPECT_TRUE(seen);
}

// A local file through the FFmpeg path: read to its end (no decoders keep
// the reader back), then state 0 with error -28, reported once; no reopen.
TEST_F(TidewireExports, FileEndsWithStateZeroAndStreamEnd) {
  const std::string clip = ClipFixture();
  LogCapture log("tw_exports_file");
  ASSERT_EQ(Init(clip), 0);
  std::vector<std::pair<int, int>> polls;
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        polls.push_back(State());
        return polls.back().first == 0;
      },
      20s));
  int ends = 0;
  for (const auto& p : polls) ends += p.second == -28;
  EXPECT_LE(ends, 1);
  // The error -28 comes with state 0, once.
  if (ends == 0) EXPECT_EQ(polls.back().second, -28);
  EXPECT_EQ(State(), std::make_pair(0, 0));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Unknown protocol!"), std::string::npos);
  EXPECT_NE(text.find("RTMP_ERROR_STREAM_END"), std::string::npos);
  EXPECT_EQ(text.find("FFReaderRun() start"), text.rfind("FFReaderRun() start"));
}

TEST_F(TidewireExports, ProtocolLogLinesAndUrlMasking) {
  LogCapture log("tw_exports_protocol");
  const int port = qortest::FreePort();
  ASSERT_EQ(Init("https://user:pw123@127.0.0.1:" + std::to_string(port) + "/a.flv?key=zz9"), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("open failed") != std::string::npos; }, 20s));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DecodeUtil::DecodeUtil,"), std::string::npos);
  EXPECT_NE(text.find("]https\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tidecast API version: 3.2.0"), std::string::npos);
  EXPECT_EQ(text.find("pw123"), std::string::npos) << text;
  EXPECT_EQ(text.find("zz9"), std::string::npos) << text;
}

// Release while the FFmpeg loop sleeps between open attempts: the teardown
// does not wait out the 500 ms retry pause. The pause that was running began
// after its "rtmp open failed" line, so a teardown that waited it out would
// end 500 ms or more after that line, however slow the machine; one that
// interrupts it ends as soon as the release thread has run. Release is
// called right after a fresh failure, so nearly all of the pause is left.
TEST_F(TidewireExports, ReleaseDuringARetryDoesNotWaitOutThePause) {
  LogCapture log("tw_exports_retry");
  const std::string failed = "rtmp open failed";
  auto failures = [&] {
    const std::string text = log.Text();
    size_t count = 0;
    for (size_t at = text.find(failed); at != std::string::npos; at = text.find(failed, at + 1)) ++count;
    return count;
  };
  ASSERT_EQ(Init(DeadUrl()), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return failures() > 0; }, 20s));
  const size_t seen = failures();
  ASSERT_TRUE(qortest::WaitUntil([&] { return failures() > seen; }, 20s, 1ms));
  e().Release();
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("DecodeUtil release end") != std::string::npos; }, 20s));
  const long long sincePause = twtest::LogMsBetween(log.Text(), failed, "DecodeUtil release end");
  EXPECT_GE(sincePause, 0);
  EXPECT_LT(sincePause, 500) << "the teardown waited for the retry pause to end";
}

// A release whose teardown takes long (here a decode thread that the host's
// texture callback keeps, so the decoder's join cannot end): render events
// go on meanwhile, since the receiver left the slot under the plug-in's lock
// and is destroyed outside it; Release itself only starts the release
// thread. Ordering, not timing: Release returned, and the render events
// counted below all completed, while the teardown was provably unfinished.
TEST_F(TidewireExports, RenderEventsGoOnWhileAReleaseTearsDown) {
  const std::string clip = ClipFixture();
  LogCapture log("tw_exports_teardown");
  g_textureGate.Reset();
  struct OpenAtEnd {
    ~OpenAtEnd() { g_textureGate.Open(); }
  } openAtEnd;
  ASSERT_EQ(host.Script([&] {
              return e().Init(clip.c_str(), 0, false, nullptr, &HeldTextureCallback, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
            }),
            0);
  ASSERT_TRUE(qortest::WaitUntil([] { return g_textureGate.Entered(); }, 60s));
  auto release = std::async(std::launch::async, [&] {
    return host.Script([&] {
      e().Release();
      return 0;
    });
  });
  const bool returned = release.wait_for(60s) == std::future_status::ready;
  if (!returned) g_textureGate.Open();  // a Release that waits for the teardown can end now
  ASSERT_TRUE(returned) << "Release waited for the teardown";
  // The read thread is joined; the decoders' teardown waits for the held
  // decode thread.
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("DecodeUtil release end") != std::string::npos; }, 30s));
  const int64_t events = host.RenderEvents();
  EXPECT_TRUE(qortest::WaitUntil([&] { return host.RenderEvents() >= events + 3; }, 20s))
      << "render events waited for the teardown";
  EXPECT_FALSE(g_textureGate.Returned());
  g_textureGate.Open();
  EXPECT_TRUE(WaitForNoReceiver());
  EXPECT_TRUE(qortest::WaitUntil([] { return g_textureGate.Returned(); }, 30s));
}

// The getters and setters run on other threads while receivers are made
// and released over and over: none of them may reach a receiver that is
// being destroyed (the address sanitizer watches every access).
TEST_F(TidewireExports, ExportsDuringReleaseNeverTouchADestroyedReceiver) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t) {
    pollers.emplace_back([&] {
      while (!stop.load()) {
        int a = 0, b = 0, c = 0;
        e().GetState(&a, &b);
        e().GetDebugInfo(&a, &b, &c);
        e().GetCurrentStreamBitrate();
        e().GetCurrentVideoCodeId();
        e().IsDecoding();
        e().SetTextureIdFromUnity(0, 0, 0, 0);
        e().SetOnCommandCallback(HostCallbacks::Command());
        ++calls;
      }
    });
  }
  const std::string url = DeadUrl();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_TRUE(qortest::WaitUntil([&] { return Init(url) == 0; }, 20s));
    host.Script([&] {
      e().Release();
      return 0;
    });
  }
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_GT(calls.load(), 0);
}

TEST_F(TidewireExports, DeviceEvents) {
  LogCapture log("tw_exports_device");
  EXPECT_TRUE(host.DeviceCallbackRegistered());
  host.SendDeviceEvent(kUnityGfxDeviceEventShutdown);
  host.SendDeviceEvent(kUnityGfxDeviceEventInitialize);
  EXPECT_NE(log.Text().find("------CreateRenderAPI_OpenGLCoreES"), std::string::npos);
  host.Stop();  // UnityPluginUnload unregisters the handler
  EXPECT_FALSE(host.DeviceCallbackRegistered());
}

// An engine whose renderer is Direct3D 11: the entry points are loaded all
// the same and nothing is logged about a render API.
TEST(TidewireExportsEngine, OtherRendererAndMissingGraphicsInterface) {
  for (bool offerGraphics : {true, false}) {
    LogCapture log(offerGraphics ? "tw_engine_d3d11" : "tw_engine_nographics");
    EngineHost host;
    EngineHostOptions options;
    options.pluginPath = twtest::PluginPath();
    options.renderer = kUnityGfxRendererD3D11;
    options.registryOffersGraphics = offerGraphics;
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    const std::string text = log.Text();
    EXPECT_NE(text.find("UnityPluginLoad"), std::string::npos);
    EXPECT_EQ(text.find("CreateRenderAPI"), std::string::npos) << text;
    EXPECT_EQ(host.DeviceCallbackRegistered(), offerGraphics);
    if (!offerGraphics) EXPECT_NE(text.find("no graphics interface"), std::string::npos);
    EXPECT_EQ(host.Script([&] { return host.Exports().GetCurrentVideoCodeId(); }), 0);
    host.Stop();
  }
}

// A host that unloads the library with a receiver still present (and one
// whose release is still under way): the library's teardown stops and joins
// the receiver's threads instead of leaving them to run into unloaded code.
TEST(TidewireExportsEngine, UnloadWithAReceiverStillPresent) {
  for (bool releaseFirst : {false, true}) {
    LogCapture log(releaseFirst ? "tw_unload_releasing" : "tw_unload_present");
    EngineHost host;
    EngineHostOptions options;
    options.pluginPath = twtest::PluginPath();
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    ASSERT_EQ(twtest::InitWithRecorder(host, DeadUrl()), 0);
    ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("rtmp open failed") != std::string::npos; }, 20s));
    if (releaseFirst) host.Exports().Release();
    host.Unload();
    EXPECT_NE(log.Text().find("DecodeUtil release end"), std::string::npos);
  }
}

// FFmpeg and librtmp stay in the host's process after the plug-in goes:
// once a camera stream has played (both readers ran, each changing its
// library's log settings), Release, UnityPluginUnload and dlclose, the
// host's own av_log and RTMP_Log calls must not reach the unloaded code, and
// librtmp's level is the host's again.
TEST(TidewireExportsEngine, NothingPointsIntoThePluginAfterUnload) {
  qortest::TempDir root("twunload");
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  tidewire_pub::CameraStreamOptions options;
  options.url = nginx.RtmpUrl("cam");
  options.subStreams = twtest::SubStreams(1, 320, 192, 30, 15);
  ASSERT_EQ(options.subStreams.size(), 1u);
  options.keepSentBytes = false;
  tidewire_pub::CameraPublisher publisher;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  const RTMP_LogLevel hostLevel = RTMP_LogGetLevel();

  LogCapture log("tw_unload_hooks");
  EngineHost host;
  EngineHostOptions hostOptions;
  hostOptions.pluginPath = twtest::PluginPath();
  ASSERT_TRUE(host.Start(hostOptions, &error)) << error;
  ASSERT_EQ(twtest::InitWithRecorder(host, options.url), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("ZerinLiveReaderRun() start") != std::string::npos; }, 60s));
  ASSERT_TRUE(qortest::WaitUntil([&] { return twtest::StateOf(host).first == 2; }, 60s));
  host.Script([&] {
    host.Exports().Release();
    return 0;
  });
  ASSERT_TRUE(qortest::WaitUntil([&] { return log.Text().find("DecodeUtil release end") != std::string::npos; }, 30s));
  host.Unload();
  void* still = dlopen(twtest::PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the plug-in was not unloaded";
  if (still) dlclose(still);

  av_log(nullptr, AV_LOG_ERROR, "the host logs through FFmpeg after the plug-in went\n");
  RTMP_Log(RTMP_LOGERROR, "the host logs through librtmp after the plug-in went");
  EXPECT_EQ(RTMP_LogGetLevel(), hostLevel);
  publisher.Stop();
}

}  // namespace
