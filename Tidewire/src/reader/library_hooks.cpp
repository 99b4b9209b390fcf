#include "reader/library_hooks.h"

#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}
#include <librtmp/log.h>

#include "common/ffmpeg_diagnostics.h"

namespace tidewire {
namespace {

// Plain values only: they are used from the library's teardown, whatever
// the order in which its static objects go.
std::mutex g_hookLock;  // guards everything below
bool g_ffmpegForwarded = false;
bool g_rtmpQuieted = false;
RTMP_LogLevel g_rtmpLevelBefore = RTMP_LOGERROR;
FILE* g_rtmpSink = nullptr;  // where librtmp writes while quieted

constexpr RTMP_LogLevel kRtmpLogLevel = RTMP_LOGWARNING;  // 2
// The system's device that keeps nothing written to it.
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

}  // namespace

void ForwardFFmpegLog() {
  std::lock_guard<std::mutex> lock(g_hookLock);
  av_log_set_callback(ffp_log_callback);
  g_ffmpegForwarded = true;
}

void QuietRtmpLog() {
  std::lock_guard<std::mutex> lock(g_hookLock);
  if (!g_rtmpQuieted) {
    g_rtmpLevelBefore = RTMP_LogGetLevel();
    g_rtmpSink = std::fopen(kNullDevice, "w");
    if (g_rtmpSink) RTMP_LogSetOutput(g_rtmpSink);
    g_rtmpQuieted = true;
  }
  // Without a sink only the critical messages reach the standard error
  // stream.
  RTMP_LogSetLevel(g_rtmpSink ? kRtmpLogLevel : RTMP_LOGCRIT);
}

void PutBackLibraryHooks() {
  std::lock_guard<std::mutex> lock(g_hookLock);
  if (g_ffmpegForwarded) {
    ffp_log_put_back();
    g_ffmpegForwarded = false;
  }
  if (g_rtmpQuieted) {
    if (g_rtmpSink) {
      RTMP_LogSetOutput(stderr);
      std::fclose(g_rtmpSink);
      g_rtmpSink = nullptr;
    }
    RTMP_LogSetLevel(g_rtmpLevelBefore);
    g_rtmpQuieted = false;
  }
}

}  // namespace tidewire
