// Where the viewer looks, in the terms of FFmpeg's v360 filter: yaw and
// pitch in degrees (yaw 0, pitch 0 the centre of the equirectangular
// picture; positive yaw looks right, positive pitch up; no roll) and the
// horizontal field of view (h_fov); the vertical one follows from the
// output's aspect with square pixels. Stereo layouts and eyes name which
// part of the picture one eye sees.
#pragma once
#include <string>

namespace samplehost {

struct ViewAngles {
  double yaw = 0.0;    // -180 to 180
  double pitch = 0.0;  // -90 to 90
  double fov = 90.0;   // kMinFov to kMaxFov
};
constexpr double kMinFov = 30.0;
constexpr double kMaxFov = 120.0;

// Yaw wrapped into -180..180, pitch and fov clamped to their ranges.
ViewAngles Normalised(ViewAngles angles);

// The vertical field of view of a width x height output whose horizontal
// one is `fov` (degrees).
double VerticalFov(double fov, int width, int height);

// v360's rotation for yaw and pitch (rotation order yaw, pitch, roll; roll
// 0): the matrix that turns a ray of the output camera (x right, y down, z
// ahead) into the direction it sees, column-major as OpenGL takes it.
void ViewRotation(const ViewAngles& angles, float matrix[9]);

enum class StereoLayout { kMono, kTopBottom, kLeftRight };
enum class Eye { kLeft, kRight };

// "mono", "top-bottom", "left-right" (the names of the command line and of
// the spherical metadata); false for anything else.
bool ParseStereoLayout(const std::string& text, StereoLayout* layout);
const char* StereoLayoutName(StereoLayout layout);

// The rectangle of a width x height picture one eye sees, in texels, row 0
// the picture's top: the top (left eye) or bottom half of a top-bottom
// picture, the left (left eye) or right half of a left-right one, all of a
// mono one.
struct EyeRegion {
  int x = 0, y = 0, width = 0, height = 0;
};
EyeRegion RegionOf(int width, int height, StereoLayout layout, Eye eye);

}  // namespace samplehost
