// What the two FFmpeg readers share: the interrupt clock's rule, the
// camera's signature, the HTTPS certificate options, FFmpeg's error text and
// metadata values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/ffmpeg_input.h"

namespace {

using qor_common::InterruptClock;

struct ClockCase {
  const char* name;
  bool armed;
  int64_t startedAt, now;
  int timeout;
  bool expired;
};

class FFmpegInputClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(FFmpegInputClock, ExpiresAtTheTimeOut) {
  const ClockCase& c = GetParam();
  InterruptClock clock;
  clock.m_lastTime = c.startedAt;
  if (c.armed) clock.Arm();
  int64_t elapsed = -1;
  EXPECT_EQ(clock.Expired(c.timeout, c.now, &elapsed), c.expired);
  if (c.armed) EXPECT_EQ(elapsed, c.now - c.startedAt);
}

const ClockCase kClock[] = {
    {"NotArmed", false, 100, 500, 10, false},
    {"Within", true, 100, 109, 10, false},
    {"AtTheTimeOut", true, 100, 110, 10, true},
    {"Beyond", true, 100, 400, 15, true},
    {"ClockStepsBack", true, 100, 50, 10, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, FFmpegInputClock, ::testing::ValuesIn(kClock),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(FFmpegInput, RestartTakesTheWallClock) {
  InterruptClock clock;
  clock.Arm();
  clock.Restart();
  int64_t elapsed = -1;
  EXPECT_FALSE(clock.Expired(10, &elapsed));
  EXPECT_LE(elapsed, 1);
}

TEST(FFmpegInput, ZerinLiveSignature) {
  uint8_t bytes[40] = {};
  std::copy(std::begin(qor_common::kZerinLiveSignature), std::end(qor_common::kZerinLiveSignature), bytes);
  EXPECT_TRUE(qor_common::HasZerinLiveSignature(bytes, 27));
  EXPECT_TRUE(qor_common::HasZerinLiveSignature(bytes, 40));  // the camera's real configuration follows
  EXPECT_FALSE(qor_common::HasZerinLiveSignature(bytes, 26));
  EXPECT_FALSE(qor_common::HasZerinLiveSignature(nullptr, 27));
  bytes[26] ^= 1;
  EXPECT_FALSE(qor_common::HasZerinLiveSignature(bytes, 27));
}

TEST(FFmpegInput, TlsVerifyUnlessTurnedOff) {
  struct Case {
    const char* setting;  // null: unset
    bool verify;
  };
  const Case cases[] = {{nullptr, true}, {"1", true}, {"", true}, {"0", false}};
  for (const Case& c : cases) {
    if (c.setting) {
      setenv("QOR_TLS_VERIFY", c.setting, 1);
    } else {
      unsetenv("QOR_TLS_VERIFY");
    }
    AVDictionary* options = nullptr;
    qor_common::AddTlsVerifyOptions(&options);
    const AVDictionaryEntry* verify = av_dict_get(options, "tls_verify", nullptr, 0);
    const AVDictionaryEntry* ca = av_dict_get(options, "ca_file", nullptr, 0);
    EXPECT_EQ(verify != nullptr, c.verify) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(ca != nullptr, c.verify);
    if (verify) EXPECT_STREQ(verify->value, "1");
    if (ca) EXPECT_STREQ(ca->value, "/etc/ssl/certs/ca-certificates.crt");
    av_dict_free(&options);
  }
  unsetenv("QOR_TLS_VERIFY");
}

TEST(FFmpegInput, ErrorTextAndMetadata) {
  EXPECT_EQ(qor_common::FFmpegErrorText(AVERROR_EOF), "End of file");
  AVDictionary* metadata = nullptr;
  av_dict_set(&metadata, "displayWidth", "3840", 0);
  av_dict_set(&metadata, "displayHeight", "abc", 0);
  EXPECT_EQ(qor_common::MetadataInt(av_dict_get(metadata, "displayWidth", nullptr, 0)), 3840);
  EXPECT_EQ(qor_common::MetadataInt(av_dict_get(metadata, "displayHeight", nullptr, 0)), 0);
  EXPECT_EQ(qor_common::MetadataInt(av_dict_get(metadata, "rotate", nullptr, 0)), -1);
  av_dict_free(&metadata);
}

}  // namespace
