// The library loaded, used and unloaded by a host that keeps FFmpeg.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "QorReceiver/media_player.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/wait.h"

namespace {

using namespace std::chrono_literals;

// Threads of this process: the release thread that deletes a stopped player
// must have ended before the library's code may go.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Paths of the shared objects in the process.
std::set<std::string> LoadedObjects() {
  std::set<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && info->dlpi_name[0]) static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &paths);
  return paths;
}

// The player installs its FFmpeg log forwarding on its first start; after
// the host has stopped the player and unloaded the library, the host's own
// av_log must reach FFmpeg's default printer, not the unmapped forwarder.
TEST(QorReceiverUnload, HostLogsThroughFFmpegAfterTheLibraryWent) {
  const std::string clip = qortest::MediaFixture(
      "unload_video_1s.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=1", "-c:v", "libx264",
                              "-pix_fmt", "yuv420p", "-g", "25"});
  ASSERT_FALSE(clip.empty());
  const std::string path = qortest::LibDir() + "/libQorReceiver.so";
  qortest_log::LogCapture log("qr_unload");
  // Sanitizer runtimes start helper threads of their own on the first
  // thread creation, and those stay: one thread first, then the count.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();

  const std::set<std::string> before = LoadedObjects();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Only the player core's library goes: what it brought in (FFmpeg, SDL,
  // the logger) stays, as in a host that uses those libraries itself. (The
  // ThreadSanitizer runtime also refuses the unload of libraries its
  // suppressions name.)
  std::string self;
  {
    char* real = realpath(path.c_str(), nullptr);
    if (real) self = real;
    free(real);
  }
  for (const std::string& object : LoadedObjects()) {
    if (before.count(object)) continue;
    char* real = realpath(object.c_str(), nullptr);
    const bool isSelf = real && self == real;
    free(real);
    if (!isSelf) dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  auto create = reinterpret_cast<decltype(&MediaPlayer_Create)>(dlsym(lib, "MediaPlayer_Create"));
  auto state = reinterpret_cast<decltype(&MediaPlayer_GetCurrentState)>(dlsym(lib, "MediaPlayer_GetCurrentState"));
  auto stop = reinterpret_cast<decltype(&MediaPlayer_Stop)>(dlsym(lib, "MediaPlayer_Stop"));
  ASSERT_TRUE(create && state && stop);

  void* player = nullptr;
  ASSERT_EQ(create(&player, ("file://" + clip).c_str(), 5000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, 1, 0, 0, 0),
            0);
  // Played to its end: the render thread reports play over and pauses.
  EXPECT_TRUE(qortest::WaitUntil(
      [&] {
        int s = -1;
        state(player, &s);
        return s == 4;
      },
      60s));
  EXPECT_NE(log.Text().find("init ffmpeg library"), std::string::npos);
  EXPECT_EQ(stop(player), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return ThreadCount() <= threadsBefore; }, 30s))
      << "the player's threads did not end";

  ASSERT_EQ(dlclose(lib), 0);
  void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the library was not unloaded";
  if (still) dlclose(still);

  av_log(nullptr, AV_LOG_ERROR, "the host logs through FFmpeg after the player core went\n");
}

}  // namespace
