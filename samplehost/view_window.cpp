// The interactive window: SDL2 with an OpenGL 3.3 core context, drawn once
// per display frame (vsync) with one update of the picture source per
// frame, as an engine's render loop does.
//   drag (left button)   look around: the picture follows the pointer
//   arrow keys           look around by 5 degrees
//   Shift+left/right     seek 10 s back / forward
//   wheel                zoom (field of view 30 to 120 degrees)
//   space                pause / resume (at the end: play again)
//   s                    next stereo layout (mono, top-bottom, left-right)
//   f                    full screen on / off
//   Esc                  quit
// The title shows the input, position / duration, the state and the view.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "host.h"
#include "view_run.h"

namespace samplehost {
namespace {

constexpr double kKeyStepDegrees = 5.0;
constexpr double kWheelStepDegrees = 5.0;
constexpr double kSeekStepSeconds = 10.0;

std::string Clock(double seconds) {
  const long total = static_cast<long>(seconds < 0 ? 0 : seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string Title(const ViewOptions& options, const PictureSource& source, const ViewSettings& view) {
  std::string time = Clock(source.PositionSeconds());
  if (source.DurationSeconds() > 0) time += " / " + Clock(source.DurationSeconds());
  char angles[96];
  std::snprintf(angles, sizeof angles, "yaw %.1f pitch %.1f fov %.0f", view.angles.yaw, view.angles.pitch,
                view.angles.fov);
  std::string layout = StereoLayoutName(view.stereo);
  if (view.stereo != StereoLayout::kMono) layout += view.eye == Eye::kLeft ? " left eye" : " right eye";
  return "qor_samplehost view: " + options.name + " - " + time + " - " + source.StateText() + " - " + angles +
         " - " + layout;
}

StereoLayout NextLayout(StereoLayout layout) {
  switch (layout) {
    case StereoLayout::kMono: return StereoLayout::kTopBottom;
    case StereoLayout::kTopBottom: return StereoLayout::kLeftRight;
    default: return StereoLayout::kMono;
  }
}

}  // namespace

int RunWindow(const ViewOptions& options, std::unique_ptr<PictureSource> source) {
  SDL_SetMainReady();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    Report("view", std::string("no window: ") + SDL_GetError() +
                       " (without a display, --snapshot FILE.png draws the view into a file)");
    return kExitFailed;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  ViewSettings view = options.view;
  SDL_Window* window = SDL_CreateWindow(("qor_samplehost view: " + options.name).c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, options.width, options.height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
  SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!context) {
    Report("view", std::string("no OpenGL 3.3 core window: ") + SDL_GetError());
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return kExitFailed;
  }
  // Without a swap that waits for the display (no vsync, or a virtual
  // display), the loop paces itself at the display's rate.
  const bool vsync = SDL_GL_SetSwapInterval(1) == 0;
  SDL_DisplayMode mode;
  const int refresh = SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0 ? mode.refresh_rate : 60;
  const auto period = std::chrono::microseconds(1000000 / refresh);

  ViewerScene scene;
  std::string error;
  int rc = kExitOk;
  if (!StartScene(&scene, std::move(source), &error)) {
    Report("view", error);
    rc = kExitFailed;
  }
  const GlCalls& gl = scene.gl;
  std::string shownTitle;
  bool dragging = false;
  bool fullScreen = false;
  long long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  int drawableWidth = options.width, drawableHeight = options.height;
  for (bool running = rc == kExitOk; running;) {
    const auto frameStart = std::chrono::steady_clock::now();
    PictureSource& picture = *scene.source;
    int windowWidth = 0, windowHeight = 0;
    SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      switch (event.type) {
        case SDL_QUIT:
          running = false;
          break;
        case SDL_MOUSEBUTTONDOWN:
          if (event.button.button == SDL_BUTTON_LEFT) dragging = true;
          break;
        case SDL_MOUSEBUTTONUP:
          if (event.button.button == SDL_BUTTON_LEFT) dragging = false;
          break;
        case SDL_MOUSEMOTION:
          // The point under the pointer stays under it (at the centre of
          // the view): a drag to the left looks to the right.
          if (dragging && windowWidth > 0 && windowHeight > 0) {
            view.angles.yaw -= event.motion.xrel * view.angles.fov / windowWidth;
            view.angles.pitch += event.motion.yrel * VerticalFov(view.angles.fov, windowWidth, windowHeight) /
                                 windowHeight;
          }
          break;
        case SDL_MOUSEWHEEL:
          view.angles.fov -= kWheelStepDegrees * (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1) *
                             event.wheel.y;
          break;
        case SDL_KEYDOWN: {
          const bool shift = (event.key.keysym.mod & KMOD_SHIFT) != 0;
          switch (event.key.keysym.sym) {
            case SDLK_ESCAPE: running = false; break;
            case SDLK_SPACE: picture.TogglePause(); break;
            case SDLK_s: view.stereo = NextLayout(view.stereo); break;
            case SDLK_f:
              fullScreen = !fullScreen;
              SDL_SetWindowFullscreen(window, fullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
              break;
            case SDLK_LEFT:
              if (shift) {
                picture.SeekBy(-kSeekStepSeconds);
              } else {
                view.angles.yaw -= kKeyStepDegrees;
              }
              break;
            case SDLK_RIGHT:
              if (shift) {
                picture.SeekBy(kSeekStepSeconds);
              } else {
                view.angles.yaw += kKeyStepDegrees;
              }
              break;
            case SDLK_UP: view.angles.pitch += kKeyStepDegrees; break;
            case SDLK_DOWN: view.angles.pitch -= kKeyStepDegrees; break;
            default: break;
          }
          break;
        }
        default:
          break;
      }
    }
    view.angles = Normalised(view.angles);

    if (!UpdateSource(picture)) {
      rc = kExitFailed;
      break;
    }
    SDL_GL_GetDrawableSize(window, &drawableWidth, &drawableHeight);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Viewport(0, 0, drawableWidth, drawableHeight);
    if (picture.HasPicture() && drawableWidth > 0 && drawableHeight > 0) {
      picture.Draw(view, drawableWidth, drawableHeight);
    } else {
      gl.ClearColor(0.1f, 0.1f, 0.1f, 1.0f);
      gl.Clear(GL_COLOR_BUFFER_BIT);
    }
    SDL_GL_SwapWindow(window);
    ++frames;

    const std::string title = Title(options, picture, view);
    if (title != shownTitle) {
      SDL_SetWindowTitle(window, title.c_str());
      shownTitle = title;
    }
    const auto spent = std::chrono::steady_clock::now() - frameStart;
    if (!vsync || spent < period / 2) std::this_thread::sleep_until(frameStart + period);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (frames > 0 && seconds > 0) {
    std::printf("window: %lld frames in %.1f s, %.1f per second, %dx%d\n", frames, seconds, frames / seconds,
                drawableWidth, drawableHeight);
  }
  if (scene.source) scene.source->Stop();
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  // The player's sound (SDL audio) has stopped with the source: SDL goes
  // as a whole.
  SDL_Quit();
  return rc;
}

}  // namespace samplehost
