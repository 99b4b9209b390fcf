// The test servers other suites rely on: nginx serves files with byte
// ranges and accepts an RTMP publisher whose stream it also offers as HLS.
#include <gtest/gtest.h>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

TEST(TestServers, NginxServesRangesAndRtmp) {
  std::string clip = qortest::MediaFixture(
      "support_clip.flv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264",
                           "-g", "25", "-pix_fmt", "yuv420p"});
  qortest::TempDir root("www");
  ASSERT_TRUE(qortest::WriteFile(root / "hello.txt", "0123456789"));
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path()));

  // A byte range comes back as 206 with just those bytes.
  auto r = qortest::Run({"python3", "-c",
                         "import sys,urllib.request as u\n"
                         "q=u.Request(sys.argv[1],headers={'Range':'bytes=2-5'})\n"
                         "x=u.urlopen(q,timeout=5)\n"
                         "print(x.status, x.read().decode())",
                         nginx.HttpUrl("hello.txt")});
  EXPECT_EQ(r.out, "206 2345\n") << r.err;

  // Publish over RTMP, read it back over RTMP and as HLS.
  qortest::Child publisher;
  ASSERT_TRUE(publisher.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                               "-c", "copy", "-f", "flv", nginx.RtmpUrl("s1")}));
  auto probe = qortest::Run({"ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries",
                             "stream=codec_name,width", "-of", "csv=p=0", nginx.RtmpUrl("s1")},
                            {.timeoutMs = 20000});
  EXPECT_NE(probe.out.find("h264,320"), std::string::npos) << probe.err << nginx.ErrorLog();

  // nginx writes the first fragments only after a few seconds of stream.
  const bool hls = qortest::WaitUntil(
      [&] {
        auto h = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name", "-of", "csv=p=0", nginx.HlsUrl("s1")},
                              {.timeoutMs = 10000});
        return h.out.find("h264") != std::string::npos;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(200));
  EXPECT_TRUE(hls) << nginx.ErrorLog();
  publisher.Stop();
  nginx.Stop();
}

}  // namespace
