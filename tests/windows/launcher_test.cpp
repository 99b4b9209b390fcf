// The launcher as Windows starts it: the package's QorPlayer.exe beside a
// stand-in UnityPlayer.dll that records what UnityMain receives and returns
// the code the test chooses.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Launch {
  qortest::RunResult run;
  std::map<std::string, std::string> record;
  std::wstring commandLine;
};

// Copies the launcher and the stand-in engine into a folder of their own
// and runs the launcher there with a raw command line.
Launch RunLauncher(const std::string& programName, const std::vector<std::string>& args, int engineResult = 0) {
  qortest::TempDir dir("qp");
  const std::string program = dir / programName;
  fs::copy_file(qortest::PackageDir() + "/QorPlayer.exe", program);
  fs::copy_file(qortest::BinDir() + "/UnityPlayer.dll", dir / "UnityPlayer.dll");
  const std::string recordPath = dir / "record.txt";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  qortest::RunOptions options;
  options.timeoutMs = 60000;
  options.env = {{"QOR_STANDIN_RECORD", recordPath}, {"QOR_STANDIN_RESULT", std::to_string(engineResult)}};
  Launch launch;
  launch.run = qortest::Run(argv, options);
  std::istringstream in(qortest::ReadFile(recordPath));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) launch.record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::istringstream codes(launch.record["command"]);
  std::string hex;
  while (std::getline(codes, hex, ','))
    if (!hex.empty()) launch.commandLine.push_back(static_cast<wchar_t>(std::stoul(hex, nullptr, 16)));
  return launch;
}

TEST(Launcher, HandsTheCommandLineWithoutItsNameToTheEngine) {
  Launch launch = RunLauncher("Qor Player.exe", {"-screen-fullscreen", "0", "a b", "\"q\""});
  ASSERT_EQ(launch.run.exitCode, 0) << launch.run.err;
  EXPECT_EQ(launch.record["instance"], "1");  // the program's own module
  EXPECT_EQ(launch.record["previous"], "1");
  // The quoted program name (it has a blank) and the blanks after it are gone.
  EXPECT_EQ(launch.commandLine, L"-screen-fullscreen 0 \"a b\" \"\\\"q\\\"\"");
  // No show-window flag in the start-up information: show default.
  EXPECT_EQ(launch.record["show"], std::to_string(SW_SHOWDEFAULT));
}

TEST(Launcher, ExitsWithTheEngineResult) {
  for (int result : {0, 3, 259, -7}) {
    Launch launch = RunLauncher("QorPlayer.exe", {}, result);
    EXPECT_EQ(static_cast<int>(static_cast<DWORD>(launch.run.exitCode)), result);
    EXPECT_TRUE(launch.commandLine.empty());
  }
}

TEST(Launcher, ExportsBothGpuPreferencesAsOne) {
  Launch launch = RunLauncher("QorPlayer.exe", {"x"});
  EXPECT_EQ(launch.record["nv"], "1");
  EXPECT_EQ(launch.record["amd"], "1");
}

TEST(Launcher, DoesNotStartWithoutTheEngine) {
  qortest::TempDir dir("qp");
  const std::string program = dir / "QorPlayer.exe";
  fs::copy_file(qortest::PackageDir() + "/QorPlayer.exe", program);
  qortest::RunOptions options;
  options.timeoutMs = 60000;
  // The search path holds only the system's folders, not the build's bin/
  // with its stand-in engine.
  options.env = {{"PATH", "C:\\windows\\system32;C:\\windows"}};
  qortest::RunResult r = qortest::Run({program}, options);
  EXPECT_NE(r.exitCode, 0);
}

}  // namespace
