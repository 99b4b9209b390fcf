// Sample-host part of the panorama mesh library: build lens meshes from a
// stitching-parameter text through the exports, as the host's scripts do,
// and print what came back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace {

using WinFn = int (*)(int, int, const char*, float, float, int*, int*);
using CopyFn = void (*)(float*, float*, int*);
using VectorFn = void (*)(int, int, const char*, float, float, bool, bool, std::vector<float>*, std::vector<float>*,
                          std::vector<int>*);
using StabilizationFn = int (*)(std::vector<float>*, std::vector<float>*, std::vector<int>*);
using ShutterFn = int (*)(const std::vector<float>*, unsigned char*);
using ShutterSizeFn = int (*)(int*, int*);

constexpr int kFloats = 181 * 91 * 3;
constexpr int kMaxIndices = 97200;

// A four-lens camera's calibration in plain form (no key needed).
constexpr const char* kDemoText =
    "V204.5,A0.012,B-0.03,C0.02,D3,E-2,Y0,P0,R0,S190,T10;"
    "V204.5,A0.011,B-0.03,C0.02,D-1,E4,Y90,P0,R0,S190,T10;"
    "V204.5,A0.012,B-0.02,C0.02,D2,E1,Y180,P0,R0,S190,T10;"
    "V204.5,A0.010,B-0.03,C0.02,D0,E-3,Y270,P0,R0,S190,T10";

void* Library() {
  static void* library = samplehost::OpenLibrary("vertiloom");
  return library;
}

int Covered(const std::vector<float>& tex, int vertexCount) {
  int covered = 0;
  for (int i = 0; i < vertexCount; ++i) covered += tex[3 * i] > -0.5f;
  return covered;
}

// Kept-mesh road: GenerateMeshByEncryptStringWin, then CopyMeshData.
int BuildLens(const char* text, int lens) {
  void* lib = Library();
  if (!lib) return 1;
  auto generate = samplehost::ExportAs<WinFn>(lib, "GenerateMeshByEncryptStringWin");
  auto copy = samplehost::ExportAs<CopyFn>(lib, "CopyMeshData");
  if (!generate || !copy) return 1;
  int vertices = 0, indices = 0;
  generate(0, lens, text, 0.0f, 1.0f, &vertices, &indices);
  std::vector<float> positions(kFloats), tex(kFloats);
  std::vector<int> idx(kMaxIndices);
  copy(positions.data(), tex.data(), idx.data());
  std::printf("lens %d: %d vertices, %d indices (%d triangles), %d vertices seen by the lens\n", lens, vertices,
              indices, indices / 3, Covered(tex, vertices));
  return vertices == 181 * 91 && indices > 0 ? 0 : 2;
}

int Run(const std::vector<std::string>& args) {
  const std::string text = args.empty() ? kDemoText : args[0];
  if (args.size() >= 2) return BuildLens(text.c_str(), std::atoi(args[1].c_str()));
  int failures = 0;
  for (int lens = 0; lens < 4; ++lens) failures += BuildLens(text.c_str(), lens) != 0;
  return failures == 0 ? 0 : 1;
}

int Demo(const samplehost::DemoContext&) {
  std::printf("parameter text: %s\n", kDemoText);
  if (Run({}) != 0) return 1;
  void* lib = Library();
  auto vectorRoad = samplehost::ExportAs<VectorFn>(lib, "GenerateMeshByEncryptString");
  auto stabilization = samplehost::ExportAs<StabilizationFn>(lib, "GenStabilizationMesh");
  auto shutter = samplehost::ExportAs<ShutterFn>(lib, "GenRollingShutterTexture");
  auto shutterSize = samplehost::ExportAs<ShutterSizeFn>(lib, "GetRollingShutterTextureSize");
  if (!vectorRoad || !stabilization || !shutter || !shutterSize) return 1;
  std::vector<float> lenses[4];
  for (int lens = 0; lens < 4; ++lens) {
    std::vector<float> positions;
    std::vector<int> indices;
    vectorRoad(0, lens, kDemoText, 0.0f, 1.0f, false, true, &positions, &lenses[lens], &indices);
    std::printf("four-lens layout, lens %d: %zu indices\n", lens, indices.size());
  }
  std::vector<float> positions, directions;
  std::vector<int> indices;
  stabilization(&positions, &directions, &indices);
  int width = 0, height = 0;
  shutterSize(&width, &height);
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4, 0);
  shutter(lenses, pixels.data());
  int nonZero = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) nonZero += pixels[i] != 0;
  std::printf("stabilization mesh: %zu positions, %zu indices; rolling-shutter texture %dx%d, %d pixels set\n",
              positions.size() / 3, indices.size(), width, height, nonZero);
  return indices.size() == static_cast<size_t>(kMaxIndices) ? 0 : 1;
}

const bool kRegistered =
    samplehost::RegisterCommand({"mesh", "[PARAMETER_TEXT [LENS]]  build lens meshes (a demo camera without text)", 60,
                                 Run, Demo});

}  // namespace
