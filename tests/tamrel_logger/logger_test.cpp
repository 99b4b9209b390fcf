// The logger as a host sees it: the probe program is copied into a folder of
// the test's own and run there, and the files it leaves are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace fs = std::filesystem;
using qortest::FileExists;
using qortest::ReadFile;

namespace {

// One whole line: date, time and milliseconds, level, thread id and message, ending in a line
// feed. The levels include the logger's own "unkown level" spelling, so lines with unknown levels
// still parse.
const std::regex kLine(
    R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[(TRACE|DEBUG|INFO|WARNING|ERROR|FATAL|unkown level)\]\[(\d+)\]([^\n]*)\n)");

// A copy of the probe in <tmp>/<folder>/<exeName>; its logs go to <tmp>/<folder>/tamrel_log.
class Probe {
 public:
  // Each Probe has its own temp folder and copy of the probe, so tests never share a log folder.
  // exeName sets the program's file name, from which the default log name is derived.
  explicit Probe(const std::string& folder = "app", const std::string& exeName = "logger_probe") {
    m_dir = m_tmp / folder;
    fs::create_directories(m_dir);
    m_exe = m_dir + "/" + exeName;
    fs::copy_file(qortest::BinDir() + "/logger_probe", m_exe);
  }
  // Every run sets TZ ("UTC0" unless given) and allows 60 s. A nonzero exit fails the test, with
  // the child's stderr shown.
  qortest::RunResult Run(const std::vector<std::string>& steps, const std::string& tz = "UTC0") {
    std::vector<std::string> argv = {m_exe};
    argv.insert(argv.end(), steps.begin(), steps.end());
    qortest::RunOptions options;
    options.env = {{"TZ", tz}};
    options.timeoutMs = 60000;
    auto r = qortest::Run(argv, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }
  std::string LogDir() const { return m_dir + "/tamrel_log"; }
  std::string Log(const std::string& name) const { return ReadFile(LogDir() + "/" + name); }
  bool Has(const std::string& name) const { return FileExists(LogDir() + "/" + name); }
  // Names come back sorted, to compare with expected lists; a missing log folder gives an empty
  // list.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!FileExists(LogDir())) return names;
    for (const auto& e : fs::directory_iterator(LogDir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // m_tmp is declared first of the members, so it is built before the constructor body uses it.
  qortest::TempDir m_tmp{"logger"};
  std::string m_dir;
  std::string m_exe;
};

struct Line {
  // Holds the fields exactly as written in the line; they are never normalised with mktime.
  std::tm local{};
  int millis = 0;
  std::string level;
  long tid = 0;
  std::string message;
};

// Splits a log file into lines; fails the test on any line not of the format.
std::vector<Line> ParseLines(const std::string& text) {
  std::vector<Line> lines;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kLine);
  // The regex iterator silently skips text it cannot match, so each match must begin where the
  // last one ended. Any bytes between lines then fail the check.
  size_t consumed = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    EXPECT_EQ(static_cast<size_t>(m.position(0)), consumed) << "garbage before a line";
    consumed = static_cast<size_t>(m.position(0) + m.length(0));
    Line l;
    // std::tm counts years from 1900 and months from 0.
    l.local.tm_year = std::stoi(m[1]) - 1900;
    l.local.tm_mon = std::stoi(m[2]) - 1;
    l.local.tm_mday = std::stoi(m[3]);
    l.local.tm_hour = std::stoi(m[4]);
    l.local.tm_min = std::stoi(m[5]);
    l.local.tm_sec = std::stoi(m[6]);
    l.millis = std::stoi(m[7]);
    l.level = m[8];
    l.tid = std::stol(m[9]);
    l.message = m[10];
    lines.push_back(l);
  }
  EXPECT_EQ(consumed, text.size()) << "trailing bytes that are not a whole line";
  return lines;
}

TEST(Logger, NothingIsCreatedBelowTheThreshold) {
  Probe probe;
  // Levels 16 and 0 are both below the starting threshold, and the folder itself must not appear
  // when no line is written.
  probe.Run({"log", "16", "debug line", "log", "0", "trace line"});
  EXPECT_FALSE(FileExists(probe.LogDir()));
}

TEST(Logger, FirstLineCreatesFolderAndDefaultFile) {
  Probe probe;
  // "tid" prints the main thread's id, which the line logged from that same thread must carry.
  auto r = probe.Run({"tid", "log", "32", "hello"});
  ASSERT_EQ(probe.Files(), std::vector<std::string>{"logger_probe.log"});
  auto lines = ParseLines(probe.Log("logger_probe.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "hello");
  EXPECT_EQ(lines[0].tid, std::stol(r.out));
}

TEST(Logger, DefaultNameCutsAtFirstExe) {
  // The default name keeps only the part before the first ".exe", so "Player.exe.bin" gives
  // "Player.log".
  Probe probe("app", "Player.exe.bin");
  probe.Run({"log", "48", "x"});
  EXPECT_EQ(probe.Files(), std::vector<std::string>{"Player.log"});
}

// Below the threshold nothing is written, whatever the level's name; a level
// outside the table is named "unkown level" once it passes the threshold.
TEST(Logger, LevelNamesAndThreshold) {
  Probe probe;
  // 16 and 20 fall below the starting threshold. After "level 0", 0 is TRACE, 16 DEBUG, 20
  // unknown, 32 to 80 INFO to FATAL, and -5 falls below 0. After "level 64", 48 is dropped and 99
  // comes out as unknown.
  probe.Run({"init", "levels.log", "100000", "5", "log", "16", "dropped", "log", "20", "dropped too", "level", "0",
             "log", "0", "a", "log", "16", "b", "log", "20", "odd", "log", "32", "c", "log", "48", "d", "log", "64",
             "e", "log", "80", "f", "log", "-5", "below zero", "level", "64", "log", "48", "dropped again", "log",
             "99", "g"});
  auto lines = ParseLines(probe.Log("levels.log"));
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.level + ":" + l.message);
  EXPECT_EQ(got, (std::vector<std::string>{"TRACE:a", "DEBUG:b", "unkown level:odd", "INFO:c", "WARNING:d",
                                           "ERROR:e", "FATAL:f", "unkown level:g"}));
}

TEST(Logger, ExactlyOneLineFeed) {
  Probe probe;
  // "ends\n" already has its line feed and must not get a second one; an empty message still makes
  // a line.
  probe.Run({"init", "lf.log", "100000", "5", "log", "32", "ends\n", "log", "32", "plain", "log", "32", ""});
  std::string text = probe.Log("lf.log");
  auto lines = ParseLines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "ends");
  EXPECT_EQ(lines[1].message, "plain");
  EXPECT_EQ(lines[2].message, "");
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// The time in the line is local time: the same instant under two zones.
TEST(Logger, LocalTimeFollowsTimeZone) {
  struct Zone {
    const char* tz;
    long offsetSeconds;  // local minus UTC
  };
  // In POSIX TZ the sign is reversed: "XYZ-05:30" is UTC+5:30, an offset of +19800 s, and "ABC+08"
  // is UTC-8.
  for (Zone zone : {Zone{"UTC0", 0}, Zone{"XYZ-05:30", 5 * 3600 + 1800}, Zone{"ABC+08", -8 * 3600}}) {
    Probe probe;
    time_t before = std::time(nullptr);
    probe.Run({"init", "tz.log", "100000", "5", "log", "32", "now"}, zone.tz);
    time_t after = std::time(nullptr);
    auto lines = ParseLines(probe.Log("tz.log"));
    ASSERT_EQ(lines.size(), 1u) << zone.tz;
    std::tm tm = lines[0].local;
    // timegm reads the local fields as if they were UTC. Subtracting the offset gives the real
    // instant, so 12:00:00 written under XYZ becomes 06:30:00 UTC.
    time_t asUtc = timegm(&tm) - zone.offsetSeconds;
    // One second of slack either way, since the line's seconds are truncated and the bounds are
    // whole seconds.
    EXPECT_GE(asUtc, before - 1) << zone.tz;
    EXPECT_LE(asUtc, after + 1) << zone.tz;
    EXPECT_LT(lines[0].millis, 1000);
  }
}

// Rotation: a table of limits, counts and names; each case logs a few lines
// and lists the folder and which lines each file holds.
struct RotationCase {
  const char* label;
  std::string folder;
  std::vector<std::string> steps;
  std::map<std::string, std::vector<std::string>> expected;  // file -> messages, in order
};

// gtest prints a case by its label instead of dumping the struct's bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.label; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, LeavesExpectedFiles) {
  const auto& c = GetParam();
  Probe probe(c.folder);
  probe.Run(c.steps);
  std::vector<std::string> names;
  // The map's keys come out sorted, the same order Files() returns.
  for (const auto& kv : c.expected) names.push_back(kv.first);
  EXPECT_EQ(probe.Files(), names);
  for (const auto& kv : c.expected) {
    std::vector<std::string> messages;
    for (const auto& l : ParseLines(probe.Log(kv.first))) messages.push_back(l.message);
    EXPECT_EQ(messages, kv.second) << kv.first;
  }
}

// Limit 0 rotates the file right after each line, so the newest line sits in _0 and older ones
// shift up until the count is reached. With limit 200 the third line crosses it and is rotated
// with the file. Count 0 never rotates. Rotated names always end in ".log", and dots in folder
// names are not taken as an extension. The name generator uses the labels, so each must be unique
// and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Logger, Rotation,
    ::testing::Values(
        RotationCase{"CountThreeKeepsThree", "app",
                     {"init", "r.log", "0", "3", "repeat", "32", "6", "m"},
                     {{"r_0.log", {"m 5"}}, {"r_1.log", {"m 4"}}, {"r_2.log", {"m 3"}}}},
        RotationCase{"LimitZeroOneLinePerFile", "app",
                     {"init", "r.log", "0", "50", "repeat", "32", "3", "m"},
                     {{"r_0.log", {"m 2"}}, {"r_1.log", {"m 1"}}, {"r_2.log", {"m 0"}}}},
        RotationCase{"LimitReachedRotatesAfterTheLine", "app",
                     {"init", "r.log", "200", "5", "repeat", "32", "4", "0123456789012345678901234567890123456789"},
                     {{"r.log", {"0123456789012345678901234567890123456789 3"}},
                      {"r_0.log",
                       {"0123456789012345678901234567890123456789 0", "0123456789012345678901234567890123456789 1",
                        "0123456789012345678901234567890123456789 2"}}}},
        RotationCase{"CountZeroNeverRotates", "app",
                     {"init", "r.log", "0", "0", "repeat", "32", "3", "m"},
                     {{"r.log", {"m 0", "m 1", "m 2"}}}},
        RotationCase{"OtherExtensionRotatesToLog", "app",
                     {"init", "receiver.txt", "0", "5", "repeat", "32", "2", "m"},
                     {{"receiver_0.log", {"m 1"}}, {"receiver_1.log", {"m 0"}}}},
        RotationCase{"NoExtensionUnderDottedFolder", "v1.2/app.d",
                     {"init", "receiver", "0", "5", "repeat", "32", "2", "m"},
                     {{"receiver_0.log", {"m 1"}}, {"receiver_1.log", {"m 0"}}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.label); });

// An existing file exactly at the limit survives init; the next line rotates
// it. One larger than the limit is rotated by init itself.
TEST(Logger, InitRotatesOnlyFilesLargerThanTheLimit) {
  // extra 0 sets the limit to exactly the file's size; extra 1 makes the file one byte larger than
  // the limit.
  for (int extra : {0, 1}) {
    Probe probe;
    probe.Run({"init", "size.log", "100000", "5", "log", "32", "seed"});
    long long size = qortest::FileSize(probe.LogDir() + "/size.log");
    ASSERT_GT(size, 0);
    long long limit = size - extra;
    probe.Run({"init", "size.log", std::to_string(limit), "5"});
    if (extra == 0) {
      EXPECT_EQ(probe.Files(), std::vector<std::string>{"size.log"});
      // The next line takes the file past the limit and is rotated with it, so size_0.log holds
      // both "seed" and "next".
      probe.Run({"init", "size.log", std::to_string(limit), "5", "log", "32", "next"});
      EXPECT_EQ(probe.Files(), std::vector<std::string>{"size_0.log"});
      EXPECT_EQ(ParseLines(probe.Log("size_0.log")).size(), 2u);
    } else {
      EXPECT_EQ(probe.Files(), std::vector<std::string>{"size_0.log"});
    }
  }
}

TEST(Logger, ConcurrentThreadsWriteWholeLinesInOrder) {
  Probe probe;
  const int kThreads = 8, kLines = 400;
  // The limit is large enough that no rotation happens while the lines are written.
  probe.Run({"init", "mt.log", "100000000", "5", "threads", std::to_string(kThreads), std::to_string(kLines)});
  auto lines = ParseLines(probe.Log("mt.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;
  std::map<int, long> tidOf;
  for (const auto& l : lines) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(l.message.c_str(), "t%d n%d", &t, &n), 2) << l.message;
    // Missing map entries start at 0, so each thread's first line must be n0, and each later one
    // must follow by exactly one.
    EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
    if (!tidOf.count(t)) tidOf[t] = l.tid;
    EXPECT_EQ(tidOf[t], l.tid);
  }
  // Every thread number must appear, and each must keep one thread id across all its lines.
  EXPECT_EQ(tidOf.size(), static_cast<size_t>(kThreads));
}

TEST(Logger, LongMessageIsCutToTheLineBuffer) {
  Probe probe;
  probe.Run({"init", "long.log", "100000000", "5", "long", "32", "5000", "log", "32", "after"});
  std::string text = probe.Log("long.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // 5000 characters are cut to a 2047-byte line; the message keeps its start and still ends in a
  // single line feed.
  EXPECT_EQ(nl + 1, 2047u);  // the whole line, its line feed included
  auto lines = ParseLines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message.substr(0, 52), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(lines[1].message, "after");
}

TEST(Logger, OverlongPathIsHandled) {
  Probe probe;
  std::string name(5000, 'n');
  // The 5000-character name cannot be used, so "lost" leaves no file behind. The later init with a
  // usable name must still work.
  probe.Run({"init", name, "100", "5", "log", "32", "lost", "init", "ok.log", "100000", "5", "log", "32", "kept"});
  EXPECT_EQ(probe.Files(), std::vector<std::string>{"ok.log"});
}

// A first line racing the host's init never replaces the host's name.
TEST(Logger, HostInitWinsOverImplicitInit) {
  // Twenty rounds, since the race's outcome depends on thread timing.
  for (int round = 0; round < 20; ++round) {
    Probe probe;
    probe.Run({"race", "host.log"});
    ASSERT_TRUE(probe.Has("host.log")) << "round " << round;
    auto lines = ParseLines(probe.Log("host.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "after the race") << "round " << round;
  }
}

}  // namespace
