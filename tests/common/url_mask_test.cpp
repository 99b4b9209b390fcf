#include "common/url_mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
  const char* name;
  const char* input;
  const char* expected;
};

class CommonUrlMaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(CommonUrlMaskTable, MasksPasswordsAndQueryValuesOnly) {
  EXPECT_EQ(qor_common::MaskUrls(GetParam().input), GetParam().expected);
}

const MaskCase kMaskCases[] = {
    {"UserAndPassword", "rtsp://admin:secret@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"},
    {"UserOnly", "rtmp://viewer@host/app/stream", "rtmp://viewer@host/app/stream"},
    {"NoUserInfo", "http://127.0.0.1:8080/a/b.mp4", "http://127.0.0.1:8080/a/b.mp4"},
    {"QueryValues", "https://cdn.example/v.m3u8?token=abc&exp=99", "https://cdn.example/v.m3u8?token=***&exp=***"},
    {"QueryWithoutValue", "http://h/x?flag&k=", "http://h/x?flag&k="},
    {"FragmentKept", "http://h/x?k=v#frag", "http://h/x?k=***#frag"},
    {"PasswordWithAtSign", "rtsp://u:p@ss@h/x", "rtsp://u:***@h/x"},
    {"EmptyPassword", "rtsp://u:@h/x", "rtsp://u:***@h/x"},
    {"PathWithAtSign", "http://h/a@b", "http://h/a@b"},
    {"PlainPath", "/tmp/clip.mp4", "/tmp/clip.mp4"},
    {"RawTcpCamera", "192.168.1.2:6666", "192.168.1.2:6666"},
    {"RtmpOpenText", "rtmp://u:pw@h/live/s timeout=10 live=1", "rtmp://u:***@h/live/s timeout=10 live=1"},
    {"QuotedInMessage", "Opening 'http://u:pw@h/f.ts?sig=zz' for reading",
     "Opening 'http://u:***@h/f.ts?sig=***' for reading"},
    {"TwoUrls", "a rtsp://x:1@h b http://y:2@g?q=3", "a rtsp://x:***@h b http://y:***@g?q=***"},
    {"SeparatorWithoutScheme", "://u:p@h", "://u:p@h"},
    {"TrailingColon", "rtsp://h/x?a=b: refused", "rtsp://h/x?a=***: refused"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommonUrlMaskTable, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

TEST(CommonUrlMask, NullTextIsNamedNotDereferenced) {
  EXPECT_EQ(qor_common::MaskUrls(static_cast<const char*>(nullptr)), "(null)");
}

}  // namespace
