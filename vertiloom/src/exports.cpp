// The exports and the process-wide state they share: the kept generator and
// the depth map. Both are unguarded; the host calls from one thread at a time.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"
#include "mesh_generator.h"
#include "param_text.h"
#include "stabilization.h"
#include "vertiloom/vertiloom.h"

namespace {

using vertiloom::kVertexCount;
using vertiloom::kVertexFloats;
using vertiloom::MeshGenerator;

// Null until GenerateMesh or GenerateMeshByEncryptStringWin first runs; each of those replaces it,
// and CopyKept writes nothing while it is null.
std::unique_ptr<MeshGenerator> g_kept;  // read by the copy exports
// SetDepthData fills it with kVertexCount floats, and it is passed to every build, including the
// temporary ones.
std::vector<float> g_depth;            // empty: no depth correction

void CopyKept(float* positions, float* texCoords, int* indices, bool sphere) {
  if (!g_kept) return;
  // After a build that found no lens maths, VertexCount() and IndexCount() are 0, so every copy
  // below moves zero bytes even through non-null pointers.
  const size_t floats = static_cast<size_t>(g_kept->VertexCount()) * 3;
  if (positions) {
    if (!sphere) {
      std::memcpy(positions, g_kept->Positions(), floats * sizeof(float));
    } else {
      constexpr float kDegToRad = 0.017453292f;
      constexpr double kPi = 3.14159265358979323846;
      const float* src = g_kept->Positions();
      for (size_t i = 0; i < floats; i += 3) {
        // Latitude 0 gives a = -pi/2, so y = -100 and x = z = 0 (the bottom pole). Latitude 90
        // with longitude 0 gives b = pi, so the point is (0, 0, -100).
        const double a = static_cast<double>(src[i + 1] * kDegToRad) - kPi / 2.0;
        const double b = static_cast<double>(src[i] * kDegToRad) + kPi;
        positions[i] = static_cast<float>(std::sin(b) * (100.0 * std::cos(a)));
        positions[i + 1] = static_cast<float>(100.0 * std::sin(a));
        positions[i + 2] = static_cast<float>(std::cos(b) * (100.0 * std::cos(a)));
      }
    }
  }
  if (texCoords) std::memcpy(texCoords, g_kept->TexCoords(), floats * sizeof(float));
  if (indices) std::memcpy(indices, g_kept->Indices(), static_cast<size_t>(g_kept->IndexCount()) * sizeof(int));
}

}  // namespace

extern "C" {

int GenerateMesh(int blendMode, float V, float A, float B, float C, float D, float E, float Y, float P, float R,
                 float S, float T, float F, float G, float H, float I, float J, float K, float X, float U, float Z,
                 float M, float N, int* vertexCount, int* indexCount, void* /*reserved*/, float aspect,
                 bool hardSeams, bool fourLens) {
  vertiloom::LensValues lens{V, A, B, C, D, E, Y, P, R, S, T, F, G, H, I, J, K, X, U, Z, M, N};
  // The reset comes first so that the old generator of about 800 KB is freed before the new one is
  // allocated; the two are never held at once.
  g_kept.reset();
  g_kept = std::make_unique<MeshGenerator>(aspect, hardSeams, fourLens);
  // A fovAdjust of 0 makes the field of view the lens's own V, because Build treats only values
  // above 10 as absolute.
  return g_kept->Build(blendMode, 0.0f, lens, g_depth, vertexCount, indexCount);
}

void GenerateMeshByEncryptString(int blendMode, int lensIndex, const char* text, float fovAdjust, float aspect,
                                 bool hardSeams, bool fourLens, std::vector<float>* positions,
                                 std::vector<float>* texCoords, std::vector<int>* indices) {
  // This generator is local: the kept mesh is not touched, and the generator is freed on return
  // once its arrays have been copied out.
  auto generator = std::make_unique<MeshGenerator>(aspect, hardSeams, fourLens);
  int vertexCount = 0;
  int indexCount = 0;
  // The return code is dropped. When nothing was built, the arrays still hold the constructor's
  // zeros, which the loop below turns into positions (-1, -1, 0).
  vertiloom::BuildFromParameterText(generator.get(), blendMode, lensIndex, fovAdjust, text, g_depth, &vertexCount,
                                    &indexCount);
  if (positions) {
    positions->resize(kVertexFloats);
    const float* src = generator->Positions();
    // Degrees are mapped onto -1..1: longitude 360 gives 1, and latitude 90 gives 0.
    for (int i = 0; i < kVertexFloats; i += 3) {
      (*positions)[i] = src[i] / 180.0f - 1.0f;
      (*positions)[i + 1] = src[i + 1] / 90.0f - 1.0f;
      (*positions)[i + 2] = 0.0f;
    }
  }
  // All kVertexFloats values are copied whatever the vertex count, so an unbuilt generator still
  // yields 49413 zeros.
  if (texCoords) texCoords->assign(generator->TexCoords(), generator->TexCoords() + kVertexFloats);
  if (indices) indices->assign(generator->Indices(), generator->Indices() + generator->IndexCount());
}

int GenerateMeshByEncryptStringWin(int blendMode, int lensIndex, const char* text, float fovAdjust, float aspect,
                                   int* vertexCount, int* indexCount) {
  g_kept.reset();
  // hardSeams and fourLens are fixed to false here, unlike in GenerateMesh.
  g_kept = std::make_unique<MeshGenerator>(aspect, false, false);
  const int rc = vertiloom::BuildFromParameterText(g_kept.get(), blendMode, lensIndex, fovAdjust, text, g_depth,
                                                   vertexCount, indexCount);
  // A text that names no lens is not an error of the export (the kept mesh
  // is simply empty); only unusable lens maths is.
  return rc == VERTILOOM_ERROR_NO_LENS_MATHS ? rc : 0;
}

void CopyMeshData(float* positions, float* texCoords, int* indices) { CopyKept(positions, texCoords, indices, false); }

void CopyMeshDataSphere(float* positions, float* texCoords, int* indices) {
  CopyKept(positions, texCoords, indices, true);
}

// A null pointer keeps any map already installed. Otherwise the caller's array must hold
// kVertexCount floats, because all of them are read.
void SetDepthData(const float* depth) {
  if (!depth) return;
  // The map is sized once; later calls overwrite it in place.
  if (g_depth.empty()) g_depth.resize(kVertexCount);
  std::memcpy(g_depth.data(), depth, kVertexCount * sizeof(float));
}

// An empty map turns depth correction off for later builds; meshes already built keep their
// corrected values.
void ClearDepthData() { g_depth.clear(); }

int GenStabilizationMesh(std::vector<float>* positions, std::vector<float>* directions, std::vector<int>* indices) {
  vertiloom::FillStabilizationMesh(positions, directions, indices);
  return 0;
}

int GenRollingShutterTexture(const std::vector<float>* lensTexCoords, unsigned char* pixels) {
  vertiloom::FillRollingShutterTexture(lensTexCoords, pixels);
  return 0;
}

int GetRollingShutterTextureSize(int* width, int* height) {
  if (width) *width = vertiloom::kGridColumns;
  if (height) *height = vertiloom::kGridRows;
  return 0;
}

void SetLogCallback(VertiloomLogCallback callback) { vertiloom::SetLogSink(callback); }

}  // extern "C"
