// The QORReceiveStream_* exports as a host sees them: GLEW re-exported
// beside them (the export table itself is checked with every library's),
// every export before a start, after a stop and with null pointers,
// replacement of the running player, and exports called from several
// threads while players are started and stopped.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/receive_stream.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/wait.h"

namespace {

using namespace std::chrono_literals;
using qortest_log::LogCapture;

// The re-exported GLEW answers through the library like GLEW itself.
TEST(ReceiveStreamExports, GlewAnswersThroughTheLibrary) {
  void* lib = ::dlopen((qortest::LibDir() + "/libQorReceiver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using GetString = const unsigned char* (*)(unsigned);
  auto glewGetString = reinterpret_cast<GetString>(::dlsym(lib, "glewGetString"));
  ASSERT_NE(glewGetString, nullptr);
  const unsigned kGlewVersion = 1;
  std::string version = reinterpret_cast<const char*>(glewGetString(kGlewVersion));
  EXPECT_EQ(version.rfind("2.", 0), 0u) << version;
  EXPECT_NE(::dlsym(lib, "glewExperimental"), nullptr);
  ::dlclose(lib);
}

// --- Every export without a player. ---

struct ExportCase {
  const char* name;
  std::function<int()> call;
};

std::vector<ExportCase> ExportsNeedingAPlayer() {
  static int i;
  static double d;
  return {
      {"QORReceiveStream_SetVideoDecodeCallback", [] { return QORReceiveStream_SetVideoDecodeCallback(nullptr, nullptr); }},
      {"QORReceiveStream_GetVideoInfo", [] { return QORReceiveStream_GetVideoInfo(&i, &i, &d); }},
      {"QORReceiveStream_SetVideoTextureForDisplay",
       [] { return QORReceiveStream_SetVideoTextureForDisplay(reinterpret_cast<void*>(1), 17); }},
      {"QORReceiveStream_SetLiveMaxDelay", [] { return QORReceiveStream_SetLiveMaxDelay(3000); }},
      {"QORReceiveStream_GetFileDuration", [] { return QORReceiveStream_GetFileDuration(&i); }},
      {"QORReceiveStream_GetCurrentPosition", [] { return QORReceiveStream_GetCurrentPosition(&i); }},
      {"QORReceiveStream_GetCurrentDownloadPosition", [] { return QORReceiveStream_GetCurrentDownloadPosition(&i); }},
      {"QORReceiveStream_GetCurrentState", [] { return QORReceiveStream_GetCurrentState(&i); }},
      {"QORReceiveStream_Seek", [] { return QORReceiveStream_Seek(1000); }},
      {"QORReceiveStream_Pause", [] { return QORReceiveStream_Pause(); }},
      {"QORReceiveStream_Resume", [] { return QORReceiveStream_Resume(); }},
      {"QORReceiveStream_PushIOSHomeKey", [] { return QORReceiveStream_PushIOSHomeKey(); }},
  };
}

// Every export but Start and UpdateVideoImage answers -1 with the
// "receiver is NULL" line; the update call, made once per host frame,
// answers -1 silently; Stop answers 0.
void ExpectNoPlayer(const LogCapture& log) {
  for (const ExportCase& c : ExportsNeedingAPlayer()) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_NE(log.Text().find(std::string(c.name) + ": unexpected call, receiver is NULL"), std::string::npos)
        << c.name;
  }
  EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), -1);
  EXPECT_EQ(log.Text().find("QORReceiveStream_UpdateVideoImage"), std::string::npos);
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string Clip() {
  return qortest::MediaFixture("rs_h264_aac.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                                "yuv420p", "-c:a", "aac", "-ac", "2"});
}

std::string ClipUrl() { return "file://" + Clip(); }

bool WaitForStreams() {
  return qortest::WaitUntil(
      [] {
        int w = 0, h = 0;
        double fps = 0;
        return QORReceiveStream_GetVideoInfo(&w, &h, &fps) == 0;
      },
      20s);
}

TEST(ReceiveStreamApi, EveryExportBeforeAnyStart) {
  LogCapture log("rs_before");
  ExpectNoPlayer(log);
}

TEST(ReceiveStreamApi, EveryExportAfterStop) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = ClipUrl();
  LogCapture log("rs_after");
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QORReceiveStream_Stop(), 0);
  ExpectNoPlayer(log);
  // A second stop touches nothing: one player was stopped in all.
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  EXPECT_EQ(Count(log.Text(), "wait receiver finish"), 1u);
}

TEST(ReceiveStreamApi, NullPointersAreRefused) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = ClipUrl();
  LogCapture log("rs_null");
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitForStreams());
  int i = 0;
  double d = 0;
  const ExportCase table[] = {
      {"some pointer is NULL", [&] { return QORReceiveStream_GetVideoInfo(&i, &i, nullptr); }},
      {"some pointer is NULL", [&] { return QORReceiveStream_GetVideoInfo(&i, nullptr, &d); }},
      {"some pointer is NULL", [&] { return QORReceiveStream_GetVideoInfo(nullptr, &i, &d); }},
      {"QORReceiveStream_SetVideoTextureForDisplay:invalid parameters",
       [] { return QORReceiveStream_SetVideoTextureForDisplay(nullptr, 17); }},
      {"QORReceiveStream_GetFileDuration:invalid parameters", [] { return QORReceiveStream_GetFileDuration(nullptr); }},
      {"QORReceiveStream_GetCurrentPosition:invalid parameters",
       [] { return QORReceiveStream_GetCurrentPosition(nullptr); }},
      {"QORReceiveStream_GetCurrentDownloadPosition:invalid parameters",
       [] { return QORReceiveStream_GetCurrentDownloadPosition(nullptr); }},
      {"QORReceiveStream_GetCurrentState:invalid parameters", [] { return QORReceiveStream_GetCurrentState(nullptr); }},
  };
  for (const ExportCase& c : table) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_NE(log.Text().find(c.name), std::string::npos) << c.name;
  }
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
}

TEST(ReceiveStreamApi, QueriesAndControlsReachThePlayer) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string path = Clip();
  std::string url = "file://" + path;
  LogCapture log("rs_queries");
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitForStreams());
  int w = 0, h = 0;
  double fps = 0;
  ASSERT_EQ(QORReceiveStream_GetVideoInfo(&w, &h, &fps), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_DOUBLE_EQ(fps, 25.0);
  EXPECT_NE(log.Text().find("get video info: width=320, height=180, framerate=25.000000"), std::string::npos);

  // Milliseconds, against ffprobe's duration of the video stream.
  qortest::RunResult probe = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=duration", "-of", "csv=p=0", path});
  ASSERT_EQ(probe.exitCode, 0);
  int ms = -1;
  ASSERT_EQ(QORReceiveStream_GetFileDuration(&ms), 0);
  EXPECT_EQ(ms, static_cast<int>(std::stod(probe.out) * 1000.0 + 1e-6));
  // A local file counts as downloaded: its duration in microseconds, set
  // when the receive thread starts reading (just after the streams are known).
  int download = 0;
  EXPECT_TRUE(qortest::WaitUntil(
      [&] { return QORReceiveStream_GetCurrentDownloadPosition(&download) == 0 && download != 0; }, 10s));
  EXPECT_NEAR(download, ms * 1000, 1000);

  int state = -1;
  ASSERT_EQ(QORReceiveStream_Pause(), 0);
  ASSERT_EQ(QORReceiveStream_GetCurrentState(&state), 0);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PAUSED);
  ASSERT_EQ(QORReceiveStream_Resume(), 0);
  ASSERT_EQ(QORReceiveStream_GetCurrentState(&state), 0);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_PLAYING);
  EXPECT_EQ(QORReceiveStream_Seek(1500), 0);
  EXPECT_EQ(QORReceiveStream_SetLiveMaxDelay(2000), 0);
  EXPECT_EQ(QORReceiveStream_PushIOSHomeKey(), 0);
  int position = -1;
  EXPECT_EQ(QORReceiveStream_GetCurrentPosition(&position), 0);
  EXPECT_GE(position, 0);
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  const char* lines[] = {"user pause player", "user resume player", "user seek player: 1500", "user seek player: 1500000",
                         "set live max delay: 2000", "ios push home key"};
  std::string text = log.Text();
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(ReceiveStreamApi, FailedStartKeepsItsPlayerUntilTheNextStop) {
  LogCapture log("rs_failed_start");
  std::string tooLong = "file:///" + std::string(300, 'a');
  EXPECT_EQ(QORReceiveStream_Start(tooLong.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), -10);
  EXPECT_EQ(QORReceiveStream_Start(nullptr, 5000, nullptr, nullptr, nullptr, nullptr), -10);
  int state = -1;
  EXPECT_EQ(QORReceiveStream_GetCurrentState(&state), 0);
  EXPECT_EQ(state, QOR_RECEIVE_STATE_READY);
  int w = 0, h = 0;
  double fps = 0;
  EXPECT_EQ(QORReceiveStream_GetVideoInfo(&w, &h, &fps), -1);
  EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), -12);
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  EXPECT_EQ(QORReceiveStream_GetCurrentState(&state), -1);
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        return Count(log.Text(), "destroy player:") == 2;
      },
      10s))
      << "both players are deleted by their release threads";
}

// The start line names the URL with its password and query values masked,
// as every other line of the player does.
TEST(ReceiveStreamApi, StartLogsTheUrlWithoutItsSecrets) {
  LogCapture log("rs_masked_url");
  const char* url = "rtsp://admin:hunter2@127.0.0.1:1/live?token=s3cr3t";
  EXPECT_EQ(QORReceiveStream_Start(url, 2000, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("QORReceiveStream_Start: url=rtsp://admin:***@127.0.0.1:1/live?token=***, timeout=2000"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

// A start replaces the running player: that one has finished (its receive
// thread ended) before the new one is made, and its release thread deletes it.
TEST(ReceiveStreamApi, StartReplacesTheRunningPlayer) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = ClipUrl();
  LogCapture log("rs_replace");
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitForStreams());
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitForStreams());
  std::vector<std::string> messages = log.Messages();
  auto firstIndex = [&](const std::string& needle, size_t from) {
    for (size_t i = from; i < messages.size(); ++i)
      if (messages[i].find(needle) != std::string::npos) return i;
    return messages.size();
  };
  size_t firstCreate = firstIndex("create file player", 0);
  size_t secondCreate = firstIndex("create file player", firstCreate + 1);
  size_t firstExit = firstIndex("receive thread exit", 0);
  ASSERT_LT(secondCreate, messages.size());
  EXPECT_LT(firstExit, secondCreate) << "the first player finished before the second was made";
  EXPECT_TRUE(qortest::WaitUntil([&] { return log.Text().find("destroy player:") != std::string::npos; }, 10s));
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Two host threads start at the same moment: one player stays, the other is
// stopped and deleted; none is left running unseen. Then the last stop leaves
// no thread behind.
TEST(ReceiveStreamApi, ConcurrentStartsLeaveOnePlayerRunning) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = ClipUrl();
  LogCapture log("rs_concurrent_start");
  std::thread([] {}).join();  // sanitizer helper threads start with the first thread
  const int baseline = ThreadCount();
  const int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    auto starter = [&] {
      ready++;
      while (ready < 2) std::this_thread::yield();
      EXPECT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
    };
    std::thread a(starter), b(starter);
    a.join();
    b.join();
  }
  ASSERT_TRUE(WaitForStreams());
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  EXPECT_TRUE(qortest::WaitUntil(
      [&] {
        std::string text = log.Text();
        return Count(text, "destroy player:") == static_cast<size_t>(2 * kRounds) &&
               Count(text, "]receive thread exit[") == Count(text, "create process thread success");
      },
      30s))
      << "every player started was stopped and deleted: " << Count(log.Text(), "destroy player:") << " deleted, "
      << Count(log.Text(), "create process thread success") << " started, "
      << Count(log.Text(), "]receive thread exit[") << " ended";
  EXPECT_TRUE(qortest::WaitUntil([&] { return ThreadCount() <= baseline; }, 10s)) << ThreadCount() << " threads";
}

// Exports keep using the player they found while another thread stops it
// and its release thread deletes it (AddressSanitizer watches).
TEST(ReceiveStreamApi, ExportsDuringStartAndStopTouchNoFreedPlayer) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = ClipUrl();
  LogCapture log("rs_stress");
  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  auto hammer = [&] {
    int i = 0;
    double d = 0;
    while (!done) {
      QORReceiveStream_GetCurrentState(&i);
      QORReceiveStream_GetCurrentPosition(&i);
      QORReceiveStream_GetVideoInfo(&i, &i, &d);
      QORReceiveStream_SetVideoDecodeCallback(nullptr, nullptr);
      QORReceiveStream_UpdateVideoImage();
      calls++;
    }
  };
  std::thread h1(hammer), h2(hammer);
  for (int round = 0; round < 8; ++round) {
    EXPECT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
    if (round % 2) WaitForStreams();
    EXPECT_EQ(QORReceiveStream_Stop(), 0);
  }
  done = true;
  h1.join();
  h2.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return Count(log.Text(), "destroy player:") == 8; }, 30s));
}

}  // namespace
