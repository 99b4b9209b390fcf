// The texture road as an engine host drives it, through the exports.
//
//   qorreceiver_texture_update_bench [seconds=12]
//
// nginx (rtmp module) runs on 127.0.0.1 and ffmpeg publishes a 1280x640
// 30 fps H.264 + AAC stream with -re. The bench is the host's graphics
// thread: a headless OpenGL 4.5 context (Mesa's EGL) and one texture; it
// starts the receive-stream player on the stream, gives it the texture and
// calls QORReceiveStream_UpdateVideoImage at 60 Hz for `seconds`. Printed:
// the update call's time per call (mean, median, 95th percentile, worst),
// the share of the loop it held the graphics thread, how many calls drew a
// new picture, beside the 60 Hz frame budget and bare uploads (glTexImage2D
// and, into the storage the texture has, glTexSubImage2D) of a picture of
// the same size timed in the same run; and how long the
// texture call took, once against the live stream and once against a stream
// name nobody publishes (the size never comes).
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/receive_stream.h"
#include "drawn_marker.h"
#include "platform/gl_proc.h"
#include "platform/headless_gl.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

GLint TextureWidth(GLuint texture) {
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glBindTexture(GL_TEXTURE_2D, 0);
  return width;
}

// A bare upload of a width x height RGBA picture, as the renderer makes it
// after its conversion: the median of 30. `inPlace`: glTexSubImage2D into
// the storage level 0 has; else glTexImage2D.
double BareUploadMs(GLuint texture, int width, int height, bool inPlace) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x80);
  std::vector<double> times;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glFinish();
  for (int i = 0; i < 30; ++i) {
    pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    auto t0 = Clock::now();
    glBindTexture(GL_TEXTURE_2D, texture);
    if (inPlace)
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    else
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glFinish();
    times.push_back(Ms(Clock::now() - t0));
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 12;
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  std::string error;
  auto gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
  if (!gl) {
    std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
    return 1;
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(texture));

  qortest::TempDir root("texture_update");
  qortest::NginxServer nginx;
  if (!nginx.Start(root.Path())) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }

  // The texture call against a stream that nobody publishes.
  QORReceiveStream_Start(nginx.RtmpUrl("nobody").c_str(), 10000, nullptr, nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  int silentResult = QORReceiveStream_SetVideoTextureForDisplay(handle, 17);
  const double silentMs = Ms(Clock::now() - t0);
  QORReceiveStream_Stop();

  std::string url = nginx.RtmpUrl("update");
  qortest::Child publisher;
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=1280x640:rate=30", "-re", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-tune", "zerolatency", "-g", "30", "-c:a", "aac", "-b:a", "64k", "-t",
                                   std::to_string(seconds + 30), "-f", "flv", url};
  if (!publisher.Start(args, root / "publisher.log") || !qortest::WaitForStream(url, 20000)) {
    std::fprintf(stderr, "the stream did not come up\n");
    return 1;
  }
  if (QORReceiveStream_Start(url.c_str(), 10000, nullptr, nullptr, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  t0 = Clock::now();
  int liveResult = QORReceiveStream_SetVideoTextureForDisplay(handle, 17);
  const double liveTextureMs = Ms(Clock::now() - t0);

  // Until the first picture is drawn, then the measured loop.
  const auto period = std::chrono::microseconds(16667);
  auto next = Clock::now();
  const auto firstDeadline = Clock::now() + std::chrono::seconds(20);
  while (TextureWidth(texture) != 1280 && Clock::now() < firstDeadline) {
    QORReceiveStream_UpdateVideoImage();
    next += period;
    std::this_thread::sleep_until(next);
  }
  qorbench::DrawnMarker marker(texture);
  if (!marker.Usable()) {
    std::fprintf(stderr, "no framebuffer objects to read the texture through\n");
    return 1;
  }
  std::vector<double> calls;
  std::vector<double> idleCalls;  // the calls that had nothing to draw
  double held = 0;
  int draws = 0;
  GLint lastWidth = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  next = start;
  while (Clock::now() < end) {
    marker.Clear();
    glFinish();
    auto c0 = Clock::now();
    QORReceiveStream_UpdateVideoImage();
    auto c1 = Clock::now();
    calls.push_back(Ms(c1 - c0));
    held += Ms(c1 - c0);
    lastWidth = TextureWidth(texture);
    if (lastWidth == 1280 && marker.Drawn())
      ++draws;
    else
      idleCalls.push_back(Ms(c1 - c0));
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double wall = Ms(Clock::now() - start);
  QORReceiveStream_Stop();
  publisher.Stop();
  const double bare = BareUploadMs(texture, 1280, 640, false);
  const double bareInPlace = BareUploadMs(texture, 1280, 640, true);
  nginx.Stop();

  std::vector<double> sorted = calls;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0;
  for (double c : calls) mean += c;
  mean /= std::max<size_t>(1, calls.size());
  std::printf("texture call: %.2f ms on the live stream (result %d); %.2f ms against a stream nobody publishes "
              "(result %d)\n",
              liveTextureMs, liveResult, silentMs, silentResult);
  std::printf("update call at 60 Hz on a live 1280x640 30 fps RTMP stream, %zu calls over %.1f s: mean %.3f ms, "
              "median %.3f ms, 95th %.3f ms, worst %.3f ms; graphics thread held %.1f%% of the loop; %d calls drew a "
              "picture (%.1f per second)\n",
              calls.size(), wall / 1000, mean, sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100],
              sorted.back(), 100.0 * held / wall, draws, draws * 1000.0 / wall);
  std::sort(idleCalls.begin(), idleCalls.end());
  if (!idleCalls.empty())
    std::printf("the %zu calls with nothing to draw: median %.4f ms, worst %.3f ms\n", idleCalls.size(),
                idleCalls[idleCalls.size() / 2], idleCalls.back());
  std::printf("beside: the 60 Hz frame budget 16.667 ms; a bare glTexImage2D of 1280x640 RGBA %.3f ms, a bare "
              "glTexSubImage2D %.3f ms (medians of 30); update mean / frame budget %.3f, update mean / bare "
              "glTexImage2D %.2f\n",
              bare, bareInPlace, mean / 16.667, bare > 0 ? mean / bare : 0.0);
  glDeleteTextures(1, &texture);
  return 0;
}
