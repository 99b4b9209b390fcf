// Sample-host part of the receive-stream API: play a file into a real OpenGL
// texture, as the engine's render thread does. A windowless context (Mesa's
// headless EGL) stands in for the engine's; each host frame calls
// QORReceiveStream_UpdateVideoImage and the texture is read back.
#include <GL/gl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "platform/headless_gl.h"

namespace {

using samplehost::kExitCannotOpen;
using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;

using StateCb = void (*)(void*, int, int, int);
using StartFn = int (*)(const char*, int, void*, void*, StateCb, void*);
using VoidFn = int (*)();
using TextureFn = int (*)(void*, int);

constexpr int kOpenglCore = 17;

std::atomic<bool> g_finished{false};  // play finished or failed (state callback)

void OnState(void*, int, int state, int code) {
  if (code == 101 || code < 0) g_finished = true;
  std::printf("  state callback: state=%d code=%d%s\n", state, code,
              code == 100 ? " (first frame)" : code == 101 ? " (play finished)" : "");
  std::fflush(stdout);
}

struct Drawn {
  int width = 0;
  int height = 0;
  int frames = 0;  // update calls after which the texture held a picture
  std::vector<uint8_t> pixels;  // RGBA, read back at the end
};

// Plays `url` into a texture for at most `seconds` (until the end of a
// file), or only until the first picture has reached it. kExitOk when a
// picture was drawn, else an exit code.
int PlayIntoTexture(const std::string& url, int seconds, bool untilFirstPicture, Drawn* drawn) {
  void* lib = samplehost::OpenLibrary("QorReceiver");
  auto start = samplehost::ExportAs<StartFn>(lib, "QORReceiveStream_Start");
  auto setTexture = samplehost::ExportAs<TextureFn>(lib, "QORReceiveStream_SetVideoTextureForDisplay");
  auto update = samplehost::ExportAs<VoidFn>(lib, "QORReceiveStream_UpdateVideoImage");
  auto stop = samplehost::ExportAs<VoidFn>(lib, "QORReceiveStream_Stop");
  if (!start || !setTexture || !update || !stop) return kExitNoLibrary;

  std::string error;
  auto gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
  if (!gl) {
    samplehost::Report("texture", "no OpenGL context: " + error);
    return kExitFailed;
  }
  std::printf("  OpenGL: %s, %s\n", gl->Renderer().c_str(), gl->Version().c_str());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(texture));

  int rc = start(url.c_str(), 10000, nullptr, nullptr, OnState, nullptr);
  std::printf("  QORReceiveStream_Start(%s) = %d\n", url.c_str(), rc);
  if (rc == 0) {
    rc = setTexture(handle, kOpenglCore);
    std::printf("  QORReceiveStream_SetVideoTextureForDisplay(texture %u, OpenGL core) = %d\n", texture, rc);
  }
  // Host frames at 60 per second, as a display would pace them.
  const auto begin = std::chrono::steady_clock::now();
  auto nextFrame = begin;
  g_finished = false;
  while (rc == 0 && !g_finished && !(untilFirstPicture && drawn->frames > 0) &&
         std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_until(nextFrame);
    nextFrame += std::chrono::microseconds(16667);
    int r = update();
    if (r != 0) {
      std::printf("  QORReceiveStream_UpdateVideoImage = %d\n", r);
      break;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &drawn->width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &drawn->height);
    if (drawn->width > 0) drawn->frames++;
  }
  if (drawn->width > 0 && drawn->height > 0) {
    drawn->pixels.resize(static_cast<size_t>(drawn->width) * drawn->height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, drawn->pixels.data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  std::printf("  QORReceiveStream_Stop = %d\n", stop());
  glDeleteTextures(1, &texture);
  std::printf("  %d host frames with a %dx%d picture in the texture\n", drawn->frames, drawn->width, drawn->height);
  if (drawn->frames > 0) return kExitOk;
  samplehost::Report("texture", "no picture reached the texture");
  return kExitFailed;
}

const uint8_t* Pixel(const Drawn& drawn, int x, int y) {
  return drawn.pixels.data() + (static_cast<size_t>(y) * drawn.width + x) * 4;
}

int Run(const std::vector<std::string>& args) {
  std::string url;
  int seconds = 0;
  const int parsed = samplehost::ParsePlayArguments("texture", args, 10, &url, &seconds);
  if (parsed != kExitOk) return parsed;
  Drawn drawn;
  const int rc = PlayIntoTexture(url, seconds, false, &drawn);
  if (rc != kExitOk) return rc;
  const uint8_t* p = Pixel(drawn, drawn.width / 2, drawn.height / 2);
  std::printf("  centre pixel RGBA %d %d %d %d\n", p[0], p[1], p[2], p[3]);
  return kExitOk;
}

// The demo draws a clip of one known colour and checks the texture's centre
// pixel against ffmpeg's own conversion of the same clip.
int Demo(const samplehost::DemoContext& context) {
  std::string clip = context.workDir + "/texture.mp4";
  std::string reference = context.workDir + "/texture.rgba";
  if (samplehost::RunProgram({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "color=c=0x2a7fd4:size=320x180:rate=25:duration=3", "-c:v", "libx264", "-pix_fmt",
                              "yuv420p", clip}) != 0 ||
      samplehost::RunProgram({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", clip,
                              "-frames:v", "1", "-sws_flags", "bilinear", "-f", "rawvideo", "-pix_fmt", "rgba",
                              reference}) != 0) {
    std::fprintf(stderr, "  ffmpeg failed\n");
    return 1;
  }
  // A loaded machine may take seconds to the first picture: the bound is
  // time, generously, not a number of host frames.
  Drawn drawn;
  if (PlayIntoTexture("file://" + clip, 60, true, &drawn) != 0) return 1;
  std::ifstream in(reference, std::ios::binary);
  std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (drawn.width != 320 || drawn.height != 180 || want.size() != 320u * 180u * 4u) return 1;
  const uint8_t* got = Pixel(drawn, 160, 90);
  const uint8_t* expected = want.data() + (90u * 320u + 160u) * 4u;
  bool same = true;
  for (int k = 0; k < 4; ++k) same = same && std::abs(got[k] - expected[k]) <= 2;
  std::printf("  centre pixel RGBA %d %d %d %d, ffmpeg %d %d %d %d: %s\n", got[0], got[1], got[2], got[3],
              expected[0], expected[1], expected[2], expected[3], same ? "match" : "MISMATCH");
  return same ? 0 : 1;
}

const bool kRegistered = samplehost::RegisterCommand(
    {"texture", "URL|FILE [SECONDS]",
     "play through the QORReceiveStream_* exports into an OpenGL texture of a headless EGL context for at most\n"
     "SECONDS (default 10; files end at their end), one update call per 60 Hz host frame; prints the state codes\n"
     "and the texture's centre pixel. Fails when no picture reaches the texture.",
     35, Run, Demo});

}  // namespace
