// The snapshot: the view drawn offscreen in a headless OpenGL 3.3 core
// context (no window, no display), read back and written with libpng.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host.h"
#include "platform/headless_gl.h"
#include "view_run.h"

namespace samplehost {
namespace {

// How long the snapshot waits for its picture on top of --at: the player's
// own open time-out and a slow, loaded machine.
constexpr int kPictureWaitSeconds = 60;

// libpng reports failures by longjmp, so no object with a destructor lives
// in this frame.
bool WritePngRows(FILE* file, png_bytep* rows, int width, int height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(const std::string& path, const unsigned char* rgb, int width, int height, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[y] = const_cast<png_bytep>(rgb + static_cast<size_t>(y) * width * 3);
  }
  const bool written = WritePngRows(file, rows.data(), width, height);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    *error = "libpng could not write " + path;
    std::remove(path.c_str());
    return false;
  }
  return true;
}

int RunSnapshot(const ViewOptions& options, std::unique_ptr<PictureSource> source) {
  std::string error;
  auto context = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &error);
  if (!context) {
    Report("view", "no OpenGL 3.3 core context: " + error);
    return kExitFailed;
  }
  ViewerScene scene;
  if (!StartScene(&scene, std::move(source), &error)) {
    Report("view", error);
    if (scene.source) scene.source->Stop();
    return kExitFailed;
  }
  const GlCalls& gl = scene.gl;
  PictureSource& picture = *scene.source;

  // Display frames at 60 per second until the picture is there: the first
  // one, or the one the player shows once `at` seconds have played (the
  // frame after the clock has passed `at`, when the update call draws it).
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(static_cast<long long>((kPictureWaitSeconds + options.at) * 1000));
  auto next = start;
  bool clockPassed = false;
  double firstPosition = -1.0;  // where play stood at the first picture (a live stream starts anywhere)
  int rc = kExitOk;
  while (true) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    if (!UpdateSource(picture)) {
      rc = kExitFailed;
      break;
    }
    if (picture.HasPicture()) {
      if (options.at <= 0.0 || clockPassed) break;
      if (firstPosition < 0.0) firstPosition = picture.PositionSeconds();
      if (picture.PositionSeconds() - firstPosition >= options.at) {
        clockPassed = true;
      } else if (picture.Ended()) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "--at %g is past the end: the input plays %.1f s", options.at,
                      picture.DurationSeconds());
        Report("view", reason);
        rc = kExitFailed;
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Report("view", std::string(picture.HasPicture() ? "the play did not reach --at" : "no picture arrived") +
                         " within " + std::to_string(kPictureWaitSeconds) + " s (" + picture.StateText() + ")");
      rc = kExitFailed;
      break;
    }
  }

  if (rc == kExitOk) {
    RenderTarget target;
    if (!MakeRenderTarget(gl, GL_RGBA8, options.width, options.height, &target, &error)) {
      Report("view", error);
      rc = kExitFailed;
    } else {
      gl.BindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
      picture.Draw(options.view, options.width, options.height);
      std::vector<unsigned char> rgb(static_cast<size_t>(options.width) * options.height * 3);
      std::vector<unsigned char> row(static_cast<size_t>(options.width) * 3);
      gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
      gl.ReadPixels(0, 0, options.width, options.height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
      gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
      FreeRenderTarget(gl, &target);
      // OpenGL's rows run bottom to top, a PNG's top to bottom.
      for (int y = 0; y < options.height / 2; ++y) {
        unsigned char* a = rgb.data() + static_cast<size_t>(y) * row.size();
        unsigned char* b = rgb.data() + static_cast<size_t>(options.height - 1 - y) * row.size();
        std::copy(a, a + row.size(), row.data());
        std::copy(b, b + row.size(), a);
        std::copy(row.data(), row.data() + row.size(), b);
      }
      if (!WritePng(options.snapshot, rgb.data(), options.width, options.height, &error)) {
        Report("view", error);
        rc = kExitFailed;
      } else {
        std::printf("wrote %s: %dx%d, %s at %.1f s, yaw %g pitch %g fov %g, %s\n", options.snapshot.c_str(),
                    options.width, options.height, options.name.c_str(), picture.PositionSeconds(),
                    options.view.angles.yaw, options.view.angles.pitch, options.view.angles.fov,
                    StereoLayoutName(options.view.stereo));
      }
    }
  }
  picture.Stop();
  return rc;
}

}  // namespace samplehost
