/*
 * Turns the viewer's angles into what drawing needs: yaw is wrapped into -180 to 180, and pitch
 * and field of view are clamped to their ranges. The vertical field of view is derived from the
 * horizontal one and the picture's shape. A 3x3 rotation comes from yaw and pitch quaternions, and
 * a stereo layout and eye pick a sub-rectangle of the frame.
 */
#include "view_angles.h"

#include <algorithm>
#include <cmath>

namespace samplehost {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Quaternions as v360 keeps them: w, x, y, z.
void Multiply(const double a[4], const double b[4], double c[4]) {
  // Hamilton product a*b; c must not alias a or b, since a[0] and b[0] are still read after c[0]
  // is written.
  c[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
  c[1] = a[1] * b[0] + a[0] * b[1] + a[2] * b[3] - a[3] * b[2];
  c[2] = a[2] * b[0] + a[0] * b[2] + a[3] * b[1] - a[1] * b[3];
  c[3] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
}

}  // namespace

ViewAngles Normalised(ViewAngles angles) {
  // fmod keeps the sign: 200 becomes -160, -190 becomes 170, and 540 leaves 180.
  double yaw = std::fmod(angles.yaw, 360.0);
  if (yaw > 180.0) yaw -= 360.0;
  if (yaw < -180.0) yaw += 360.0;
  angles.yaw = yaw;
  angles.pitch = std::clamp(angles.pitch, -90.0, 90.0);
  angles.fov = std::clamp(angles.fov, kMinFov, kMaxFov);
  return angles;
}

double VerticalFov(double fov, int width, int height) {
  // Scales the half-angle tangent by height / width: a fov of 90 at 1280x720 gives 2 *
  // atan(0.5625), about 58.7 degrees.
  const double halfTan = std::tan(fov * kPi / 360.0) * height / width;
  return std::atan(halfTan) * 360.0 / kPi;
}

void ViewRotation(const ViewAngles& angles, float matrix[9]) {
  const double yaw = angles.yaw * kPi / 180.0;
  const double pitch = angles.pitch * kPi / 180.0;
  // Yaw turns about the down axis, pitch about the right axis.
  const double qYaw[4] = {std::cos(yaw / 2), 0.0, std::sin(yaw / 2), 0.0};
  const double qPitch[4] = {std::cos(pitch / 2), std::sin(pitch / 2), 0.0, 0.0};
  double q[4];
  // With q = yaw * pitch, a vector is turned by pitch first and then by yaw.
  Multiply(qYaw, qPitch, q);
  const double conjugate[4] = {q[0], -q[1], -q[2], -q[3]};
  // Each column is the image of one unit axis, q axis q*, stored column by column.
  for (int column = 0; column < 3; ++column) {
    const double axis[4] = {0.0, column == 0 ? 1.0 : 0.0, column == 1 ? 1.0 : 0.0, column == 2 ? 1.0 : 0.0};
    double half[4], turned[4];
    Multiply(q, axis, half);
    Multiply(half, conjugate, turned);
    for (int row = 0; row < 3; ++row) matrix[column * 3 + row] = static_cast<float>(turned[row + 1]);
  }
}

bool ParseStereoLayout(const std::string& text, StereoLayout* layout) {
  if (text == "mono") {
    *layout = StereoLayout::kMono;
  } else if (text == "top-bottom") {
    *layout = StereoLayout::kTopBottom;
  } else if (text == "left-right") {
    *layout = StereoLayout::kLeftRight;
  } else {
    return false;
  }
  return true;
}

const char* StereoLayoutName(StereoLayout layout) {
  switch (layout) {
    case StereoLayout::kTopBottom: return "top-bottom";
    case StereoLayout::kLeftRight: return "left-right";
    // kMono and any other value read as mono.
    default: return "mono";
  }
}

// Halves use integer division, so an odd size drops one pixel: a top-bottom height of 721 gives
// the right eye y 360 and height 360.
EyeRegion RegionOf(int width, int height, StereoLayout layout, Eye eye) {
  EyeRegion r{0, 0, width, height};
  const bool right = eye == Eye::kRight;
  if (layout == StereoLayout::kTopBottom) {
    r.height = height / 2;
    if (right) r.y = r.height;
  } else if (layout == StereoLayout::kLeftRight) {
    r.width = width / 2;
    if (right) r.x = r.width;
  }
  return r;
}

}  // namespace samplehost
