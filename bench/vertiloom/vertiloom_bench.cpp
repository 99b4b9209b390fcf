// Lens mesh builds beside the bare libpano13 stack over the same grid, in the
// same run; plus the stabilization mesh and the rolling-shutter texture.
// Run from a Release build without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bare_stack.h"
#include "mesh_generator.h"

namespace {

// Four semicolon-separated lens records that differ in A, D, E and yaw (0, 90, 180, 270). The same
// text goes to every call, with lens indices 0 to 3.
constexpr const char* kFourLensText =
    "V204.5,A0.012,B-0.03,C0.02,D3,E-2,Y0,P0,R0,S190,T10;"
    "V204.5,A0.011,B-0.03,C0.02,D-1,E4,Y90,P0,R0,S190,T10;"
    "V204.5,A0.012,B-0.02,C0.02,D2,E1,Y180,P0,R0,S190,T10;"
    "V204.5,A0.010,B-0.03,C0.02,D0,E-3,Y270,P0,R0,S190,T10";

using VectorFn = void (*)(int, int, const char*, float, float, bool, bool, std::vector<float>*, std::vector<float>*,
                          std::vector<int>*);
using GenerateFn = int (*)(int, float, float, float, float, float, float, float, float, float, float, float, float,
                           float, float, float, float, float, float, float, float, float, float, int*, int*, void*,
                           float, bool, bool);
using StabilizationFn = int (*)(std::vector<float>*, std::vector<float>*, std::vector<int>*);
using ShutterFn = int (*)(const std::vector<float>*, unsigned char*);

// Opens libvertiloom.so once, on the first call, from the lib directory beside the directory of
// the file holding this code. For a binary in <dir>/bin, that is <dir>/bin/../lib/libvertiloom.so.
// A failed dlopen caches null, and it is never retried.
void* Library() {
  static void* lib = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&Library), &info);
    std::string self = info.dli_fname ? info.dli_fname : "";
    std::string dir = self.substr(0, self.rfind('/'));
    return dlopen((dir + "/../lib/libvertiloom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }();
  return lib;
}

// Looks a symbol up in the library and casts it to Fn. The cast checks nothing, so each alias
// above must match its export's signature; callers skip with an error when the result is null.
template <typename Fn>
Fn Export(const char* name) {
  return reinterpret_cast<Fn>(dlsym(Library(), name));
}

// Field order is fov, yaw, pitch, roll, a, b, c, d, e. BenchLens and the positional GenerateMesh
// call repeat these same values.
const vlbench::BareLens kLens{204.5, 90, 5, -3, 0.012, -0.03, 0.02, 3, -2};

void BM_BareLibpano13Stack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vlbench::RunBareStack(kLens));
  // Items count grid vertices, so items per second compare directly with the mesh builds below.
  state.SetItemsProcessed(state.iterations() * vertiloom::kVertexCount);
}
BENCHMARK(BM_BareLibpano13Stack)->Unit(benchmark::kMicrosecond);

// The benchmark lens in the generator's own terms (the bare stack's kLens).
vertiloom::LensValues BenchLens() {
  vertiloom::LensValues lens;
  lens.V = 204.5f; lens.Y = 90; lens.P = 5; lens.R = -3; lens.A = 0.012f; lens.B = -0.03f; lens.C = 0.02f;
  lens.D = 3; lens.E = -2; lens.S = 190; lens.T = 10;
  return lens;
}

// The generator is built once outside the loop, so only Build is timed, with an empty depth vector
// and no outputs.
void BuildLensMesh(benchmark::State& state, bool hardSeams, bool fourLens) {
  auto generator = std::make_unique<vertiloom::MeshGenerator>(1.0f, hardSeams, fourLens);
  const vertiloom::LensValues lens = BenchLens();
  const std::vector<float> noDepth;
  for (auto _ : state) benchmark::DoNotOptimize(generator->Build(0, 0.0f, lens, noDepth, nullptr, nullptr));
  state.SetItemsProcessed(state.iterations() * vertiloom::kVertexCount);
}

void BM_MeshGeneratorBuild(benchmark::State& state) { BuildLensMesh(state, false, false); }
BENCHMARK(BM_MeshGeneratorBuild)->Unit(benchmark::kMicrosecond);

// Hard seams in four-lens mode mask nothing: every vertex is projected, as in the bare stack.
void BM_MeshGeneratorBuildNoMasks(benchmark::State& state) { BuildLensMesh(state, true, true); }
BENCHMARK(BM_MeshGeneratorBuildNoMasks)->Unit(benchmark::kMicrosecond);

// Only V, Y, S and T are set; the other lens fields keep LensValues's defaults. No items are
// reported, so only the time per build is comparable.
void BM_MeshGeneratorBuildWithDepth(benchmark::State& state) {
  auto generator = std::make_unique<vertiloom::MeshGenerator>(1.0f, false, false);
  vertiloom::LensValues lens;
  lens.V = 204.5f; lens.Y = 90; lens.S = 190; lens.T = 10;
  std::vector<float> depth(vertiloom::kVertexCount);
  // Depths repeat every 97 vertices, running from 0.3 to 0.3 + 96 * 0.15 = 14.7.
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = 0.3f + (i % 97) * 0.15f;
  for (auto _ : state) benchmark::DoNotOptimize(generator->Build(0, 0.0f, lens, depth, nullptr, nullptr));
}
BENCHMARK(BM_MeshGeneratorBuildWithDepth)->Unit(benchmark::kMicrosecond);

void BM_GenerateMeshExport(benchmark::State& state) {
  auto generate = Export<GenerateFn>("GenerateMesh");
  if (!generate) return state.SkipWithError("libvertiloom.so not found");
  int vertices = 0, indices = 0;
  for (auto _ : state) {
    // The arguments give kLens's values positionally, with the rest zero. The counts land in
    // locals, and the null buffer asks for no vertex data.
    generate(0, 204.5f, 0.012f, -0.03f, 0.02f, 3, -2, 90, 5, -3, 190, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &vertices,
             &indices, nullptr, 1.0f, false, false);
  }
}
BENCHMARK(BM_GenerateMeshExport)->Unit(benchmark::kMicrosecond);

void BM_FourLensFromText(benchmark::State& state) {
  auto road = Export<VectorFn>("GenerateMeshByEncryptString");
  if (!road) return state.SkipWithError("libvertiloom.so not found");
  std::vector<float> positions, tex;
  std::vector<int> indices;
  for (auto _ : state) {
    // Four calls per iteration, one per lens index, reusing the same output vectors across calls
    // and iterations.
    for (int lens = 0; lens < 4; ++lens) road(0, lens, kFourLensText, 0.0f, 1.0f, false, true, &positions, &tex, &indices);
  }
}
BENCHMARK(BM_FourLensFromText)->Unit(benchmark::kMicrosecond);

void BM_FourBareStacks(benchmark::State& state) {
  for (auto _ : state) {
    for (int lens = 0; lens < 4; ++lens) {
      vlbench::BareLens l = kLens;
      // Only the yaw follows the four-lens text; a, d, e, pitch and roll stay kLens's. This gives
      // the libpano13 floor for BM_FourLensFromText.
      l.yaw = 90.0 * lens;
      benchmark::DoNotOptimize(vlbench::RunBareStack(l));
    }
  }
}
BENCHMARK(BM_FourBareStacks)->Unit(benchmark::kMicrosecond);

void BM_StabilizationMesh(benchmark::State& state) {
  auto stabilization = Export<StabilizationFn>("GenStabilizationMesh");
  if (!stabilization) return state.SkipWithError("libvertiloom.so not found");
  std::vector<float> positions, directions;
  std::vector<int> indices;
  for (auto _ : state) stabilization(&positions, &directions, &indices);
}
BENCHMARK(BM_StabilizationMesh)->Unit(benchmark::kMicrosecond);

void BM_RollingShutterTexture(benchmark::State& state) {
  auto road = Export<VectorFn>("GenerateMeshByEncryptString");
  auto shutter = Export<ShutterFn>("GenRollingShutterTexture");
  if (!road || !shutter) return state.SkipWithError("libvertiloom.so not found");
  std::vector<float> lenses[4], positions;
  std::vector<int> indices;
  // The per-lens texture coordinates are built once, before timing. Each lens's coordinates are
  // kept in lenses[lens], while positions and indices are shared across the calls.
  for (int lens = 0; lens < 4; ++lens) road(0, lens, kFourLensText, 0.0f, 1.0f, false, true, &positions, &lenses[lens], &indices);
  // Four bytes for each vertex of the 181 x 91 grid.
  std::vector<unsigned char> pixels(181 * 91 * 4);
  // Only the texture generation is timed.
  for (auto _ : state) shutter(lenses, pixels.data());
}
BENCHMARK(BM_RollingShutterTexture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
