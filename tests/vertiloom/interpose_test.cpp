// A host program that exports functions with libpano13's generic names
// (this test is linked with its symbols exported, like a host built with
// -rdynamic). The lens maths must still be libpano13's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pano_oracle.h"
#include "vertiloom_lib.h"

extern "C" {
// Same names and signatures as libpano13's, with other results.
__attribute__((visibility("default"), used)) int resize(double xd, double yd, double* xs, double* ys, void*) {
  *xs = xd * 3.0 + 0.25;
  *ys = yd * 3.0 - 0.25;
  return 1;
}
__attribute__((visibility("default"), used)) int radial(double xd, double yd, double* xs, double* ys, void*) {
  *xs = 0.0;
  *ys = 0.0;
  return 1;
}
__attribute__((visibility("default"), used)) void matrix_inv_mult(double m[3][3], double v[3]) {
  v[0] = v[1] = v[2] = 0.5;
}
}

namespace {

TEST(VertiloomInterpose, HostExportsOfTheSameNamesDoNotReachTheMesh) {
  // The trap is live: a global lookup finds the host's functions.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "resize"), reinterpret_cast<void*>(&resize));
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "matrix_inv_mult"), reinterpret_cast<void*>(&matrix_inv_mult));

  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  vltest::Letters l;
  l.V = 200;
  l.Y = 60;
  l.P = 15;
  l.R = -10;
  l.A = 0.01f;
  l.C = -0.02f;
  l.S = 190;
  l.T = 10;
  auto mesh = lib.Build(l, 1.0f, true, true);
  ASSERT_GT(mesh.indexCount, 0);

  vltest::OracleLens o;
  o.fov = l.V;
  o.yaw = l.Y;
  o.pitch = l.P;
  o.roll = l.R;
  o.a = l.A;
  o.c = l.C;
  vltest::PanoOracle oracle;
  ASSERT_TRUE(oracle.Setup(o));
  int compared = 0;
  for (int i = 0; i < vltest::kVertices; ++i) {
    if (mesh.tex[3 * i] < -0.5f) continue;
    double xs, ys;
    oracle.Map(2.0 * (i % 181) / 180.0 - 1.0, (1.0 - 2.0 * (i / 181) / 180.0) - 0.5, &xs, &ys);
    ASSERT_NEAR(mesh.tex[3 * i], xs + 0.5, 2e-6) << i;
    ASSERT_NEAR(mesh.tex[3 * i + 1], 1.0 - (ys + 0.5), 2e-6) << i;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
