// CopyAudioData beside the render event: the host's audio thread must not
// wait while a render event holds the plug-in's lock for a long upload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "Tidewire/tidewire.h"
#include "plugin/plugin_state.h"
#include "qortest/wait.h"

namespace {

TEST(TidewireAudioPull, DoesNotWaitForTheRenderEvent) {
  std::unique_lock<std::mutex> renderEvent(tidewire::PluginLock());  // a render event at work
  std::atomic<bool> returned{false};
  std::thread audio([&] {
    float buffer[8];
    for (float& v : buffer) v = std::numeric_limits<float>::quiet_NaN();
    CopyAudioData(buffer, 8, 2);
    returned = true;
  });
  EXPECT_TRUE(qortest::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(30)));
  renderEvent.unlock();
  audio.join();
}

}  // namespace
