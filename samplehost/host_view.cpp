// The "view" command: a 360-degree viewer of equirectangular files and
// streams (the receive-stream road of the player core) and of the camera's
// live format (the live-stream plug-in and vertiloom's lens meshes), in a
// window or as a PNG snapshot. Yaw, pitch and the field of view mean what
// they mean to FFmpeg's v360 filter (yaw, pitch, h_fov of output flat).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "utils.h"  // Gyrometa's metadata parse
#include "view_run.h"

namespace samplehost {
namespace {

using spherical::parseMediaMetadata;

const char* const kUsage =
    "FILE|URL [--yaw DEG] [--pitch DEG] [--fov DEG] [--stereo mono|top-bottom|left-right] [--eye left|right]\n"
    "                      [--size WxH] [--snapshot FILE.png [--at SECONDS]]\n"
    "       qor_samplehost view --camera RTMP_URL [the same options]";

const std::vector<OptionSpec> kOptions = {
    {"--yaw", "DEG"},   {"--pitch", "DEG"},      {"--fov", "DEG"},    {"--stereo", "LAYOUT"}, {"--eye", "EYE"},
    {"--size", "WxH"},  {"--snapshot", "FILE.png"}, {"--at", "SECONDS"}, {"--camera", "RTMP_URL"},
};

bool ParseNumber(const std::string& text, double min, double max, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value) || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find('x');
  long long w = 0, h = 0;
  if (x == std::string::npos || !ParseInteger(text.substr(0, x), 16, 8192, &w) ||
      !ParseInteger(text.substr(x + 1), 16, 8192, &h)) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

std::string LowerExtension(const std::string& path) {
  const size_t dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The layout a local MP4 file names in its spherical metadata (ProjectionType
// and StereoMode), read with Gyrometa's own metadata parse, compiled into the
// sample host: the library's exports return only its camera tags. kExitOk, or
// an exit code after the reason was printed.
int ApplyFileMetadata(const std::string& path, bool stereoGiven, ViewSettings* view) {
  if (LowerExtension(path) != ".mp4") return kExitOk;
  // Each text lives until the next parse: copy it first.
  const char* p = parseMediaMetadata(path.c_str(), "ProjectionType");
  const std::string projection = p ? p : "";
  const char* s = parseMediaMetadata(path.c_str(), "StereoMode");
  const std::string stereo = s ? s : "";
  if (!projection.empty() && projection != "equirectangular") {
    Report("view", path + " is in the " + projection + " projection; the viewer shows equirectangular pictures");
    return kExitFailed;
  }
  if (stereo.empty()) return kExitOk;
  StereoLayout layout;
  if (!ParseStereoLayout(stereo, &layout)) {
    std::printf("the file's stereo mode \"%s\" is not one the viewer knows: shown as %s\n", stereo.c_str(),
                StereoLayoutName(view->stereo));
  } else if (stereoGiven) {
    std::printf("the file says %s; --stereo %s is used\n", stereo.c_str(), StereoLayoutName(view->stereo));
  } else {
    view->stereo = layout;
    std::printf("stereo layout %s, from the file's spherical metadata\n", stereo.c_str());
  }
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  if (!ParseArguments("view", args, kOptions, &parsed)) return kExitUsage;
  ViewOptions options;
  auto number = [&](const char* name, double min, double max, double* out) {
    if (!parsed.Has(name) || ParseNumber(parsed.options[name], min, max, out)) return true;
    char range[64];
    std::snprintf(range, sizeof range, " takes a number from %g to %g, not \"", min, max);
    UsageError("view", name + std::string(range) + parsed.options[name] + "\"");
    return false;
  };
  if (!number("--yaw", -360.0, 360.0, &options.view.angles.yaw) ||
      !number("--pitch", -90.0, 90.0, &options.view.angles.pitch) ||
      !number("--fov", kMinFov, kMaxFov, &options.view.angles.fov) || !number("--at", 0.0, 86400.0, &options.at)) {
    return kExitUsage;
  }
  options.view.angles = Normalised(options.view.angles);
  if (parsed.Has("--stereo") && !ParseStereoLayout(parsed.options["--stereo"], &options.view.stereo)) {
    return UsageError("view", "--stereo is mono, top-bottom or left-right, not \"" + parsed.options["--stereo"] + "\"");
  }
  if (parsed.Has("--eye")) {
    const std::string& eye = parsed.options["--eye"];
    if (eye != "left" && eye != "right") return UsageError("view", "--eye is left or right, not \"" + eye + "\"");
    options.view.eye = eye == "left" ? Eye::kLeft : Eye::kRight;
  }
  if (parsed.Has("--size") && !ParseSize(parsed.options["--size"], &options.width, &options.height)) {
    return UsageError("view", "--size is WIDTHxHEIGHT, each 16 to 8192, not \"" + parsed.options["--size"] + "\"");
  }
  if (parsed.Has("--at") && !parsed.Has("--snapshot")) return UsageError("view", "--at goes with --snapshot");
  if (parsed.Has("--snapshot")) {
    options.snapshot = parsed.options["--snapshot"];
    if (LowerExtension(options.snapshot) != ".png") {
      return UsageError("view", "--snapshot names a .png file, not \"" + options.snapshot + "\"");
    }
  }

  std::unique_ptr<PictureSource> source;
  if (parsed.Has("--camera")) {
    if (!parsed.positional.empty()) return UsageError("view", "--camera takes the stream's URL; no FILE|URL beside it");
    options.name = parsed.options["--camera"];
    source = MakeCameraSource(options.name);
  } else {
    std::string url;
    int unused = 0;
    if (parsed.positional.size() > 1) return UsageError("view", "unexpected argument " + parsed.positional[1]);
    const int rc = ParsePlayArguments("view", parsed.positional, 1, &url, &unused);
    if (rc != kExitOk) return rc;
    // The title and the messages name a file by its name, a stream by its URL.
    options.name = parsed.positional[0];
    if (url.compare(0, 7, "file://") == 0) options.name = options.name.substr(options.name.find_last_of("/\\") + 1);
    if (url.compare(0, 7, "file://") == 0) {
      const int metadata = ApplyFileMetadata(url.substr(7), parsed.Has("--stereo"), &options.view);
      if (metadata != kExitOk) return metadata;
    }
    source = MakeStreamSource(url);
  }
  // The player core logs into the file the host names before it loads.
  LibraryLogFile();
  return options.snapshot.empty() ? RunWindow(options, std::move(source)) : RunSnapshot(options, std::move(source));
}

// The demo's three views of its clip: ahead, 90 degrees to the right, and
// straight up, each as wide as the viewer goes, so that the neighbouring
// faces show.
int Demo(const DemoContext& context) {
  struct Shot {
    const char* name;
    double yaw, pitch;
  };
  const Shot shots[] = {{"front", 0, 0}, {"right", 90, 0}, {"up", 0, 90}};
  for (const Shot& shot : shots) {
    ViewOptions options;
    options.name = "the demo's clip";
    options.view.angles.yaw = shot.yaw;
    options.view.angles.pitch = shot.pitch;
    options.view.angles.fov = kMaxFov;
    options.snapshot = context.workDir + "/view-" + shot.name + ".png";
    if (RunSnapshot(options, MakeStreamSource("file://" + context.clipPath)) != kExitOk) return kExitFailed;
  }
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {"view", kUsage,
     "look around an equirectangular file or stream (played through the QORReceiveStream_* exports into a texture)\n"
     "or the camera's live format (--camera: the live-stream plug-in's Y, U and V textures drawn through vertiloom's\n"
     "lens meshes made from the stream's stitching parameters; without them the sub-streams side by side).\n"
     "--yaw, --pitch and --fov (horizontal, 30 to 120, default 90) are those of FFmpeg's v360 filter: 0 0 looks at\n"
     "the picture's centre, positive yaw right, positive pitch up. --stereo shows one eye's half (--eye, default\n"
     "left); an MP4 file's spherical metadata gives the default. --size is the window's or the picture's size\n"
     "(default 1280x720).\n"
     "In the window: drag or arrow keys look around, the wheel zooms, space pauses, Shift+left/right seeks 10 s,\n"
     "s changes the stereo layout, f full screen, Esc quits.\n"
     "--snapshot draws one view without a window (a headless OpenGL context) after --at seconds of play (default:\n"
     "the first picture) and writes it as a PNG file.",
     55, Run, Demo});

}  // namespace

bool StartScene(ViewerScene* scene, std::unique_ptr<PictureSource> source, std::string* error) {
  scene->source = std::move(source);
  std::string missing;
  if (!LoadGlCalls(&scene->gl, &missing)) {
    *error = "the OpenGL context lacks " + missing;
    return false;
  }
  if (!scene->source->Start(&scene->gl, error)) return false;
  return true;
}

bool UpdateSource(PictureSource& source) {
  source.Update();
  const std::string failure = source.Failure();
  if (failure.empty()) return true;
  Report("view", failure + (LibraryLogFile().empty() ? "" : "; the libraries' log: " + LibraryLogFile()));
  return false;
}

}  // namespace samplehost
