// The MediaPlayer_* exports as a host sees them: argument checks on every
// export, the stubs. (The export table itself is read in tests/exports.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QorReceiver/media_player.h"
#include "log_capture.h"

namespace {

using qortest_log::LogCapture;

struct NullHandleCase {
  const char* name;
  std::function<int()> call;
  int expected;
};

TEST(QorReceiverExports, NullHandleOnEveryExport) {
  int i = 0;
  double d = 0;
  char text[] = "{}";
  const NullHandleCase table[] = {
      {"MediaPlayer_GetVideoInfo", [&] { return MediaPlayer_GetVideoInfo(nullptr, &i, &i, &d); }, -10},
      {"MediaPlayer_GetAudioInfo", [&] { return MediaPlayer_GetAudioInfo(nullptr, &i, &i, &i); }, -10},
      {"MediaPlayer_GetVideoCodeId", [&] { return MediaPlayer_GetVideoCodeId(nullptr); }, -10},
      {"MediaPlayer_GetAudioCodeId", [&] { return MediaPlayer_GetAudioCodeId(nullptr); }, -10},
      {"MediaPlayer_SetAndroidSurfaceForVideoDecoder",
       [&] { return MediaPlayer_SetAndroidSurfaceForVideoDecoder(nullptr, &i); }, -10},
      {"MediaPlayer_UpdateVariableMsg", [&] { return MediaPlayer_UpdateVariableMsg(nullptr, text); }, -10},
      {"MediaPlayer_setCutLastPts", [&] { return MediaPlayer_setCutLastPts(nullptr, 5); }, -10},
      {"MediaPlayer_SetLiveMaxDelay", [&] { return MediaPlayer_SetLiveMaxDelay(nullptr, 300); }, -10},
      {"MediaPlayer_GetFileDuration", [&] { return MediaPlayer_GetFileDuration(nullptr, &i); }, -10},
      {"MediaPlayer_GetCurrentPosition", [&] { return MediaPlayer_GetCurrentPosition(nullptr, &i); }, -10},
      {"MediaPlayer_GetCurrentDownloadPosition", [&] { return MediaPlayer_GetCurrentDownloadPosition(nullptr, &i); },
       -10},
      {"MediaPlayer_GetCurrentState", [&] { return MediaPlayer_GetCurrentState(nullptr, &i); }, -10},
      {"MediaPlayer_Seek", [&] { return MediaPlayer_Seek(nullptr, 10); }, -10},
      {"MediaPlayer_Pause", [&] { return MediaPlayer_Pause(nullptr); }, -10},
      {"MediaPlayer_Resume", [&] { return MediaPlayer_Resume(nullptr); }, -10},
      {"MediaPlayer_PushIOSHomeKey", [&] { return MediaPlayer_PushIOSHomeKey(nullptr); }, -10},
  };
  for (const NullHandleCase& c : table) {
    LogCapture log(std::string("qr_null_") + c.name);
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_NE(log.Text().find(std::string(c.name) + ":invalid parameters"), std::string::npos) << c.name;
  }
  LogCapture log("qr_null_stop");
  EXPECT_EQ(MediaPlayer_Stop(nullptr), 0);
  EXPECT_EQ(log.Text().find("invalid parameters"), std::string::npos);
}

struct StubCase {
  const char* name;
  bool object;
  bool buffer;
  int size;
  int expected;
};

TEST(QorReceiverExports, HardwareDecoderInfoStubs) {
  char buffer[128] = {};
  int object = 0;
  const StubCase table[] = {
      {"Size100", true, true, 100, -1}, {"Size99", true, true, 99, -10}, {"NullBuffer", true, false, 100, -10},
      {"Negative", true, true, -1, -10}, {"NullObject", false, true, 100, -10},
  };
  for (const StubCase& c : table) {
    char* b = c.buffer ? buffer : nullptr;
    if (c.object) {  // Get has no object argument
      EXPECT_EQ(MediaPlayer_GetHardwareDecoderInfo(b, c.size), c.expected) << c.name;
    }
    EXPECT_EQ(MediaPlayer_SetHardwareDecoderInfo(c.object ? &object : nullptr, b, c.size), c.expected) << c.name;
  }
  for (char ch : buffer) EXPECT_EQ(ch, 0);  // nothing written
}

struct CreateCase {
  const char* name;
  bool outPointer;
  int urlLength;  // -1 null
  int msgLength;  // -1 null
  int expected;
};

TEST(QorReceiverExports, CreateRefusesBadArgumentsAndLeavesNoPlayer) {
  const CreateCase table[] = {
      {"NullOut", false, 30, -1, -10},  {"NullUrl", true, -1, -1, -10},
      {"Url260", true, 260, -1, -10},   {"Message260", true, 30, 260, -10},
  };
  for (const CreateCase& c : table) {
    LogCapture log(std::string("qr_create_") + c.name);
    std::string url = c.urlLength >= 0 ? "file://" + std::string(c.urlLength - 7, 'x') : "";
    std::string msg(c.msgLength > 0 ? c.msgLength : 0, ' ');
    void* sentinel = &log;
    void* out = sentinel;
    int r = MediaPlayer_Create(c.outPointer ? &out : nullptr, c.urlLength >= 0 ? url.c_str() : nullptr, 1000, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr,
                               c.msgLength >= 0 ? msg.c_str() : nullptr, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;  // untouched
    EXPECT_NE(log.Text().find("[ERROR]"), std::string::npos) << c.name;
  }
}

TEST(QorReceiverExports, FreshPlayerQueriesBeforeStreamsAreKnown) {
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, "file:///no/such/clip.mp4", 2000, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, 1, 5, 0, 0),
            0);
  ASSERT_NE(player, nullptr);
  int w = 9, h = 9;
  double fps = 9;
  EXPECT_EQ(MediaPlayer_GetVideoInfo(player, &w, &h, &fps), -1);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(fps, 0.0);
  EXPECT_EQ(MediaPlayer_GetVideoInfo(player, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(MediaPlayer_GetVideoCodeId(player), -1);
  EXPECT_EQ(MediaPlayer_GetAudioCodeId(player), -1);
  int sr = 9, ch = 9, bits = 9;
  EXPECT_EQ(MediaPlayer_GetAudioInfo(player, &sr, &ch, &bits), 0);
  EXPECT_EQ(sr + ch + bits, 0);
  EXPECT_EQ(MediaPlayer_GetCurrentState(player, nullptr), -1);
  EXPECT_EQ(MediaPlayer_GetFileDuration(player, nullptr), -1);
  EXPECT_EQ(MediaPlayer_GetCurrentPosition(player, nullptr), -1);
  EXPECT_EQ(MediaPlayer_GetCurrentDownloadPosition(player, nullptr), -1);
  int value = -5;
  EXPECT_EQ(MediaPlayer_GetCurrentPosition(player, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(MediaPlayer_SetAndroidSurfaceForVideoDecoder(player, nullptr), -1);
  EXPECT_EQ(MediaPlayer_Seek(player, 1500), 0);
  EXPECT_EQ(MediaPlayer_Seek(player, -5), 0);
  EXPECT_EQ(MediaPlayer_setCutLastPts(player, 123), 0);
  EXPECT_EQ(MediaPlayer_SetLiveMaxDelay(player, 300), 0);
  EXPECT_EQ(MediaPlayer_PushIOSHomeKey(player), 0);
  EXPECT_EQ(MediaPlayer_Pause(player), 0);
  EXPECT_EQ(MediaPlayer_Resume(player), 0);
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
}

TEST(QorReceiverExports, LogsNeverCarryTheUrlsSecrets) {
  LogCapture log("qr_mask_create");
  void* player = nullptr;
  ASSERT_EQ(MediaPlayer_Create(&player, "rtsp://admin:s3cr3t@127.0.0.1:1/cam?token=t0k3n", 1000, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0),
            0);
  EXPECT_EQ(MediaPlayer_Stop(player), 0);
  std::string text = log.Text();
  EXPECT_NE(text.find("url=rtsp://admin:***@127.0.0.1:1/cam?token=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("t0k3n"), std::string::npos);
}

}  // namespace
