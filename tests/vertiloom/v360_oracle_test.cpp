// FFmpeg's v360 filter as a second, independent oracle: an equirectangular
// picture whose colour is the unit direction of each pixel is turned into a
// fisheye with the lens's field of view and angles; sampling that fisheye
// at a vertex's texture coordinates must give back the vertex's direction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "vertiloom_lib.h"

namespace {

constexpr int kFisheyeSize = 720;

// Direction of grid longitude / latitude (degrees), latitude 0 at the bottom.
void Direction(double lon, double lat, double out[3]) {
  const double lo = lon * M_PI / 180.0;
  const double la = (lat - 90.0) * M_PI / 180.0;
  out[0] = std::cos(la) * std::sin(lo);
  out[1] = std::sin(la);
  out[2] = std::cos(la) * std::cos(lo);
}

// 16-bit equirectangular picture: pixel (X, Y) shows longitude 360 X / W and
// latitude 180 (1 - Y / H); red, green, blue carry the direction's x, y, z.
std::string DirectionPicture() {
  const std::string dirX = "cos(PI/2-PI*(Y+0.5)/H)*sin(2*PI*(X+0.5)/W)";
  const std::string dirY = "sin(PI/2-PI*(Y+0.5)/H)";
  const std::string dirZ = "cos(PI/2-PI*(Y+0.5)/H)*cos(2*PI*(X+0.5)/W)";
  // Kept inside 1000..65000 so that no value clips at either end.
  auto channel = [](const std::string& e) { return "'1000+32000*(" + e + "+1)'"; };
  return qortest::MediaFixture(
      "vertiloom_directions2.png",
      {"-f", "lavfi", "-i", "color=black:size=1440x720,format=gbrp16le", "-vf",
       "geq=r=" + channel(dirX) + ":g=" + channel(dirY) + ":b=" + channel(dirZ), "-frames:v", "1", "-pix_fmt",
       "rgb48be"});
}

struct V360Case {
  const char* name;
  float fov, yaw, pitch, roll;
};

void PrintTo(const V360Case& c, std::ostream* os) { *os << c.name; }

class VertiloomV360Oracle : public ::testing::TestWithParam<V360Case> {};

TEST_P(VertiloomV360Oracle, FisheyeSeenAtTextureCoordinatesShowsTheVertexDirection) {
  const V360Case& c = GetParam();
  const std::string picture = DirectionPicture();
  ASSERT_FALSE(picture.empty());
  char filter[256];
  std::snprintf(filter, sizeof(filter),
                "v360=input=e:output=fisheye:h_fov=%g:v_fov=%g:yaw=%g:pitch=%g:roll=%g:w=%d:h=%d:interp=line",
                c.fov, c.fov, c.yaw, c.pitch, c.roll, kFisheyeSize, kFisheyeSize);
  const std::string fisheye = qortest::MediaFixture(
      std::string("vertiloom_fisheye2_") + c.name + ".rgb48",
      {"-i", picture, "-vf", filter, "-frames:v", "1", "-pix_fmt", "rgb48le", "-f", "rawvideo"});
  ASSERT_FALSE(fisheye.empty());
  const std::string bytes = qortest::ReadFile(fisheye);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kFisheyeSize) * kFisheyeSize * 6);
  auto sample = [&](int x, int y, int ch) {
    const size_t at = (static_cast<size_t>(y) * kFisheyeSize + x) * 6 + ch * 2;
    const unsigned lo = static_cast<unsigned char>(bytes[at]);
    const unsigned hi = static_cast<unsigned char>(bytes[at + 1]);
    return (static_cast<double>(lo | (hi << 8)) - 1000.0) / 32000.0 - 1.0;
  };

  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  vltest::Letters l;
  l.V = c.fov;
  l.Y = c.yaw;
  l.P = c.pitch;
  l.R = c.roll;
  l.S = c.fov / 2;
  auto mesh = lib.Build(l, 1.0f, /*hardSeams=*/true, /*fourLens=*/true);

  int compared = 0;
  double worst = 0.0;
  for (int i = 0; i < vltest::kVertices; ++i) {
    const double u = mesh.tex[3 * i];
    const double v = mesh.tex[3 * i + 1];
    if (u < 0.02 || u > 0.98 || v < 0.02 || v > 0.98) continue;
    // Only inside the image circle: the corners show nothing.
    if (std::hypot(u - 0.5, v - 0.5) > 0.48) continue;
    const int px = static_cast<int>(u * kFisheyeSize);
    const int py = static_cast<int>((1.0 - v) * kFisheyeSize);
    const double seen[3] = {sample(px, py, 0), sample(px, py, 1), sample(px, py, 2)};
    const double norm = std::sqrt(seen[0] * seen[0] + seen[1] * seen[1] + seen[2] * seen[2]);
    double want[3];
    Direction(2.0 * (i % 181), 2.0 * (i / 181), want);
    double dot = (seen[0] * want[0] + seen[1] * want[1] + seen[2] * want[2]) / norm;
    dot = std::fmax(-1.0, std::fmin(1.0, dot));
    const double angle = std::acos(dot) * 180.0 / M_PI;
    worst = std::fmax(worst, angle);
    EXPECT_LT(angle, 2.5) << "vertex " << i << " lon " << 2 * (i % 181) << " lat " << 2 * (i / 181) << " u " << u
                          << " v " << v;
    if (angle >= 2.5) return;
    ++compared;
  }
  EXPECT_GT(compared, 2000) << "worst " << worst;
  RecordProperty("worst_degrees", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Vertiloom, VertiloomV360Oracle,
                         ::testing::Values(V360Case{"Ahead", 190, 0, 0, 0}, V360Case{"Yaw", 200, 75, 0, 0},
                                           V360Case{"Pitch", 190, 0, 30, 0}, V360Case{"Roll", 190, 0, 0, 40},
                                           V360Case{"AllAngles", 204, -120, 25, -15}),
                         [](const ::testing::TestParamInfo<V360Case>& info) { return std::string(info.param.name); });

}  // namespace
