// The variable-speed rules as pure functions: the message parse (accepted,
// refused, too large, rows that match nothing, the lines it logs), the speed
// limits, the range lookup on a 64-bit timeline, and the keep, drop and copy
// decisions for video frames and audio packets over speeds and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "log_capture.h"
#include "player/variable_speed.h"

namespace {

// Each case pairs a requested speed with the one the rules use. Anything below 0.5, including zero
// and negative speeds, becomes 0.25. Speeds from 0.5 to 8 stay as given, and anything above 8
// becomes 8.
TEST(QorVariableRules, SpeedLimits) {
  struct Case {
    float given, used;
  };
  const Case cases[] = {{0.25f, 0.25f}, {0.4f, 0.25f}, {0.1f, 0.25f}, {-3.0f, 0.25f}, {0.0f, 0.25f}, {0.5f, 0.5f},
                        {1.0f, 1.0f},   {2.3f, 2.3f},  {8.0f, 8.0f},  {9.0f, 8.0f},  {1e9f, 8.0f}};
  for (const Case& c : cases) EXPECT_EQ(ClampVariableSpeed(c.given), c.used) << c.given;
}

// One parse case. The rows are the expected table: start and end in microseconds, then the speed
// in use. They are checked only when accepted is true.
struct ParseCase {
  const char* name;
  const char* msg;
  int64_t duration;
  bool accepted;
  std::vector<VariableRow> rows;
};

constexpr int64_t kTenSeconds = 10000000;
// A row whose start lies above its end, so no pts can fall inside it. It has speed 1. Null
// elements and rows without a speed parse to exactly this.
const VariableRow kNothing = {1.0f, 0.0f, 1.0f};

// Fractions are multiplied by the duration, so 0.25 of ten seconds gives 2500000. A duration of 0
// accepts with no rows. A fraction outside 0..1 counts as 0, and a row whose bounds both come out
// 0 becomes the match-nothing row {1, 0}. A speed member that is not an array accepts with no
// rows. Wrong member types refuse the whole message.
const ParseCase kParseCases[] = {
    {"Empty", "", kTenSeconds, true, {}},
    {"LiveInputHasNoDuration", R"({"speed":[{"startpts":0.1,"endpts":0.2,"variable":2}]})", 0, true, {}},
    {"OneRange", R"({"speed":[{"startpts":0.25,"endpts":0.5,"variable":2}]})", kTenSeconds, true,
     {{2500000.0f, 5000000.0f, 2.0f}}},
    {"TwoRangesIntegersAndClamps",
     R"({"speed":[{"startpts":0,"endpts":1,"variable":9},{"startpts":0.5,"endpts":0.6,"variable":0.4}]})", kTenSeconds,
     true, {{0.0f, 10000000.0f, 8.0f}, {5000000.0f, 6000000.0f, 0.25f}}},
    // Both fractions outside count as 0: a row without bounds, start above end.
    {"FractionOutsideIsZero", R"({"speed":[{"startpts":-0.5,"endpts":1.5,"variable":3}]})", kTenSeconds, true,
     {{1.0f, 0.0f, 3.0f}}},
    {"EndOutsideStartKept", R"({"speed":[{"startpts":0.3,"endpts":7,"variable":3}]})", kTenSeconds, true,
     {{3000000.0f, 0.0f, 3.0f}}},
    {"BothFractionsZeroMatchNothing", R"({"speed":[{"startpts":0,"endpts":0,"variable":2}]})", kTenSeconds, true,
     {{1.0f, 0.0f, 2.0f}}},
    {"NoSpeedGivenMatchesNothing", R"({"speed":[{"startpts":0.1,"endpts":0.2}]})", kTenSeconds, true, {kNothing}},
    {"NullElementMatchesNothing", R"({"speed":[null,{"startpts":0.1,"endpts":0.2,"variable":2}]})", kTenSeconds, true,
     {kNothing, {1000000.0f, 2000000.0f, 2.0f}}},
    {"SpeedNumber", R"({"speed":5})", kTenSeconds, true, {}},
    {"SpeedText", R"({"speed":"fast"})", kTenSeconds, true, {}},
    {"SpeedEmptyArray", R"({"speed":[]})", kTenSeconds, true, {}},
    {"SpeedObject", R"({"speed":{"startpts":0.1,"endpts":0.2,"variable":2}})", kTenSeconds, true, {}},
    {"ThreeHoursOn64Bits", R"({"speed":[{"startpts":0.9,"endpts":1,"variable":2}]})", 10800000000LL, true,
     {{9720000000.0f, 10800000000.0f, 2.0f}}},
    {"NotJson", "speed: fast", kTenSeconds, false, {}},
    {"TopLevelArray", R"([{"startpts":0.1,"endpts":0.2,"variable":2}])", kTenSeconds, false, {}},
    {"NoSpeedMember", R"({"velocity":[]})", kTenSeconds, false, {}},
    {"SpeedNull", R"({"speed":null})", kTenSeconds, false, {}},
    {"StartText", R"({"speed":[{"startpts":"0.1","endpts":0.2,"variable":2}]})", kTenSeconds, false, {}},
    {"VariableText", R"({"speed":[{"startpts":0.1,"endpts":0.2,"variable":"2"}]})", kTenSeconds, false, {}},
    {"VariableBool", R"({"speed":[{"startpts":0.1,"endpts":0.2,"variable":true}]})", kTenSeconds, false, {}},
    {"EndArray", R"({"speed":[{"startpts":0.1,"endpts":[0.2],"variable":2}]})", kTenSeconds, false, {}},
    {"ElementNumber", R"({"speed":[7]})", kTenSeconds, false, {}},
};

class QorVariableParse : public ::testing::TestWithParam<ParseCase> {};

// The rows start filled with a sentinel row. This way an accepted parse must replace them and a
// refused one must leave the vector empty, rather than merely leaving it alone.
TEST_P(QorVariableParse, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  std::vector<VariableRow> rows = {{9, 9, 9}};
  EXPECT_EQ(ParseVariableRanges(c.msg, c.duration, &rows) == VariableMsgVerdict::kAccepted, c.accepted);
  if (!c.accepted) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  ASSERT_EQ(rows.size(), c.rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (int f = 0; f < 3; ++f) EXPECT_FLOAT_EQ(rows[i][f], c.rows[i][f]) << "row " << i << " field " << f;
}

// The case name becomes the gtest name, so every name in kParseCases must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Cases, QorVariableParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// A null message is treated like an empty one: accepted, with no ranges.
TEST(QorVariableRules, NullMessageIsAccepted) {
  std::vector<VariableRow> rows;
  EXPECT_EQ(ParseVariableRanges(nullptr, kTenSeconds, &rows), VariableMsgVerdict::kAccepted);
  EXPECT_TRUE(rows.empty());
}

// `count` ranges of 1/count of the duration each, at speed 2, as a host that
// sends a speed curve writes them.
std::string Ranges(size_t count) {
  // Consecutive ranges with no gaps, each one count-th of the duration. std::to_string prints six
  // decimals, so count 3 gives bounds 0.000000, 0.333333, 0.666667 and 1.000000.
  std::string msg = R"({"speed":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i) msg += ',';
    msg += R"({"startpts":)" + std::to_string(static_cast<double>(i) / count) + R"(,"endpts":)" +
           std::to_string(static_cast<double>(i + 1) / count) + R"(,"variable":2})";
  }
  return msg + "]}";
}

// The same message padded with spaces to `bytes`.
std::string Padded(std::string msg, size_t bytes) {
  // The spaces go before the closing brace, so the text stays valid JSON of exactly the given
  // length. The caller must pass bytes of at least msg.size().
  msg.insert(msg.size() - 1, bytes - msg.size(), ' ');
  return msg;
}

TEST(QorVariableRules, MessagesBeyondTheLimitsAreTooLarge) {
  struct Case {
    const char* name;
    std::string msg;
    VariableMsgVerdict verdict;
    size_t rows;
  };
  // kMaxVariableRanges null elements. The cases below show that nulls count against the range
  // limit just as real ranges do.
  std::string nulls = R"({"speed":[null)";
  for (size_t i = 1; i < kMaxVariableRanges; ++i) nulls += ",null";
  const Case cases[] = {
      {"AsManyRangesAsAllowed", Ranges(kMaxVariableRanges), VariableMsgVerdict::kAccepted, kMaxVariableRanges},
      {"NullsUpToTheLimit", nulls + "]}", VariableMsgVerdict::kAccepted, kMaxVariableRanges},
      {"OneNullTooMany", nulls + ",null]}", VariableMsgVerdict::kTooLarge, 0},
      {"OneRangeTooMany", Ranges(kMaxVariableRanges + 1), VariableMsgVerdict::kTooLarge, 0},
      {"TwoHundredThousandRanges", Ranges(200000), VariableMsgVerdict::kTooLarge, 0},
      {"TextAtTheLimit", Padded(Ranges(1), kMaxVariableMsgBytes), VariableMsgVerdict::kAccepted, 1},
      {"TextOneByteLonger", Padded(Ranges(1), kMaxVariableMsgBytes + 1), VariableMsgVerdict::kTooLarge, 0},
      // Too large is told before a text that is not JSON at all is read.
      {"LongTextThatIsNotJson", std::string(kMaxVariableMsgBytes + 1, 'x'), VariableMsgVerdict::kTooLarge, 0},
      {"ShortTextThatIsNotJson", std::string(100, 'x'), VariableMsgVerdict::kRefused, 0},
  };
  // The sentinel row again: a too-large or refused verdict must leave the vector empty, and an
  // accepted one must hold exactly c.rows rows.
  for (const Case& c : cases) {
    std::vector<VariableRow> rows = {{9, 9, 9}};
    EXPECT_EQ(ParseVariableRanges(c.msg.c_str(), kTenSeconds, &rows), c.verdict) << c.name;
    EXPECT_EQ(rows.size(), c.rows) << c.name;
  }
  // A live input (no duration) takes any message without ranges, but not one
  // beyond the limits.
  std::vector<VariableRow> rows;
  // Both calls use a duration of 0. Ten ranges are accepted but produce no rows. 200000 ranges are
  // still too large, so the limits are checked before the missing duration makes ranges moot.
  EXPECT_EQ(ParseVariableRanges(Ranges(10).c_str(), 0, &rows), VariableMsgVerdict::kAccepted);
  EXPECT_EQ(ParseVariableRanges(Ranges(200000).c_str(), 0, &rows), VariableMsgVerdict::kTooLarge);
}

// A message of thousands of ranges writes a few lines, not lines per range.
TEST(QorVariableRules, LinesLoggedPerMessageAreBounded) {
  qortest_log::LogCapture log("speed_parse_lines");
  std::vector<VariableRow> rows;
  // The last range ends at the fraction 1.000000, so its end is the whole ten seconds.
  ASSERT_EQ(ParseVariableRanges(Ranges(kMaxVariableRanges).c_str(), kTenSeconds, &rows), VariableMsgVerdict::kAccepted);
  ASSERT_EQ(rows.size(), kMaxVariableRanges);
  EXPECT_FLOAT_EQ(rows.back()[1], 10000000.0f);
  std::vector<std::string> lines = log.Messages();
  // At most 4 lines plus 2 for each of the first kLoggedVariableRanges ranges. The final line sums
  // up the rest instead of giving one per range.
  EXPECT_LE(lines.size(), 4u + 2u * kLoggedVariableRanges);
  EXPECT_NE(lines.back().find("more ranges taken without a line each"), std::string::npos) << lines.back();
}

// Bounds are inclusive at both ends, and the first matching row wins where rows overlap. For
// example, 5000000 finds row 1, while 5000001 is past row 1 and finds row 2.
TEST(QorVariableRules, LookupOnA64BitTimeline) {
  const float rows[][3] = {
      {1.0f, 0.0f, 2.0f},                      // matches nothing
      {2000000.0f, 5000000.0f, 2.0f},          //
      {4000000.0f, 6000000.0f, 0.5f},          // overlaps the one before: the first wins
      {4400000000.0f, 4500000000.0f, 3.0f},    // past 2^32 microseconds
  };
  struct Case {
    int64_t pts;
    int row;
  };
  // The last case checks that a pts past 2^32 is not matched by its low 32 bits. 4450000000 minus
  // 2^32 lies in no row, so it must find nothing.
  const Case cases[] = {{0, -1},          {1999999, -1},       {2000000, 1},          {4500000, 1},
                        {5000000, 1},     {5000001, 2},        {6000000, 2},          {6000001, -1},
                        {4400000000, 3},  {4450000000, 3},     {4500000001, -1},
                        // 4450000000 cut to 32 bits would land near 155 s
                        {4450000000LL - 4294967296LL, -1}};
  for (const Case& c : cases) EXPECT_EQ(FindVariableRange(rows, 4, c.pts), c.row) << c.pts;
  // An empty table, even a null one, finds nothing.
  EXPECT_EQ(FindVariableRange(nullptr, 0, 0), -1);
}

// Keep (K), drop (.) or copies (number of copies) for the first frames of a
// range, from counter 0 in steps of 100.
std::string FramePattern(float speed, int frames) {
  // Steps the decision the way a decode thread does. The counter starts at 0 and grows by 100 only
  // when a decision says countsStep. Each frame gets pts 1000 + i, and the last-frame and cut
  // rules are disabled with -1.
  std::string out;
  int64_t count = 0;
  for (int i = 0; i < frames; ++i) {
    VariableFrameDecision d = DecideVariableFrame(speed, count, 1000 + i, -1, -1);
    if (!d.keep)
      out += '.';
    else if (d.duplicates > 0)
      out += static_cast<char>('0' + d.duplicates);
    else
      out += 'K';
    if (d.countsStep) count += 100;
  }
  return out;
}

TEST(QorVariableRules, FramesKeptDroppedAndCopiedBySpeed) {
  struct Case {
    float speed;
    const char* pattern;
  };
  // Integer speeds keep one frame in speed, starting with the first. Speeds 1 and 0.5 both show
  // each frame with one copy. Speed 0.25 gives three copies, so each frame is shown four times.
  const Case cases[] = {
      {2.0f, "K.K.K.K.K.K."},  {3.0f, "K..K..K..K.."},  {8.0f, "K.......K..."},
      // Non-integer speeds keep one frame in `speed`, not one in lcm(100, k) / 100.
      {1.5f, "K.KK.KK.KK.K"},  {2.3f, "K..K.K.K..K."}, {2.5f, "K..K.K..K.K."},
      {1.0f, "111111111111"},  {0.5f, "111111111111"},  {0.25f, "333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(FramePattern(c.speed, 12), c.pattern) << c.speed;
}

TEST(QorVariableRules, FastRangesKeepOneFrameInSpeed) {
  // Over 1000 frames, the kept count must be within 10 of 1000 / speed. At 2.3 that is about 435
  // frames.
  for (float speed : {1.1f, 1.5f, 2.0f, 2.3f, 3.7f, 4.0f, 6.5f, 8.0f}) {
    std::string pattern = FramePattern(speed, 1000);
    long kept = static_cast<long>(std::count(pattern.begin(), pattern.end(), 'K'));
    // Within 1% of the frames (the factor is taken in hundredths).
    EXPECT_NEAR(static_cast<double>(kept), 1000.0 / speed, 10.0) << speed;
  }
}

// At counter 100 and speed 3 the counter alone drops the frame. Only a pts equal to the input's
// last video pts, or a pts strictly after the cut, keeps it. A cut of 0 keeps every positive pts,
// and the cut works on 64-bit times.
TEST(QorVariableRules, LastFrameAndCutLastPtsAreAlwaysKept) {
  // Counter 100 at speed 3 drops the frame unless another rule keeps it.
  struct Case {
    const char* name;
    int64_t pts, lastVideoPts, cutLastPts;
    bool keep;
  };
  const Case cases[] = {
      {"CounterAlone", 4000000, -1, -1, false},
      {"LastFrameOfTheInput", 4000000, 4000000, -1, true},
      {"AfterTheCut", 5000001, -1, 5000000, true},
      {"AtTheCut", 5000000, -1, 5000000, false},
      {"BeforeTheCut", 4000000, -1, 5000000, false},
      {"CutZeroKeepsEverything", 4000000, -1, 0, true},
      {"CutPast2To32", 5000000000LL, -1, 4400000000LL, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideVariableFrame(3.0f, 100, c.pts, c.lastVideoPts, c.cutLastPts).keep, c.keep) << c.name;
}

TEST(QorVariableRules, SilentAudioFramesBySpeed) {
  struct Case {
    float speed;
    std::vector<int> frames;  // silent frames per packet from counter 0
  };
  // Silent frames per packet, stepping the counter as the decode thread does. Speeds above 1 give
  // one silent frame and then drop packets. Speed 1 alternates 2 and 1. Speed 0.5 gives 2 each
  // time and 0.25 gives 4. Speed 0.75 mixes 2s and 1s.
  const Case cases[] = {
      {3.0f, {1, 0, 0, 1, 0, 0, 1, 0}},  {2.0f, {1, 0, 1, 0, 1, 0, 1, 0}},  {2.5f, {1, 0, 0, 1, 0, 1, 0, 0}},
      {1.0f, {2, 1, 2, 1, 2, 1, 2, 1}},  {0.5f, {2, 2, 2, 2, 2, 2, 2, 2}},  {0.75f, {2, 1, 2, 2, 1, 2, 2, 1}},
      {0.25f, {4, 4, 4, 4, 4, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    int64_t count = 0;
    std::vector<int> frames;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      VariableAudioDecision d = DecideVariableAudio(c.speed, count);
      frames.push_back(d.silentFrames);
      // A decision never asks for more long-log frames than it has silent frames.
      EXPECT_LE(d.longLogFrames, d.silentFrames);
      if (d.countsStep) count += 100;
    }
    EXPECT_EQ(frames, c.frames) << c.speed;
  }
}

// Each count is taken just after a step of 100, with the factor in hundredths. The cases mark a
// step where the last 100 reached or crossed a multiple of k. At k 230, 300 passes 230 and 500
// passes 460, but 400 passes neither. A k of 0 always advances, and counts near INT32_MAX are
// included.
TEST(QorVariableRules, CounterAdvances) {
  struct Case {
    int64_t count;
    int k;
    bool advances;
  };
  const Case cases[] = {{0, 300, true},    {100, 300, false}, {200, 300, false}, {300, 300, true},
                        {300, 230, true},  {400, 230, false}, {500, 230, true},  {2147483600, 800, false},
                        {2147483600, 100, true}, {100, 0, true}};
  for (const Case& c : cases) EXPECT_EQ(CounterAdvances(c.count, c.k), c.advances) << c.count << "/" << c.k;
}

// The exported silent frame must match this byte list, and its size constant must be 23. The play
// test looks for these same bytes in what the audio callback hands over.
TEST(QorVariableRules, SilentFrameBytes) {
  const uint8_t expected[] = {0xDE, 0x02, 0x00, 0x4C, 0x61, 0x76, 0x63, 0x35, 0x38, 0x2E, 0x33, 0x35,
                              0x2E, 0x31, 0x30, 0x30, 0x00, 0x42, 0x20, 0x08, 0xC1, 0x18, 0x38};
  ASSERT_EQ(kSilentAacFrameSize, 23);
  EXPECT_EQ(std::vector<uint8_t>(kSilentAacFrame, kSilentAacFrame + 23), std::vector<uint8_t>(expected, expected + 23));
}

}  // namespace
