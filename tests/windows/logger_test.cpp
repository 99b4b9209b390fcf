// The logger DLL under Windows: the folder beside the program (found with
// GetModuleFileNameW, so a folder of any name works), the default name from
// ".exe", a UTF-8 file name outside the ANSI code page, lines written in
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

// A folder name outside code page 1252 (the ANSI code page of Wine's
// English locale): an install folder of a game with any name.
constexpr char kWideFolder[] = "\xE6\xB8\xB8\xE6\x88\x8F J\xC3\xBCrgen";  // "游戏 Jürgen"

class Probe {
 public:
  // The program copied to `subfolder` (empty: the temporary folder itself).
  explicit Probe(const std::string& exeName, const std::string& subfolder = "") : m_dir("lg") {
    m_folder = subfolder.empty() ? m_dir.Path() : m_dir / subfolder;
    fs::create_directories(fs::u8path(m_folder));
    m_exe = m_folder + "\\" + exeName;
    fs::copy_file(fs::u8path(qortest::BinDir() + "/logger_probe.exe"), fs::u8path(m_exe));
  }
  qortest::RunResult Run(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {m_exe};
    argv.insert(argv.end(), steps.begin(), steps.end());
    qortest::RunOptions options;
    options.timeoutMs = 60000;
    return qortest::Run(argv, options);
  }
  std::string LogDir() const { return m_folder + "\\tamrel_log"; }
  std::string Log(const std::string& name) const { return qortest::ReadFile(LogDir() + "\\" + name); }

 private:
  qortest::TempDir m_dir;
  std::string m_folder;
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
  for (const auto& e : fs::directory_iterator(fs::u8path(probe.LogDir()))) files.push_back(e.path().filename().u8string());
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

// A game installed under a folder whose name the ANSI code page cannot
// hold: the log folder is made beside the program all the same, under the
// default name and under a host's UTF-8 name of the same kind.
TEST(WindowsLogger, WritesBesideAProgramInAFolderOutsideTheCodePage) {
  Probe probe("Player.exe", kWideFolder);
  ASSERT_EQ(probe.Run({"log", "32", "default name"}).exitCode, 0);
  EXPECT_NE(probe.Log("Player.log").find("]default name\n"), std::string::npos) << probe.LogDir();
  const std::string name = "\xE6\x97\xA5\xE5\xBF\x97 \xC3\xA9t\xC3\xA9.log";  // "日志 été.log"
  ASSERT_EQ(probe.Run({"init", name, "0", "2", "log", "32", "own name"}).exitCode, 0);
  // Size limit 0: the line was rotated into "<base>_0.log" at once.
  EXPECT_NE(probe.Log("\xE6\x97\xA5\xE5\xBF\x97 \xC3\xA9t\xC3\xA9_0.log").find("]own name\n"), std::string::npos);
}

}  // namespace
