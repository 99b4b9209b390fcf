// The viewer's window on an X display: the pointer and keys come from
// xdotool, the screen is read back by FFmpeg's x11grab. A drag turns the view
// as --yaw would: the window then shows what the snapshot of that yaw shows.
// On Linux the display is the test's own (Xvfb); under Wine it is the one
// Wine draws every window of its prefix on (tests/wine/wine_run.py), where
// the Windows program opens its OpenGL 3.3 core context through WGL and the
// tools run on the host.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_run.h"
#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "view_oracle.h"

namespace {

using namespace std::chrono_literals;
using samplehosttest::Host;
using samplehosttest::HostProgram;

constexpr double kMinPsnr = 30.0;

class ViewerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    const char* wineDisplay = std::getenv("DISPLAY");
    ASSERT_NE(wineDisplay, nullptr) << "Wine was started without an X display";
    display = wineDisplay;
#else
    // Xvfb picks a free display and writes its number on the descriptor it
    // is given: the log's first line of digits.
    const std::string log = dir / "xvfb.log";
    ASSERT_TRUE(xvfb.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, log));
    ASSERT_TRUE(qortest::WaitUntil(
        [&] {
          std::istringstream lines(qortest::ReadFile(log));
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
          }
          return !display.empty();
        },
        30s))
        << qortest::ReadFile(log);
#endif
  }
  void TearDown() override {
    viewer.Stop();
    xvfb.Stop();
  }

  qortest::RunOptions OnDisplay() const {
    qortest::RunOptions options;
    options.env = {{"DISPLAY", display}};
    options.timeoutMs = 60000;
    return options;
  }
  qortest::RunResult X(const std::vector<std::string>& args) const { return qortest::Run(args, OnDisplay()); }

  std::string WindowName() const { return X({"xdotool", "getwindowname", window}).out; }

  qortest::TempDir dir{"view-window"};
  qortest::Child xvfb;
  qortest::Child viewer;
  std::string display;
  std::string window;
};

TEST_F(ViewerWindow, DragTurnsTheViewAsYawWould) {
  const std::string clip = viewtest::PanoramaClip(1, 2);
  ASSERT_FALSE(clip.empty());
  qortest::RunOptions options = OnDisplay();
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  // SDL's X11 and D-Bus libraries keep allocations at exit that the leak
  // check cannot tell from ours; the snapshot tests run the rest of the
  // viewer with it.
  options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0");
  ASSERT_TRUE(viewer.Start({HostProgram(), "view", clip, "--size", "640x360"},
                           dir / "viewer.log", options));

  // The window has drawn a picture once its title says the clip plays (or
  // has ended: its last picture stays).
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        window = X({"xdotool", "search", "--name", "^qor_samplehost view: "}).out;
        window = window.substr(0, window.find('\n'));
        const std::string name = window.empty() ? "" : WindowName();
        return name.find(" - playing - ") != std::string::npos || name.find(" - ended - ") != std::string::npos;
      },
      120s, 50ms))
      << qortest::ReadFile(dir / "viewer.log");
  EXPECT_NE(WindowName().find("yaw 0.0 pitch 0.0 fov 90 - mono"), std::string::npos) << WindowName();

  std::map<std::string, int> geometry;
  std::istringstream lines(X({"xdotool", "getwindowgeometry", "--shell", window}).out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.substr(eq + 1).c_str());
  }
  ASSERT_EQ(geometry["WIDTH"], 640);
  ASSERT_EQ(geometry["HEIGHT"], 360);
  const int x = geometry["X"], y = geometry["Y"];

  // 160 pixels to the left at 90 degrees over 640: the view turns 22.5
  // degrees to the right.
  auto at = [&](int dx) { return std::vector<std::string>{std::to_string(x + dx), std::to_string(y + 180)}; };
  std::vector<std::string> drag = {"xdotool", "mousemove"};
  for (const auto& a : at(320)) drag.push_back(a);
  drag.insert(drag.end(), {"mousedown", "1", "mousemove"});
  for (const auto& a : at(240)) drag.push_back(a);
  drag.push_back("mousemove");
  for (const auto& a : at(160)) drag.push_back(a);
  drag.insert(drag.end(), {"mouseup", "1"});
  ASSERT_EQ(X(drag).exitCode, 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return WindowName().find("yaw 22.5 pitch 0.0") != std::string::npos; }, 30s))
      << WindowName();

  const std::string shot = dir / "window.png";
  auto grab = X({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse",
                 "0", "-video_size", "640x360", "-i", display + "+" + std::to_string(x) + "," + std::to_string(y),
                 "-frames:v", "1", shot});
  ASSERT_EQ(grab.exitCode, 0) << grab.err;
  const std::string turned = dir / "turned.png";
  const std::string ahead = dir / "ahead.png";
  ASSERT_EQ(Host({"view", clip, "--snapshot", turned, "--yaw", "22.5", "--size", "640x360"}).exitCode, 0);
  ASSERT_EQ(Host({"view", clip, "--snapshot", ahead, "--size", "640x360"}).exitCode, 0);
  const auto seen = viewtest::Rgb(shot);
  const double psnr = viewtest::Psnr(seen, viewtest::Rgb(turned));
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GE(psnr, kMinPsnr);
  EXPECT_LT(viewtest::Psnr(seen, viewtest::Rgb(ahead)), kMinPsnr);

  // The keys and the wheel reach it too: up looks 5 degrees higher, s
  // takes the next stereo layout, the wheel turned towards the user widens
  // the view by 5 degrees; Esc quits.
  const struct {
    std::vector<std::string> input;
    const char* title;
  } steps[] = {{{"key", "Up"}, "yaw 22.5 pitch 5.0 fov 90 - mono"},
               {{"key", "s"}, "fov 90 - top-bottom left eye"},
               {{"click", "5"}, "pitch 5.0 fov 95 - top-bottom"}};
  ASSERT_EQ(X({"xdotool", "windowfocus", "--sync", window}).exitCode, 0);
  for (const auto& step : steps) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), step.input.begin(), step.input.end());
    ASSERT_EQ(X(argv).exitCode, 0);
    EXPECT_TRUE(qortest::WaitUntil([&] { return WindowName().find(step.title) != std::string::npos; }, 30s))
        << step.title << " / " << WindowName();
  }
  ASSERT_EQ(X({"xdotool", "key", "Escape"}).exitCode, 0);
  EXPECT_EQ(viewer.Wait(60000), 0) << qortest::ReadFile(dir / "viewer.log");
  EXPECT_NE(qortest::ReadFile(dir / "viewer.log").find("window: "), std::string::npos);
}

}  // namespace
