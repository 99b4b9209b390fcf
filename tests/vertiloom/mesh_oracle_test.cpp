// The lens mesh against libpano13's own set-up of the same lens as a
// circular fisheye: every grid direction must land on the same image point.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "mesh_generator.h"
#include "pano_oracle.h"
#include "vertiloom_lib.h"

namespace {

using vertiloom::LensValues;
using vertiloom::MeshGenerator;
using vltest::Letters;

// One case: its name also names the test, and aspect is the lens image's width over its height.
struct LensCase {
  const char* name;
  float aspect;
  Letters letters;
};

// Every case shares S 95 and T 5; ToOracle passes neither to libpano13, so the two only shape the
// mesh side.
Letters Lens(float V, float Y, float P, float R) {
  Letters l;
  l.V = V;
  l.Y = Y;
  l.P = P;
  l.R = R;
  l.S = 95;
  l.T = 5;
  return l;
}

LensCase Case(const char* name, float aspect, Letters l) { return {name, aspect, l}; }

std::vector<LensCase> Cases() {
  std::vector<LensCase> cases;
  cases.push_back(Case("Straight", 1.0f, Lens(190, 0, 0, 0)));
  cases.push_back(Case("YawPitchRoll", 1.0f, Lens(204.5f, 90, 12.5f, -7)));
  Letters radial = Lens(200, 180, -20, 30);
  radial.A = 0.012f;
  radial.B = -0.034f;
  radial.C = 0.021f;
  cases.push_back(Case("Radial", 1.0f, radial));
  Letters shifted = Lens(195, 270, 5, 3);
  shifted.D = 14.5f;
  shifted.E = -9.25f;
  shifted.M = 3.5f;
  shifted.N = -2.0f;
  cases.push_back(Case("ShiftAndShear", 1.0f, shifted));
  Letters wide = Lens(210, 45, 30, 90);
  wide.A = -0.004f;
  wide.C = 0.05f;
  wide.D = -20;
  wide.E = 6;
  cases.push_back(Case("WideImage", 2.0f, wide));
  Letters plane = Lens(190, 120, -10, 2);
  plane.X = 0.08f;
  plane.U = -0.03f;
  plane.Z = 0.05f;
  cases.push_back(Case("PlaneTranslation", 1.0f, plane));
  cases.push_back(Case("Nadir", 1.0f, Lens(200, 0, 270, 0)));
  return cases;
}

LensValues ToValues(const Letters& l) {
  LensValues v;
  v.V = l.V; v.A = l.A; v.B = l.B; v.C = l.C; v.D = l.D; v.E = l.E; v.Y = l.Y; v.P = l.P; v.R = l.R;
  v.S = l.S; v.T = l.T; v.X = l.X; v.U = l.U; v.Z = l.Z; v.M = l.M; v.N = l.N;
  return v;
}

vltest::OracleLens ToOracle(const LensCase& c) {
  vltest::OracleLens o;
  // Truncates the aspect, so only whole-number aspects (1 and 2 here) give an oracle image whose
  // width over its height of 1 equals it.
  o.width = static_cast<unsigned>(c.aspect);
  o.height = 1;
  o.fov = c.letters.V;
  o.yaw = c.letters.Y;
  o.pitch = c.letters.P;
  o.roll = c.letters.R;
  o.a = c.letters.A;
  o.b = c.letters.B;
  o.c = c.letters.C;
  o.d = c.letters.D;
  o.e = c.letters.E;
  o.planeX = c.letters.X;
  o.planeY = c.letters.U;
  o.planeZ = c.letters.Z;
  o.m = c.letters.M;
  o.n = c.letters.N;
  return o;
}

// Grid vertex i is laid out 181 to a row in 2-degree steps and lands in panorama coordinates
// centred on the origin, 2 wide and 1 high: vertex 0 gives lon 0, lat 0 and (-1, 0.5); vertex 8235
// (row 45, column 90) gives lon 180, lat 90 and (0, 0).
void Destination(int vertex, double* x, double* y) {
  const double lon = 2.0 * (vertex % 181);
  const double lat = 2.0 * (vertex / 181);
  *x = lon / 180.0 - 1.0;
  *y = (1.0 - lat / 180.0) - 0.5;
}

// Near the antipode of the lens axis the fisheye radius runs past the
// radial cut-off; compare only directions well inside 166 degrees.
bool NearAntipode(const LensCase& c, double xs, double ys) {
  // Image units per radian of fisheye angle: with aspect 1 and V 190 this is 1 / 3.316, about
  // 0.302, so the 2.9-radian cut sits at an image radius near 0.875.
  const double scale = c.aspect / (c.letters.V * M_PI / 180.0);
  return std::hypot(xs, ys) / scale > 2.9;
}

void PrintTo(const LensCase& c, std::ostream* os) { *os << c.name; }

class VertiloomMeshOracle : public ::testing::TestWithParam<LensCase> {};

TEST_P(VertiloomMeshOracle, StackMapsEveryDirectionLikeLibpano13) {
  const LensCase& c = GetParam();
  vltest::PanoOracle oracle;
  ASSERT_TRUE(oracle.Setup(ToOracle(c)));
  auto generator = std::make_unique<MeshGenerator>(c.aspect, false, false);
  generator->Build(0, 0.0f, ToValues(c.letters), {}, nullptr, nullptr);
  int compared = 0;
  for (int i = 0; i < vltest::kVertices; ++i) {
    double xd, yd, xo, yo, xm, ym;
    Destination(i, &xd, &yd);
    oracle.Map(xd, yd, &xo, &yo);
    if (NearAntipode(c, xo, yo)) continue;
    generator->Stack().Map(xd, yd, &xm, &ym);
    ASSERT_NEAR(xm, xo, 1e-9) << "vertex " << i;
    ASSERT_NEAR(ym, yo, 1e-9) << "vertex " << i;
    ++compared;
  }
  // Over a third of the vertices must be compared, so a filter that drops almost everything cannot
  // pass by comparing nothing.
  EXPECT_GT(compared, vltest::kVertices / 3);
}

TEST_P(VertiloomMeshOracle, ExportedTextureCoordinatesAreTheLibpano13ImagePoints) {
  const LensCase& c = GetParam();
  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  vltest::PanoOracle oracle;
  ASSERT_TRUE(oracle.Setup(ToOracle(c)));
  auto mesh = lib.Build(c.letters, c.aspect);
  ASSERT_EQ(mesh.vertexCount, vltest::kVertices);
  int covered = 0;
  for (int i = 0; i < vltest::kVertices; ++i) {
    const float u = mesh.tex[3 * i];
    const float v = mesh.tex[3 * i + 1];
    // A u below -0.5 marks a vertex the exported mesh gives no image point; these are left out and
    // not counted.
    if (u < -0.5f) continue;
    double xd, yd, xo, yo;
    Destination(i, &xd, &yd);
    oracle.Map(xd, yd, &xo, &yo);
    // Turns the oracle's centred x into a 0..1 texture u (aspect 2: xo -1 gives 0, xo 0 gives
    // 0.5); v flips y, so yo 0.5 gives 0 and yo -0.5 gives 1; 2e-6 allows for the float texture
    // array.
    ASSERT_NEAR(u, (xo + c.aspect / 2.0) / c.aspect, 2e-6) << "vertex " << i;
    ASSERT_NEAR(v, 1.0 - (yo + 0.5), 2e-6) << "vertex " << i;
    ++covered;
  }
  EXPECT_GT(covered, 1000);
  EXPECT_GT(mesh.indexCount, 0);
}

// Names each instance after its case, so case names must be unique and made only of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Vertiloom, VertiloomMeshOracle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LensCase>& info) { return std::string(info.param.name); });

}  // namespace
