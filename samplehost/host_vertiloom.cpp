// Sample-host part of the panorama mesh library: build lens meshes from a
// stitching-parameter text through the exports, as the host's scripts do,
// and print what came back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace {

using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;

using WinFn = int (*)(int, int, const char*, float, float, int*, int*);
using CopyFn = void (*)(float*, float*, int*);
using VectorFn = void (*)(int, int, const char*, float, float, bool, bool, std::vector<float>*, std::vector<float>*,
                          std::vector<int>*);
using StabilizationFn = int (*)(std::vector<float>*, std::vector<float>*, std::vector<int>*);
using ShutterFn = int (*)(const std::vector<float>*, unsigned char*);
using ShutterSizeFn = int (*)(int*, int*);
using LogCallbackFn = void (*)(const char*);
using SetLogCallbackFn = void (*)(LogCallbackFn);

// Room for 181 by 91 vertices at three floats each, the vertex count BuildLens requires of a full
// lens; positions and texture both get this size.
constexpr int kFloats = 181 * 91 * 3;
// CopyMeshData takes no lengths, so the index buffer is sized to this bound before the copy writes
// into it.
constexpr int kMaxIndices = 97200;

// A four-lens camera's calibration in plain form (no key needed).
constexpr const char* kDemoText =
    "V204.5,A0.012,B-0.03,C0.02,D3,E-2,Y0,P0,R0,S190,T10;"
    "V204.5,A0.011,B-0.03,C0.02,D-1,E4,Y90,P0,R0,S190,T10;"
    "V204.5,A0.012,B-0.02,C0.02,D2,E1,Y180,P0,R0,S190,T10;"
    "V204.5,A0.010,B-0.03,C0.02,D0,E-3,Y270,P0,R0,S190,T10";

// The library's diagnostics (why a mesh was not built) reach the host
// through its log callback.
void PrintDiagnostic(const char* message) { std::fprintf(stderr, "vertiloom: %s\n", message); }

// The function-local static opens the library once, on first use. The log callback is installed
// before any mesh export runs, so even the first failed build can print its reason.
void* Library() {
  static void* library = [] {
    void* lib = samplehost::OpenLibrary("vertiloom");
    auto setLog = samplehost::ExportAs<SetLogCallbackFn>(lib, "SetLogCallback");
    if (setLog) setLog(PrintDiagnostic);
    return lib;
  }();
  return library;
}

// Counts vertices whose first texture component is above -0.5 as seen by the lens: a vertex at -1
// is skipped, one at 0.3 is counted. tex needs at least 3 * vertexCount floats.
int Covered(const std::vector<float>& tex, int vertexCount) {
  int covered = 0;
  for (int i = 0; i < vertexCount; ++i) covered += tex[3 * i] > -0.5f;
  return covered;
}

}  // namespace

namespace samplehost {

// Asks the library to build the lens mesh, which reports its vertex and index counts, then copies
// the data out with CopyMeshData; the copy must come second. A nonzero code from the build is
// returned unchanged and leaves the mesh untouched. On success, positions and texture keep their
// full kFloats length, with vertexCount saying how many vertices hold data, while indices are cut
// to the reported count.
int BuildLensMesh(const std::string& text, int lens, float aspect, LensMesh* mesh) {
  void* lib = Library();
  auto generate = ExportAs<WinFn>(lib, "GenerateMeshByEncryptStringWin");
  auto copy = ExportAs<CopyFn>(lib, "CopyMeshData");
  if (!generate || !copy) return kLensMeshNoLibrary;
  int vertices = 0, indices = 0;
  const int rc = generate(0, lens, text.c_str(), 0.0f, aspect, &vertices, &indices);
  if (rc != 0) return rc;
  mesh->positions.assign(kFloats, 0.0f);
  mesh->texture.assign(kFloats, 0.0f);
  // Each buffer is zero-filled to its full size, so anything the copy leaves unwritten reads as
  // zero.
  mesh->indices.assign(kMaxIndices, 0);
  copy(mesh->positions.data(), mesh->texture.data(), mesh->indices.data());
  mesh->vertexCount = vertices;
  // A negative reported count gives an empty index list rather than a huge size_t.
  mesh->indices.resize(static_cast<size_t>(std::max(indices, 0)));
  return 0;
}

}  // namespace samplehost

namespace {

// Kept-mesh road: GenerateMeshByEncryptStringWin, then CopyMeshData.
int BuildLens(const char* text, int lens) {
  samplehost::LensMesh mesh;
  const int rc = samplehost::BuildLensMesh(text, lens, 1.0f, &mesh);
  // A missing export becomes the host's no-library exit code; any other nonzero code is a failed
  // lens.
  if (rc == samplehost::kLensMeshNoLibrary) return kExitNoLibrary;
  if (rc != 0) {
    samplehost::Report("mesh", "lens " + std::to_string(lens) + ": GenerateMeshByEncryptStringWin = " +
                                   std::to_string(rc) + ", the lens maths (libpano13) is unusable (see the message above)");
    return kExitFailed;
  }
  const int vertices = mesh.vertexCount;
  const int indices = static_cast<int>(mesh.indices.size());
  std::printf("lens %d: %d vertices, %d indices (%d triangles), %d vertices seen by the lens\n", lens, vertices,
              indices, indices / 3, Covered(mesh.texture, vertices));
  // A lens counts only with the full 181 * 91 vertices and at least one index; 16471 vertices with
  // 0 indices still fails.
  if (vertices != 181 * 91 || indices <= 0) {
    samplehost::Report("mesh", "lens " + std::to_string(lens) +
                                   ": no triangles (the text has no such lens record, or its values describe no "
                                   "usable lens, or it is ciphertext without the deployment's key)");
    return kExitFailed;
  }
  return kExitOk;
}

// Takes an optional parameter text and an optional lens index. With an index, only that lens is
// built. Otherwise lenses 0 to 3 are all tried even after a failure, and the exit code is that of
// the last failing lens: if lens 1 gives kExitNoLibrary and lens 3 kExitFailed, Run returns
// kExitFailed.
int Run(const std::vector<std::string>& args) {
  samplehost::Arguments parsed;
  if (!samplehost::ParseArguments("mesh", args, {}, &parsed)) return kExitUsage;
  if (parsed.positional.size() > 2) return samplehost::UsageError("mesh", "unexpected argument " + parsed.positional[2]);
  const std::string text = parsed.positional.empty() ? kDemoText : parsed.positional[0];
  if (parsed.positional.size() == 2) {
    long long lens = 0;
    if (!samplehost::ParseInteger(parsed.positional[1], 0, 1000, &lens)) {
      return samplehost::UsageError("mesh", "LENS is a lens index from 0, not \"" + parsed.positional[1] + "\"");
    }
    return BuildLens(text.c_str(), static_cast<int>(lens));
  }
  int failures = 0;
  int last = kExitOk;
  for (int lens = 0; lens < 4; ++lens) {
    const int rc = BuildLens(text.c_str(), lens);
    if (rc != kExitOk) {
      ++failures;
      last = rc;
    }
  }
  return failures == 0 ? kExitOk : last;
}

// First runs the kept-mesh road on the demo text's four lenses, then the vector exports. Each
// lens's ninth-argument vector is kept in lenses, and the whole array goes to the rolling-shutter
// export. The step passes only with exactly kMaxIndices stabilization indices and at least one
// pixel whose first byte is nonzero.
int Demo(const samplehost::DemoContext&) {
  std::printf("parameter text: %s\n", kDemoText);
  if (Run({}) != kExitOk) return kExitFailed;
  void* lib = Library();
  auto vectorRoad = samplehost::ExportAs<VectorFn>(lib, "GenerateMeshByEncryptString");
  auto stabilization = samplehost::ExportAs<StabilizationFn>(lib, "GenStabilizationMesh");
  auto shutter = samplehost::ExportAs<ShutterFn>(lib, "GenRollingShutterTexture");
  auto shutterSize = samplehost::ExportAs<ShutterSizeFn>(lib, "GetRollingShutterTextureSize");
  if (!vectorRoad || !stabilization || !shutter || !shutterSize) return kExitNoLibrary;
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
  // Four bytes per pixel, at the size the library reports; casting width to size_t first keeps the
  // product out of int.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4, 0);
  shutter(lenses, pixels.data());
  int nonZero = 0;
  // Only the first byte of each four-byte pixel is tested.
  for (size_t i = 0; i < pixels.size(); i += 4) nonZero += pixels[i] != 0;
  std::printf("stabilization mesh: %zu positions, %zu indices; rolling-shutter texture %dx%d, %d pixels set\n",
              positions.size() / 3, indices.size(), width, height, nonZero);
  if (indices.size() != static_cast<size_t>(kMaxIndices) || nonZero == 0) {
    samplehost::Report("mesh", "the stabilization mesh or the rolling-shutter texture is incomplete");
    return kExitFailed;
  }
  return kExitOk;
}

const bool kRegistered = samplehost::RegisterCommand(
    {"mesh", "[PARAMETER_TEXT [LENS]]",
     "build the lens meshes of a stitching-parameter text (lens LENS, or lenses 0 to 3; without a text, a demo\n"
     "camera's four lenses) and print their counts. Encrypted texts need the key (VERTILOOM_KEY or vertiloom.key\n"
     "beside libvertiloom.so). Fails when a lens gives no triangles.",
     60, Run, Demo});

}  // namespace
