// "delay_config.txt" and the live maximum delay: what text gives which delay,
// that only a regular file is read (a FIFO must not block the receive
// thread), and that the host's SetLiveMaxDelay keeps microseconds in 64 bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>

#include "player/delay_config.h"
#include "player/live_player.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"

namespace {

// Reaches the live player's own pieces.
class LiveProbe : public CQorLivePlayer {
 public:
  using CQorLivePlayer::ApplyDelayConfig;
};

struct TextCase {
  const char* name;
  std::string text;
  int expectMs;  // 0: not applied
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DemuxDelayConfigText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DemuxDelayConfigText, GivesTheDelayOrLeavesIt) {
  const TextCase& c = GetParam();
  qortest::TempDir dir("delaycfg");
  std::string path = dir / kDelayConfigFileName;
  ASSERT_TRUE(qortest::WriteFile(path, c.text));
  int ms = -1;
  bool applied = ReadDelayConfigMs(path, &ms);
  EXPECT_EQ(applied, c.expectMs != 0);
  if (c.expectMs != 0) EXPECT_EQ(ms, c.expectMs);
  if (c.expectMs == 0) EXPECT_EQ(ms, -1) << "nothing written when not applied";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DemuxDelayConfigText,
    ::testing::Values(TextCase{"plain", "3000", 3000}, TextCase{"lowest", "1", 1}, TextCase{"highest", "49999", 49999},
                      TextCase{"small_value", "150", 150}, TextCase{"zero", "0", 0},
                      TextCase{"above_range", "50000", 0}, TextCase{"negative", "-20", 0},
                      TextCase{"not_a_number", "fast please", 0}, TextCase{"empty", "", 0},
                      TextCase{"space_sign_newline", " \t+2500\r\n", 2500}, TextCase{"trailing_text", "1200ms", 1200},
                      // Only the first 31 bytes count: the digits after them are not read.
                      TextCase{"thirty_one_bytes", std::string(28, ' ') + "123" + "45", 123},
                      // Far more digits than any integer holds: out of range, no overflow.
                      TextCase{"huge", std::string(30, '9'), 0},
                      TextCase{"nul_ends_text", std::string("40\0" "00", 5), 40}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(DemuxDelayConfigFile, MissingFolderAndFifoAreSkippedWithoutBlocking) {
  qortest::TempDir dir("delaycfg");
  int ms = -1;
  EXPECT_FALSE(ReadDelayConfigMs(dir / "missing.txt", &ms));
  EXPECT_FALSE(ReadDelayConfigMs(dir.Path(), &ms));
  EXPECT_FALSE(ReadDelayConfigMs("", &ms));

  std::string fifo = dir / kDelayConfigFileName;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would never return.
  auto done = std::async(std::launch::async, [&] { return ReadDelayConfigMs(fifo, &ms); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "FIFO open blocked";
  EXPECT_FALSE(done.get());
  EXPECT_EQ(ms, -1);
}

TEST(DemuxLiveMaxDelay, MillisecondsBecomeMicrosecondsWithTheStepAsFloor) {
  LiveProbe player;
  EXPECT_EQ(player.m_maxDelay.load(), 5000000);
  struct {
    int ms;
    int64_t us;
  } cases[] = {{3000, 3000000}, {150, 200000}, {200, 200000}, {201, 201000}, {0, 200000}, {-7, 200000},
               // The product is formed in 64 bits: no wrap into a negative delay.
               {INT_MAX, static_cast<int64_t>(INT_MAX) * 1000}, {2200000, 2200000000LL}};
  for (const auto& c : cases) {
    EXPECT_EQ(player.SetLiveMaxDelay(c.ms), 0);
    EXPECT_EQ(player.m_maxDelay.load(), c.us) << c.ms << " ms";
  }
}

TEST(DemuxLiveMaxDelay, FileInTheWorkingDirectoryIsApplied) {
  qortest::TempDir dir("delaycfg");
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  EXPECT_EQ(DelayConfigPath(), dir.Path() + "/" + kDelayConfigFileName);

  LiveProbe player;
  player.ApplyDelayConfig();  // no file: unchanged
  EXPECT_EQ(player.m_maxDelay.load(), 5000000);
  ASSERT_TRUE(qortest::WriteFile(dir / kDelayConfigFileName, "3000"));
  player.ApplyDelayConfig();
  EXPECT_EQ(player.m_maxDelay.load(), 3000000);
  ASSERT_TRUE(qortest::WriteFile(dir / kDelayConfigFileName, "150"));
  player.ApplyDelayConfig();
  EXPECT_EQ(player.m_maxDelay.load(), 200000);
  ASSERT_TRUE(qortest::WriteFile(dir / kDelayConfigFileName, "70000"));
  player.ApplyDelayConfig();  // out of range: the last value stays
  EXPECT_EQ(player.m_maxDelay.load(), 200000);
  ASSERT_EQ(::chdir(previous), 0);
}

}  // namespace
