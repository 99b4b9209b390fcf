// The exports as the host drives them (dlopen by path, plain names): the kept
// mesh and copies, the depth map, the build's masks, ramps and weights, and
// the stabilization grid and rolling-shutter texture. Every test case runs in
// its own process, so each starts with no kept mesh and no depth map.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh_generator.h"
#include "vertiloom_lib.h"

namespace {

using vltest::kFloats;
using vltest::kMaxIndices;
using vltest::kVertices;
using vltest::Letters;
using vltest::Library;

// Index of the vertex at a longitude and latitude in degrees, on rows of 181 vertices 2 degrees
// apart; At(360, 180) is 90 * 181 + 180 = 16470, and odd degrees fall to the even one below.
int At(int lon, int lat) { return (lat / 2) * 181 + lon / 2; }

// The baseline lens that most tests copy before changing one letter; letters not set keep the
// values Letters default to.
Letters FrontLens() {
  Letters l;
  l.V = 200;
  l.Y = 180;
  l.S = 190;
  l.T = 10;
  return l;
}

// ASSERT in SetUp stops the test case if the library cannot be opened, so no test body runs
// against a closed library.
class VertiloomExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.Open()); }
  Library lib;
};

// Sentinel -7 in every slot shows that neither copy export writes anything while no mesh is kept.
TEST_F(VertiloomExports, CopyBeforeAnyBuildWritesNothing) {
  std::vector<float> pos(kFloats, -7.0f), tex(kFloats, -7.0f);
  std::vector<int> idx(kMaxIndices, -7);
  lib.CopyMeshData(pos.data(), tex.data(), idx.data());
  lib.CopyMeshDataSphere(pos.data(), tex.data(), idx.data());
  for (float f : pos) ASSERT_EQ(f, -7.0f);
  for (float f : tex) ASSERT_EQ(f, -7.0f);
  for (int i : idx) ASSERT_EQ(i, -7);
}

// The index count must be whole triangles and must fit the kMaxIndices buffers the copy exports
// fill.
TEST_F(VertiloomExports, GenerateMeshReportsCountsAndTheGrid) {
  int vertices = 0, indices = 0;
  EXPECT_EQ(lib.Generate(FrontLens(), &vertices, &indices), 0);
  EXPECT_EQ(vertices, kVertices);
  EXPECT_GT(indices, 0);
  EXPECT_EQ(indices % 3, 0);
  EXPECT_LE(indices, kMaxIndices);
  // Null count pointers are skipped.
  EXPECT_EQ(lib.Generate(FrontLens(), nullptr, nullptr), 0);
  // Kept positions are a degree grid: x is twice the column and y twice the row, except that row 1
  // is pulled down to 0. So vertex 181 has y 0 and vertex 362 has y 4.
  auto mesh = lib.Build(FrontLens(), 1.0f, /*hardSeams=*/true, /*fourLens=*/true);  // no masks
  for (int i = 0; i < kVertices; ++i) {
    const int row = i / 181;
    ASSERT_EQ(mesh.positions[3 * i], 2.0f * (i % 181));
    ASSERT_EQ(mesh.positions[3 * i + 1], row < 2 ? 0.0f : 2.0f * row) << "rows 0 and 1 meet at latitude 0";
    ASSERT_EQ(mesh.positions[3 * i + 2], 0.0f);
  }
}

// With a null texture array, positions and indices are still copied, and indices stop at the index
// count.
TEST_F(VertiloomExports, NullTextureArrayCopiesPositionsAndIndicesOnly) {
  auto full = lib.Build(FrontLens());
  std::vector<float> pos(kFloats, -7.0f);
  std::vector<int> idx(kMaxIndices, -7);
  lib.CopyMeshData(pos.data(), nullptr, idx.data());
  EXPECT_EQ(pos, full.positions);
  EXPECT_TRUE(std::equal(full.indices.begin(), full.indices.end(), idx.begin()));
  EXPECT_EQ(idx[full.indices.size()], -7) << "nothing past the index count";
  // All three arrays null must simply return.
  lib.CopyMeshData(nullptr, nullptr, nullptr);
}

// The sphere copy converts on the way out, so two copies in a row are equal and a later plain copy
// still gives degrees.
TEST_F(VertiloomExports, SphereCopyHasRadius100AndLeavesTheKeptMeshInDegrees) {
  auto degrees = lib.Build(FrontLens());
  std::vector<float> first(kFloats), second(kFloats), tex(kFloats);
  lib.CopyMeshDataSphere(first.data(), tex.data(), nullptr);
  lib.CopyMeshDataSphere(second.data(), nullptr, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(tex, degrees.tex);
  for (int i = 0; i < kVertices; ++i) {
    const double r = std::sqrt(first[3 * i] * first[3 * i] + first[3 * i + 1] * first[3 * i + 1] +
                               first[3 * i + 2] * first[3 * i + 2]);
    ASSERT_NEAR(r, 100.0, 1e-3);
  }
  // Latitude 180 is the top, latitude 0 the bottom; longitude 0 is behind (-z).
  EXPECT_NEAR(first[3 * At(0, 180) + 1], 100.0f, 1e-3);
  EXPECT_NEAR(first[3 * At(0, 0) + 1], -100.0f, 1e-3);
  EXPECT_NEAR(first[3 * At(0, 90) + 2], -100.0f, 1e-3);
  EXPECT_NEAR(first[3 * At(90, 90)], -100.0f, 1e-3);
  std::vector<float> again(kFloats);
  lib.CopyMeshData(again.data(), nullptr, nullptr);
  EXPECT_EQ(again, degrees.positions);
}

// Counts start as 123 and 456 so that any write to them by the call would show.
TEST_F(VertiloomExports, WinRoadWithNullTextLeavesCountsAndAnEmptyKeptMesh) {
  lib.Build(FrontLens());
  int vertices = 123, indices = 456;
  EXPECT_EQ(lib.GenerateMeshByEncryptStringWin(0, 0, nullptr, 0.0f, 1.0f, &vertices, &indices), 0);
  EXPECT_EQ(vertices, 123);
  EXPECT_EQ(indices, 456);
  std::vector<float> pos(kFloats, -7.0f);
  std::vector<int> idx(kMaxIndices, -7);
  lib.CopyMeshData(pos.data(), nullptr, idx.data());
  // The sentinel survives the copy, so the null text dropped the mesh built just before.
  EXPECT_EQ(pos[0], -7.0f) << "the previous mesh is gone";
  EXPECT_EQ(idx[0], -7);
}

// Its texture must equal a FrontLens build, whose letters the text's second ';'-separated record
// spells out.
TEST_F(VertiloomExports, WinRoadBuildsTheKeptMeshFromPlainText) {
  int vertices = 0, indices = 0;
  lib.GenerateMeshByEncryptStringWin(0, 1, "V190,Y90;V200,Y180,S190,T10", 0.0f, 1.0f, &vertices, &indices);
  EXPECT_EQ(vertices, kVertices);
  std::vector<float> tex(kFloats);
  std::vector<int> idx(kMaxIndices);
  // The copy must come before the direct Build, which replaces the kept mesh.
  lib.CopyMeshData(nullptr, tex.data(), idx.data());
  auto direct = lib.Build(FrontLens());
  EXPECT_EQ(indices, direct.indexCount);
  EXPECT_EQ(tex, direct.tex);
}

// Vectors start with wrong sizes and contents. They come back resized to the full grid, with
// positions (-1, -1, 0), texture zero and no indices.
TEST_F(VertiloomExports, VectorRoadWithoutBuildGivesTheEmptyGrid) {
  std::vector<float> pos{1, 2, 3}, tex{4, 5};
  std::vector<int> idx{7, 8, 9};
  lib.GenerateMeshByEncryptString(0, 2, "V200;V190", 0.0f, 1.0f, false, false, &pos, &tex, &idx);
  ASSERT_EQ(pos.size(), static_cast<size_t>(kFloats));
  ASSERT_EQ(tex.size(), static_cast<size_t>(kFloats));
  EXPECT_TRUE(idx.empty());
  for (int i = 0; i < kVertices; ++i) {
    ASSERT_EQ(pos[3 * i], -1.0f);
    ASSERT_EQ(pos[3 * i + 1], -1.0f);
    ASSERT_EQ(pos[3 * i + 2], 0.0f);
  }
  for (float f : tex) ASSERT_EQ(f, 0.0f);
  // Null vectors are skipped.
  lib.GenerateMeshByEncryptString(0, 0, "V200,Y0", 0.0f, 1.0f, false, false, nullptr, nullptr, nullptr);
}

// Positions from the vector road are scaled to -1..1: longitude 360 gives x 1 and latitude 0 gives
// y -1.
TEST_F(VertiloomExports, VectorRoadMatchesTheKeptMeshAndLeavesItAlone) {
  auto kept = lib.Build(FrontLens());
  std::vector<float> pos, tex;
  std::vector<int> idx;
  lib.GenerateMeshByEncryptString(0, 0, "V200,Y180,S190,T10", 0.0f, 1.0f, false, false, &pos, &tex, &idx);
  EXPECT_EQ(tex, kept.tex);
  EXPECT_EQ(idx, kept.indices);
  for (int i = 0; i < kVertices; ++i) {
    ASSERT_FLOAT_EQ(pos[3 * i], kept.positions[3 * i] / 180.0f - 1.0f);
    ASSERT_FLOAT_EQ(pos[3 * i + 1], kept.positions[3 * i + 1] / 90.0f - 1.0f);
  }
  std::vector<float> after(kFloats);
  lib.CopyMeshData(nullptr, after.data(), nullptr);
  EXPECT_EQ(after, kept.tex) << "the vector road uses a temporary generator";
}

// Setting F and G changes neither the texture nor the indices.
TEST_F(VertiloomExports, CentreOffsetsFAndGAreNotApplied) {
  Letters l = FrontLens();
  auto plain = lib.Build(l);
  l.F = 40;
  l.G = -25;
  auto offset = lib.Build(l);
  EXPECT_EQ(plain.tex, offset.tex);
  EXPECT_EQ(plain.indices, offset.indices);
}

// Depth 0.25 is below the table's first point, so it corrects by -7.37 degrees. The corrected
// build should match a lens narrowed by that much, compared only where both meshes cover the
// vertex.
TEST_F(VertiloomExports, DepthMapCorrectsTheFieldOfViewUntilCleared) {
  Letters l = FrontLens();
  auto before = lib.Build(l);
  Letters narrower = l;
  narrower.V = 200.0f - 7.37f;
  auto expected = lib.Build(narrower);
  std::vector<float> depth(kVertices, 0.25f);  // below the table: -7.37 degrees
  lib.SetDepthData(depth.data());
  auto corrected = lib.Build(l);
  // Passing null must keep the map: the next build still equals the corrected one.
  lib.SetDepthData(nullptr);  // ignored: the map stays
  EXPECT_EQ(lib.Build(l).tex, corrected.tex);
  int compared = 0;
  for (int i = 0; i < kVertices; ++i) {
    if (corrected.tex[3 * i] < -0.5f || expected.tex[3 * i] < -0.5f) continue;
    ASSERT_NEAR(corrected.tex[3 * i], expected.tex[3 * i], 1e-5);
    ASSERT_NEAR(corrected.tex[3 * i + 1], expected.tex[3 * i + 1], 1e-5) << "vertex " << i << " u " << corrected.tex[3 * i];
    ++compared;
  }
  EXPECT_GT(compared, 1000);
  EXPECT_NE(corrected.tex, before.tex);
  // Only ClearDepthData brings back the uncorrected mesh.
  lib.ClearDepthData();
  auto after = lib.Build(l);
  EXPECT_EQ(after.tex, before.tex);
  EXPECT_EQ(after.indices, before.indices);
}

// The depth index (90 - 45) * 181 + 90 equals At(180, 90) = 8235, so the depth map uses the vertex
// order. A NaN there must give the uncovered value (-1, -1, 0) rather than spreading NaN.
TEST_F(VertiloomExports, NaNDepthPutsTheVertexOutsideTheLens) {
  std::vector<float> depth(kVertices, 1.0f);
  const int vertex = At(180, 90);  // the lens centre
  depth[(90 - 45) * 181 + 90] = std::nanf("");
  lib.SetDepthData(depth.data());
  Letters l = FrontLens();
  l.Y = 0;  // looks at longitude 180
  auto mesh = lib.Build(l);
  EXPECT_EQ(mesh.tex[3 * vertex], -1.0f);
  EXPECT_EQ(mesh.tex[3 * vertex + 1], -1.0f);
  EXPECT_EQ(mesh.tex[3 * vertex + 2], 0.0f);
  for (float f : mesh.tex) ASSERT_FALSE(std::isnan(f));
  EXPECT_GT(mesh.tex[3 * (vertex + 1)], -0.5f) << "its neighbours are still seen";
}

// Letters all zero still give every vertex, but no triangles.
TEST_F(VertiloomExports, ZeroFieldOfViewGivesNoTrianglesAndNoNaN) {
  Letters l;  // all zero: a record without known letters
  auto mesh = lib.Build(l);
  EXPECT_EQ(mesh.vertexCount, kVertices);
  EXPECT_EQ(mesh.indexCount, 0);
  for (float f : mesh.tex) ASSERT_FALSE(std::isnan(f));
  // A zero image aspect cannot place anything either.
  auto flat = lib.Build(FrontLens(), /*aspect=*/0.0f);
  EXPECT_EQ(flat.indexCount, 0);
  for (float f : flat.tex) ASSERT_FALSE(std::isnan(f));
}

// Texts and values that once held the lens maths for minutes or forever:
// numbers beyond float and yaws of many turns (libpano13 wraps a yaw one
// turn per loop pass). Every export must come back; the test's time-out is
// the bound, never a clock in the test.
struct PromptCase {
  // Test case name, printed by PrintTo and used for the instantiated test name.
  const char* name;
  std::string text;
  int triangles;           // 1: the text still describes a usable lens, 0: it does not, -1: either
  // Each letter is expected once per export, so the test expects this string twice.
  const char* refused;     // letters the log callback names as beyond float
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

// Shared by every case in this process; a message left by an earlier case would still be counted.
std::vector<std::string> g_messages;  // the log callback's texts, this process only
void Collect(const char* message) { g_messages.emplace_back(message); }

// Installs Collect for each case and removes it in TearDown, so the callback set on the library
// points to Collect only while a case runs.
class VertiloomPrompt : public ::testing::TestWithParam<PromptCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.Open());
    lib.SetLogCallback(Collect);
  }
  void TearDown() override { lib.SetLogCallback(nullptr); }
  Library lib;
};

// Both text exports run on the same text with the same expectations. The vector call also sets
// both bool flags.
TEST_P(VertiloomPrompt, EveryTextExportReturns) {
  const PromptCase& c = GetParam();
  // Indices start at -1 so that a call which leaves them alone cannot pass as zero triangles.
  int vertices = 0, indices = -1;
  EXPECT_EQ(lib.GenerateMeshByEncryptStringWin(0, 0, c.text.c_str(), 0.0f, 1.0f, &vertices, &indices), 0);
  EXPECT_EQ(vertices, kVertices);
  if (c.triangles >= 0) EXPECT_EQ(indices > 0, c.triangles == 1) << indices;
  std::vector<float> pos, tex;
  std::vector<int> idx;
  lib.GenerateMeshByEncryptString(0, 0, c.text.c_str(), 0.0f, 1.0f, true, true, &pos, &tex, &idx);
  if (c.triangles >= 0) EXPECT_EQ(!idx.empty(), c.triangles == 1);
  for (float f : tex) ASSERT_FALSE(std::isnan(f));
  std::string named;
  for (const std::string& m : g_messages) {
    ASSERT_NE(m.find("beyond the range of float"), std::string::npos) << m;
    // Keeps the one letter after "value of ", so refusals of V, Y, P and R read "VYPR".
    named += m.substr(m.find("value of ") + 9, 1);
  }
  // Each export reads the text once.
  EXPECT_EQ(named, std::string(c.refused) + c.refused);
}

// A run of n nines; 400 digits is far beyond float's range of about 3.4e38.
std::string Digits(size_t n) { return std::string(n, '9'); }

// Case names from PromptCase become the test names.
INSTANTIATE_TEST_SUITE_P(
    Vertiloom, VertiloomPrompt,
    ::testing::Values(PromptCase{"AnglesAndFieldBeyondFloat", "V1e39,Y1e39,P-1e39,R1e39", 0, "VYPR"},
                      PromptCase{"FourHundredDigitFieldOfView", "V" + Digits(400) + ",Y180,S190,T10", 0, "V"},
                      PromptCase{"FourHundredDigitYaw", "V200,Y-" + Digits(400) + ",S190,T10", 1, "Y"},
                      PromptCase{"LargestFloatYaw", "V200,Y3.4e38,S190,T10", 1, ""},
                      PromptCase{"LargestFloatEverywhere",
                                 "V3.4e38,A3.4e38,B-3.4e38,C3.4e38,D3.4e38,E3.4e38,Y3.4e38,P3.4e38,R3.4e38,"
                                 "S3.4e38,T3.4e38,X3.4e38,U3.4e38,Z3.4e38,M3.4e38,N3.4e38",
                                 -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// 377487360 / 360 = 2^20 whole turns, and the value is 2^23 × 45, so float holds it exactly. It
// must build the same mesh as yaw 0.
TEST_F(VertiloomExports, YawOfManyTurnsIsTheSameRotation) {
  Letters turns = FrontLens();
  turns.Y = 377487360.0f;  // 2^23 x 45 (exact in float): 2^20 whole turns
  Letters none = FrontLens();
  none.Y = 0.0f;
  auto many = lib.Build(turns);
  auto zero = lib.Build(none);
  ASSERT_GT(zero.indexCount, 0);
  EXPECT_EQ(many.tex, zero.tex);
  EXPECT_EQ(many.indices, zero.indices);
}

// Every infinite or NaN value in each of six letters must still return the full vertex count with
// no NaN in the texture.
TEST_F(VertiloomExports, ValuesThatAreNotNumbersReturnWithoutTriangles) {
  for (float bad : {INFINITY, -INFINITY, NAN}) {
    for (float Letters::*field : {&Letters::V, &Letters::Y, &Letters::P, &Letters::R, &Letters::A, &Letters::X}) {
      Letters l = FrontLens();
      l.*field = bad;
      auto mesh = lib.Build(l);
      EXPECT_EQ(mesh.vertexCount, kVertices);
      for (float f : mesh.tex) ASSERT_FALSE(std::isnan(f));
    }
  }
  Letters l = FrontLens();
  l.Y = INFINITY;
  // An infinite yaw must leave no triangles at all.
  EXPECT_EQ(lib.Build(l).indexCount, 0) << "an infinite yaw places no vertex";
}

// Properties every build must keep, over a table of lenses and modes.
struct BuildCase {
  const char* name;
  Letters letters;
  bool hardSeams, fourLens;
  int blendMode;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// Each push copies side, so later changes to it leave earlier cases alone. FourLens takes side as
// last changed, with yaw 0.
std::vector<BuildCase> BuildCases() {
  std::vector<BuildCase> cases;
  Letters front = FrontLens();
  cases.push_back({"Front", front, false, false, 0});
  cases.push_back({"FrontBlend1", front, false, false, 1});
  cases.push_back({"FrontHardSeams", front, true, false, 0});
  Letters side = front;
  side.Y = 90;
  side.P = 10;
  side.A = 0.01f;
  side.C = -0.02f;
  cases.push_back({"Side", side, false, false, 0});
  side.Y = 270;
  cases.push_back({"OtherSide", side, true, false, 0});
  side.Y = 0;
  cases.push_back({"Back", side, false, false, 0});
  Letters nadir = front;
  nadir.P = 270;
  cases.push_back({"Nadir", nadir, false, false, 0});
  cases.push_back({"FourLens", side, true, true, 0});
  return cases;
}

class VertiloomBuildProperties : public ::testing::TestWithParam<BuildCase> {};

// For each case: alpha stays within 0..1, covered u and v stay within 0.03 of 0..1, or within
// 0.0001 with hard seams, and no triangle uses an uncovered vertex.
TEST_P(VertiloomBuildProperties, WeightsInRangeAndTrianglesInsideTheLens) {
  Library lib;
  ASSERT_TRUE(lib.Open());
  const BuildCase& c = GetParam();
  auto mesh = lib.Build(c.letters, 1.0f, c.hardSeams, c.fourLens, c.blendMode);
  ASSERT_GT(mesh.indexCount, 0);
  for (int i = 0; i < kVertices; ++i) {
    const float u = mesh.tex[3 * i], v = mesh.tex[3 * i + 1], alpha = mesh.tex[3 * i + 2];
    ASSERT_GE(alpha, 0.0f) << i;
    ASSERT_LE(alpha, 1.0f) << i;
    ASSERT_FALSE(std::isnan(u) || std::isnan(v));
    ASSERT_TRUE(u == -1.0f || (u >= -0.03f && u <= 1.03f)) << i;
    // v is only checked where u shows the vertex is covered.
    ASSERT_TRUE(u == -1.0f || (v >= -0.03f && v <= 1.03f)) << i;
    if (c.hardSeams) ASSERT_TRUE(u == -1.0f || (u >= -0.0001f && u <= 1.0001f)) << i;
  }
  for (int k = 0; k < mesh.indexCount; ++k) {
    const int vertex = mesh.indices[k];
    ASSERT_GE(vertex, 0);
    ASSERT_LT(vertex, kVertices);
    ASSERT_GT(mesh.tex[3 * vertex], -0.5f) << "triangle " << k / 3 << " uses an uncovered vertex";
  }
}

INSTANTIATE_TEST_SUITE_P(Vertiloom, VertiloomBuildProperties, ::testing::ValuesIn(BuildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

// An adjustment of 10 is added to V190, giving the V200 build. At 10.5 it replaces V instead,
// matching a build with V 10.5.
TEST_F(VertiloomExports, FieldOfViewAdjustAddsUpToTenAndReplacesAbove) {
  std::vector<float> pos, tex;
  std::vector<int> idx;
  Letters l = FrontLens();
  l.V = 200;
  auto wider = lib.Build(l);
  lib.GenerateMeshByEncryptString(0, 0, "V190,Y180,S190,T10", 10.0f, 1.0f, false, false, &pos, &tex, &idx);
  EXPECT_EQ(tex, wider.tex);
  l.V = 10.5f;
  auto replaced = lib.Build(l);
  lib.GenerateMeshByEncryptString(0, 0, "V190,Y180,S190,T10", 10.5f, 1.0f, false, false, &pos, &tex, &idx);
  EXPECT_EQ(tex, replaced.tex);
}

// Yaw 180 points the lens at longitude 0 / 360. Below the horizon, longitudes 82..278 are masked,
// apart from the 180 column.
TEST_F(VertiloomExports, BackLensMasksTheFrontAndFadesTowardsIt) {
  Letters l = FrontLens();  // Y 180: looks at longitude 0 / 360
  l.Y = 180;
  auto mesh = lib.Build(l);
  for (int lat = 0; lat < 90; lat += 2) {
    for (int lon = 82; lon < 280; lon += 2) {
      if (lon == 180) continue;
      ASSERT_EQ(mesh.tex[3 * At(lon, lat)], -1.0f) << lon << "," << lat;
    }
  }
  // Close to the lens axis alpha is 1 before the fade: the fade is the factor.
  for (int lat = 60; lat < 90; lat += 2) {
    for (int lon = 62; lon <= 78; lon += 2) {
      ASSERT_NEAR(mesh.tex[3 * At(lon, lat) + 2], 1.0f - (lon - 60) / 20.0f, 1e-6) << lon << "," << lat;
    }
  }
  // The upper half is not masked there.
  EXPECT_GT(mesh.tex[3 * At(100, 120)], -0.5f);
}

// Yaw 44 masks At(270, 60) and yaw 45 does not, so 45 falls outside the sector that masks it.
TEST_F(VertiloomExports, YawOf45BelongsToNoSector) {
  Letters l = FrontLens();
  l.Y = 44;  // sector 0: lon > 260 masked below the horizon
  auto sector0 = lib.Build(l);
  EXPECT_EQ(sector0.tex[3 * At(270, 60)], -1.0f);
  l.Y = 45;
  auto none = lib.Build(l);
  EXPECT_GT(none.tex[3 * At(270, 60)], -0.5f);
}

// Unlike the grid in the mesh test, row 1 here keeps y 2 instead of being pulled down to 0.
TEST_F(VertiloomExports, NadirLensHasNoMasksAndKeepsItsBottomRows) {
  Letters l = FrontLens();
  l.P = 270;
  auto mesh = lib.Build(l);
  EXPECT_EQ(mesh.positions[3 * At(10, 2) + 1], 2.0f);
  int seen = 0;
  // All 181 longitudes at latitude 10 must be covered.
  for (int lon = 0; lon <= 360; lon += 2) seen += mesh.tex[3 * At(lon, 10)] > -0.5f;
  EXPECT_EQ(seen, 181) << "a downward lens sees the whole ring near the nadir";
}

// Each vertex whose soft u falls in 1.0001..1.03 with v inside 0..1 must be uncovered in the
// hard-seam build, and at least one such vertex must exist.
TEST_F(VertiloomExports, HardSeamsDropTheToleranceBand) {
  Letters l = FrontLens();
  l.V = 170;  // the image circle overfills the frame: some u fall in 1.0001..1.03
  l.D = 20;
  auto soft = lib.Build(l, 1.0f, false, true);
  auto hard = lib.Build(l, 1.0f, true, true);
  int inBand = 0;
  for (int i = 0; i < kVertices; ++i) {
    const float u = soft.tex[3 * i];
    if (u > 1.0001f && u <= 1.03f && soft.tex[3 * i + 1] >= 0.0f && soft.tex[3 * i + 1] <= 1.0f) {
      EXPECT_EQ(hard.tex[3 * i], -1.0f);
      ++inBand;
    }
  }
  EXPECT_GT(inBand, 0);
}

// Alpha is 1 where r² is below 0.149 and 0 where it is above 0.15 + 0.1 × 2/3 + 0.001 ≈ 0.2177.
// Between these, only alpha ≥ 0 is checked.
TEST_F(VertiloomExports, BlendWeightIsOneInsideAndZeroAtTwoThirdsOfTheBand) {
  Letters l;
  l.V = 200;
  l.S = 100;  // outer radius squared 0.25
  l.T = 10;   // inner 0.15
  auto mesh = lib.Build(l, 1.0f, true, true, /*blendMode=*/1);
  int inside = 0, outside = 0;
  for (int i = 0; i < kVertices; ++i) {
    const float u = mesh.tex[3 * i], v = mesh.tex[3 * i + 1], alpha = mesh.tex[3 * i + 2];
    if (u < -0.5f) continue;
    const float r2 = (u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f);
    if (r2 < 0.149f) {
      ASSERT_EQ(alpha, 1.0f);
      ++inside;
    } else if (r2 > 0.15f + 0.1f * 2.0f / 3.0f + 0.001f) {
      ASSERT_EQ(alpha, 0.0f);
      ++outside;
    } else {
      ASSERT_GE(alpha, 0.0f);
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 100);
}

// Stabilization grid and rolling-shutter texture.

TEST_F(VertiloomExports, StabilizationMeshIsTheWholeGrid) {
  // A mesh is built first, but the expected values are fixed grid values, not lens values.
  lib.Build(FrontLens());
  std::vector<float> pos, dir;
  std::vector<int> idx;
  EXPECT_EQ(lib.GenStabilizationMesh(&pos, &dir, &idx), 0);
  ASSERT_EQ(pos.size(), static_cast<size_t>(kFloats));
  ASSERT_EQ(dir.size(), static_cast<size_t>(kFloats));
  ASSERT_EQ(idx.size(), static_cast<size_t>(kMaxIndices));
  // Positions are in degrees; the last vertex sits at (360, 180).
  EXPECT_EQ(pos[3 * At(360, 180)], 360.0f);
  EXPECT_EQ(pos[3 * At(360, 180) + 1], 180.0f);
  for (int i = 0; i < kVertices; ++i) {
    const float* d = &dir[3 * i];
    ASSERT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 1e-5);
  }
  // Directions are unit vectors with latitude 0 down and 180 up. Unlike the sphere copy, longitude
  // 0 on the equator points to z +1.
  EXPECT_NEAR(dir[3 * At(40, 0) + 1], -1.0f, 1e-6);
  EXPECT_NEAR(dir[3 * At(40, 180) + 1], 1.0f, 1e-6);
  EXPECT_NEAR(dir[3 * At(0, 90) + 2], 1.0f, 1e-6);
  EXPECT_NEAR(dir[3 * At(90, 90)], -1.0f, 1e-6);
  // Each grid cell gives two triangles, {a, a+181, a+182} and {a, a+182, a+1}. The last cell, at
  // row 89 and column 179, ends at vertex 89 × 181 + 180.
  const int first[6] = {0, 181, 182, 0, 182, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(idx[k], first[k]);
  EXPECT_EQ(idx.back(), 89 * 181 + 179 + 1);
  lib.GenStabilizationMesh(nullptr, nullptr, nullptr);
}

// One texel for each vertex: 181 longitudes by 91 latitudes.
TEST_F(VertiloomExports, RollingShutterTextureSize) {
  int w = 0, h = 0;
  EXPECT_EQ(lib.GetRollingShutterTextureSize(&w, &h), 0);
  EXPECT_EQ(w, 181);
  EXPECT_EQ(h, 91);
  lib.GetRollingShutterTextureSize(nullptr, nullptr);
}

// Per case, the probed vertex's (u, v, alpha) for each of the four lenses and the red byte
// expected there.
struct ShutterCase {
  const char* name;
  float lens[4][3];  // (u, v, alpha) at the probed vertex for lenses 0..3
  int red;
};

void PrintTo(const ShutterCase& c, std::ostream* os) { *os << c.name; }

class VertiloomRollingShutter : public ::testing::TestWithParam<ShutterCase> {};

// Only vertex 5000 gets the case's values; every other vertex is uncovered (-1). Pixels start at
// 0xAB, so only the red byte may change.
TEST_P(VertiloomRollingShutter, RedByteIsTheBlendedCaptureTime) {
  Library lib;
  ASSERT_TRUE(lib.Open());
  const ShutterCase& c = GetParam();
  std::vector<float> lenses[4];
  const int vertex = 5000;
  for (int k = 0; k < 4; ++k) {
    lenses[k].assign(kFloats, -1.0f);
    for (int j = 0; j < 3; ++j) lenses[k][3 * vertex + j] = c.lens[k][j];
  }
  std::vector<unsigned char> pixels(kVertices * 4, 0xAB);
  EXPECT_EQ(lib.GenRollingShutterTexture(lenses, pixels.data()), 0);
  EXPECT_EQ(pixels[4 * vertex], c.red);
  EXPECT_EQ(pixels[4 * vertex + 1], 0xAB);
  EXPECT_EQ(pixels[4 * vertex + 2], 0xAB);
  EXPECT_EQ(pixels[4 * vertex + 3], 0xAB);
  // The neighbour's red byte becomes 0, so red is written for uncovered vertices too.
  EXPECT_EQ(pixels[4 * (vertex + 1)], 0) << "a vertex no lens covers";
}

// Lens0Only gives 0.5 × 255 = 127.5, kept as 127. Lens3Reversed gives 255 × (1 - 0.25) = 191.25,
// kept as 191. u 1.03 would give 262.65 and is held at 255.
INSTANTIATE_TEST_SUITE_P(
    Vertiloom, VertiloomRollingShutter,
    ::testing::Values(ShutterCase{"Uncovered", {{-1, 0, 1}, {0, 0, 1}, {-1, 0, 1}, {0, 0, 1}}, 0},
                      ShutterCase{"Lens0Only", {{0.5f, 0, 1}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}, 127},
                      ShutterCase{"Lens2UnderLens0", {{0.6f, 0, 0.5f}, {-1, 0, 0}, {0.2f, 0, 1}, {-1, 0, 0}}, 178},
                      ShutterCase{"Lens3Reversed", {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {0.25f, 0, 1}}, 191},
                      ShutterCase{"PastTheEdgeSaturates", {{1.03f, 0, 1}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}, 255}),
    [](const ::testing::TestParamInfo<ShutterCase>& info) { return std::string(info.param.name); });

// One lens vector a float short makes the call write nothing. Null lens or pixel pointers must
// also return.
TEST_F(VertiloomExports, RollingShutterRefusesShortLensVectors) {
  std::vector<float> lenses[4];
  for (auto& l : lenses) l.assign(kFloats, 0.5f);
  lenses[3].resize(kFloats - 1);
  std::vector<unsigned char> pixels(kVertices * 4, 0xAB);
  lib.GenRollingShutterTexture(lenses, pixels.data());
  for (unsigned char p : pixels) ASSERT_EQ(p, 0xAB);
  lib.GenRollingShutterTexture(nullptr, pixels.data());
  lib.GenRollingShutterTexture(lenses, nullptr);
}

TEST_F(VertiloomExports, LogCallbackIsQuietOnOrdinaryBuilds) {
  // A lambda with no captures converts to the plain function pointer the export takes; any message
  // fails the test.
  lib.SetLogCallback([](const char* m) { FAIL() << "unexpected diagnostic: " << m; });
  lib.Build(FrontLens());
  lib.SetLogCallback(nullptr);
}

// The depth table, internally.
struct DepthCase {
  float depth;
  double correction;
};

class VertiloomDepthTable : public ::testing::TestWithParam<DepthCase> {};

TEST_P(VertiloomDepthTable, CorrectionIsLinearBetweenCalibrationPoints) {
  EXPECT_NEAR(vertiloom::DepthCorrection(GetParam().depth), GetParam().correction, 1e-6);
}

// Depths at or below 0.3, negative ones included, give -7.37. Depths of 15 and above, infinity
// included, give 1.35. 14.999 sits 0.001 below 15 on a segment rising 0.36 over 8 units.
INSTANTIATE_TEST_SUITE_P(Vertiloom, VertiloomDepthTable,
                         ::testing::Values(DepthCase{0.25f, -7.37}, DepthCase{0.3f, -7.37}, DepthCase{0.35f, -6.44},
                                           DepthCase{1.4f, -0.735}, DepthCase{14.999f, 1.35 - 0.001 * 0.36 / 8},
                                           DepthCase{15.0f, 1.35}, DepthCase{20.0f, 1.35},
                                           DepthCase{-3.0f, -7.37}, DepthCase{INFINITY, 1.35}));

}  // namespace
