// The logger DLL under Windows: the folder beside the program (found with
// GetModuleFileNameA), the default name from ".exe", lines written in
// binary (a line feed and no carriage return), the thread id of
// GetCurrentThreadId, and rotation that moves files over existing ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

namespace fs = std::filesystem;

class Probe {
 public:
  explicit Probe(const std::string& exeName) : m_dir("lg") {
    m_exe = m_dir / exeName;
    fs::copy_file(qortest::BinDir() + "/logger_probe.exe", m_exe);
  }
  qortest::RunResult Run(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {m_exe};
    argv.insert(argv.end(), steps.begin(), steps.end());
    qortest::RunOptions options;
    options.timeoutMs = 60000;
    return qortest::Run(argv, options);
  }
  std::string LogDir() const { return m_dir / "tamrel_log"; }
  std::string Log(const std::string& name) const { return qortest::ReadFile(LogDir() + "\\" + name); }

 private:
  qortest::TempDir m_dir;
  std::string m_exe;
};

TEST(WindowsLogger, WritesBesideTheProgramInBinary) {
  Probe probe("Player.exe");
  qortest::RunResult r = probe.Run({"tid", "log", "32", "hello", "log", "48", "ends\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string text = probe.Log("Player.log");
  EXPECT_EQ(text.find('\r'), std::string::npos) << "a carriage return was added";
  const std::string tid = r.out.substr(0, r.out.find_first_of("\r\n"));
  std::regex line("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\[INFO\\]\\[" + tid + "\\]hello\n"
                  "\\[[^\\]]+\\]\\[WARNING\\]\\[" + tid + "\\]ends\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(WindowsLogger, RotatesOverExistingFiles) {
  Probe probe("app.exe");
  // Limit 0: every line is rotated away at once; three files kept. The
  // renames land on names that already exist from the second line on.
  ASSERT_EQ(probe.Run({"init", "-", "0", "3", "repeat", "32", "5", "line"}).exitCode, 0);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(probe.LogDir())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app_0.log", "app_1.log", "app_2.log"}));
  EXPECT_NE(probe.Log("app_0.log").find("]line 4\n"), std::string::npos);
  EXPECT_NE(probe.Log("app_2.log").find("]line 2\n"), std::string::npos);
}

TEST(WindowsLogger, ThreadsWriteWholeLines) {
  Probe probe("app.exe");
  ASSERT_EQ(probe.Run({"threads", "8", "200"}).exitCode, 0);
  const std::string text = probe.Log("app.log");
  std::regex line("\\[[^\\]]+\\]\\[INFO\\]\\[\\d+\\]t\\d n\\d+");
  size_t count = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count)
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
  EXPECT_EQ(count, 1600u);
}

}  // namespace
