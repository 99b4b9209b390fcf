// The launcher run as a program beside the stand-in engine library, which
// records what UnityMain receives and returns the code the test chooses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

std::string Launcher() { return qortest::BinDir() + "/QorPlayer"; }
std::string EngineLibrary() { return qortest::BinDir() + "/libUnityPlayer.so"; }

struct Launch {
  qortest::RunResult run;
  std::map<std::string, std::string> record;  // what the stand-in wrote
  std::u32string commandLine;
};

Launch RunLauncher(const std::string& program, const std::vector<std::string>& args, int engineResult = 0,
                   const std::string& cwd = "") {
  qortest::TempDir dir("qp");
  const std::string recordPath = dir / "record.txt";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  qortest::RunOptions options;
  options.timeoutMs = 20000;
  options.cwd = cwd;
  options.env = {{"QOR_STANDIN_RECORD", recordPath}, {"QOR_STANDIN_RESULT", std::to_string(engineResult)}};
  options.unsetEnv = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
  Launch launch;
  launch.run = qortest::Run(argv, options);
  std::istringstream in(qortest::ReadFile(recordPath));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) launch.record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto command = launch.record.find("command");
  std::istringstream codes(command == launch.record.end() ? "" : command->second);
  std::string hex;
  while (std::getline(codes, hex, ',')) launch.commandLine.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return launch;
}

// Splits a command line as CommandLineToArgvW does for the arguments after
// the program name: blanks and tabs separate; 2n backslashes before a
// quotation mark give n and the mark toggles quoting; 2n+1 give n and a
// literal mark; other backslashes are literal.
std::vector<std::u32string> SplitWindowsCommandLine(const std::u32string& line) {
  std::vector<std::u32string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == U' ' || line[i] == U'\t')) ++i;
    if (i >= line.size()) break;
    std::u32string arg;
    bool quoted = false;
    while (i < line.size()) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == U'\\') ++slashes, ++i;
      if (i < line.size() && line[i] == U'"') {
        arg.append(slashes / 2, U'\\');
        if (slashes % 2) {
          arg.push_back(U'"');
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(slashes, U'\\');
      if (i >= line.size()) break;
      if (!quoted && (line[i] == U' ' || line[i] == U'\t')) break;
      arg.push_back(line[i++]);
    }
    args.push_back(arg);
  }
  return args;
}

std::u32string FromUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::u32string expected;  // the command line UnityMain must see
  bool roundTrips;          // splitting it gives the arguments back
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

const ArgsCase kArgsCases[] = {
    {"None", {}, U"", true},
    {"Plain", {"-screen-fullscreen", "0", "-logFile", "log.txt"}, U"-screen-fullscreen 0 -logFile log.txt", true},
    {"Blanks", {"  ", "a b", " lead", "trail "}, U"\"  \" \"a b\" \" lead\" \"trail \"", true},
    {"EmptyArgument", {"", "x", ""}, U"\"\" x \"\"", true},
    {"EmbeddedQuotes", {"say \"hi\"", "a\"b", "\""}, U"\"say \\\"hi\\\"\" \"a\\\"b\" \"\\\"\"", true},
    {"Backslashes",
     {"C:\\dir\\", "C:\\my dir\\", "a\\\\\"b", "\\\\server\\share"},
     U"C:\\dir\\ \"C:\\my dir\\\\\" \"a\\\\\\\\\\\"b\" \\\\server\\share",
     true},
    {"TabsAndLineBreaks", {"a\tb", "c\nd", "e\vf"}, U"\"a\tb\" \"c\nd\" \"e\vf\"", true},
    {"NonAscii",
     {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93"},
     U"\u00E9t\u00E9 \u65E5\u672C \U0001F600 \"caf\u00E9 \u2713\"",
     true},
    {"InvalidUtf8BecomesReplacement", {"\xFF", "a\xC0\xAF", "\xE2\x82"}, U"\uFFFD a\uFFFD\uFFFD \uFFFD\uFFFD", false},
};

class LauncherArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(LauncherArgs, CommandLineReachesTheEngine) {
  auto launch = RunLauncher(Launcher(), GetParam().args);
  ASSERT_EQ(launch.run.exitCode, 0) << launch.run.err;
  EXPECT_EQ(launch.record["instance"], "1");
  EXPECT_EQ(launch.record["previous"], "1");
  EXPECT_EQ(launch.record["show"], "10");
  EXPECT_TRUE(launch.commandLine == GetParam().expected)
      << "got " << launch.record["command"];
  if (GetParam().roundTrips) {
    std::vector<std::u32string> want;
    for (const auto& a : GetParam().args) want.push_back(FromUtf8(a));
    EXPECT_TRUE(SplitWindowsCommandLine(launch.commandLine) == want) << launch.record["command"];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LauncherArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  int engineResult;
  int exitStatus;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

const ExitCase kExitCases[] = {
    {"Zero", 0, 0},
    {"Small", 7, 7},
    {"Max8Bit", 255, 255},
    {"MinusOne", -1, 255},
    {"Above256KeepsLowBits", 257, 1},
    // These would read as 0 in the exit status; a failure must not look like success.
    {"MultipleOf256", 256, 1},
    {"LargeMultipleOf256", 0x10000, 1},
    {"NegativeMultipleOf256", -512, 1},
};

class LauncherExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LauncherExit, ExitStatusCarriesTheEngineResult) {
  auto launch = RunLauncher(Launcher(), {"-batchmode"}, GetParam().engineResult);
  EXPECT_EQ(launch.run.exitCode, GetParam().exitStatus) << launch.run.err;
  EXPECT_EQ(launch.record["show"], "10");
}

INSTANTIATE_TEST_SUITE_P(Table, LauncherExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, GpuPreferenceVariablesAreExported32BitOnes) {
  auto nm = qortest::Run({"nm", "-D", "-S", "--defined-only", Launcher()});
  ASSERT_EQ(nm.exitCode, 0) << nm.err;
  for (const char* name : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
    // "<address> 0000000000000004 D <name>"
    std::istringstream in(nm.out);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string address, size, type, symbol;
      if (!(fields >> address >> size >> type >> symbol) || symbol != name) continue;
      found = true;
      EXPECT_EQ(std::stoul(size, nullptr, 16), 4u) << line;
      EXPECT_TRUE(type == "D" || type == "R") << line;
    }
    EXPECT_TRUE(found) << name << " missing from\n" << nm.out;
  }
  // The values as the process sees them through its dynamic symbol table.
  auto launch = RunLauncher(Launcher(), {});
  EXPECT_EQ(launch.record["nv"], "1");
  EXPECT_EQ(launch.record["amd"], "1");
}

TEST(Launcher, EngineIsLinkedAtLoadTimeFromBesideTheProgram) {
  auto elf = qortest::Run({"readelf", "-d", Launcher()});
  EXPECT_NE(elf.out.find("Shared library: [libUnityPlayer.so]"), std::string::npos) << elf.out;
  EXPECT_NE(elf.out.find("Library runpath: [$ORIGIN]"), std::string::npos) << elf.out;

  qortest::TempDir alone("qp-alone");
  const std::string copy = alone / "QorPlayer";
  std::filesystem::copy_file(Launcher(), copy);
  ::chmod(copy.c_str(), 0755);
  // Missing engine: the loader refuses to start the program.
  auto missing = RunLauncher(copy, {"x"}, 3);
  EXPECT_EQ(missing.run.exitCode, 127);
  EXPECT_NE(missing.run.err.find("libUnityPlayer.so"), std::string::npos) << missing.run.err;
  EXPECT_TRUE(missing.record.empty());
  // An engine library in the working directory is not used.
  auto inCwd = RunLauncher(copy, {"x"}, 3, qortest::BinDir());
  EXPECT_EQ(inCwd.run.exitCode, 127) << inCwd.run.err;
  EXPECT_TRUE(inCwd.record.empty());
  // Beside the program it is.
  std::filesystem::copy_file(EngineLibrary(), alone / "libUnityPlayer.so");
  auto beside = RunLauncher(copy, {"x"}, 3);
  EXPECT_EQ(beside.run.exitCode, 3) << beside.run.err;
  EXPECT_EQ(beside.record["command"], "78");
}

}  // namespace
