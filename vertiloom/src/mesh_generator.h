// MeshGenerator: one lens's display mesh over the fixed 181 x 91
// equirectangular grid (2-degree steps, longitude 0..360 left to right,
// latitude 0 at the bottom to 180 at the top).
//
// A generator is about 800 KB (its arrays are inline so a build allocates
// one block): always make it on the heap. It is used from one thread at a time.
#pragma once
#include <vector>

#include "pano_stack.h"
#include "vertiloom/vertiloom.h"

namespace vertiloom {

constexpr int kGridColumns = 181;
constexpr int kGridRows = 91;
constexpr int kVertexCount = kGridColumns * kGridRows;  // 16471
constexpr int kFloatsPerVertex = 3;
constexpr int kVertexFloats = kVertexCount * kFloatsPerVertex;  // 49413
constexpr int kMaxIndices = (kGridColumns - 1) * (kGridRows - 1) * 6;  // 97200

// The 22 letter values of one lens record, in the order of the stitching text.
struct LensValues {
  float V = 0, A = 0, B = 0, C = 0, D = 0, E = 0, Y = 0, P = 0, R = 0, S = 0, T = 0;
  float F = 0, G = 0, H = 0, I = 0, J = 0, K = 0, X = 0, U = 0, Z = 0, M = 0, N = 0;
};

// Field-of-view correction in degrees for a depth value (linear between the
// calibration points, held at the ends). NaN has no correction: callers
// treat such a vertex as outside the lens.
double DepthCorrection(double depth);

class MeshGenerator {
 public:
  MeshGenerator(float aspect, bool hardSeams, bool fourLens);
  MeshGenerator(const MeshGenerator&) = delete;
  MeshGenerator& operator=(const MeshGenerator&) = delete;

  // Builds the mesh of one lens. depth is the process depth map (empty: no
  // correction; otherwise kVertexCount values, its first row the top grid
  // row). Writes the counts where the pointers are not null and returns 0;
  // when libpano13 is unusable, builds nothing (the generator keeps no
  // vertices), leaves the counts alone and returns
  // VERTILOOM_ERROR_NO_LENS_MATHS.
  int Build(int blendMode, float fovAdjust, const LensValues& lens, const std::vector<float>& depth,
            int* vertexCount, int* indexCount);

  bool HardSeams() const { return m_hardSeams; }
  bool FourLens() const { return m_fourLens; }
  float Aspect() const { return m_aspect; }
  int VertexCount() const { return m_vertexCount; }
  int IndexCount() const { return m_indexCount; }
  // (longitude, latitude, 0) in degrees, per vertex.
  const float* Positions() const { return m_positions; }
  // (u, v, alpha) per vertex; u = v = -1 where the lens does not see the vertex.
  const float* TexCoords() const { return m_texCoords; }
  const int* Indices() const { return m_indices; }
  float LensCentreLongitude() const { return m_centreLongitude; }
  // The lens stack as last built (with the last depth-corrected scale).
  const TransformStack& Stack() const { return m_stack; }

 private:
  enum class Sector { kNone, k0, k90, k180, k270 };

  bool Masked(Sector sector, float lon, float lat) const;
  void Triangulate();

  TransformStack m_stack;
  float m_aspect;
  bool m_hardSeams;
  bool m_fourLens;
  float m_smallestDistance = 2.0f;  // squared, from the lens image centre
  float m_centreLongitude = 0.0f;   // longitude of the vertex nearest the lens centre
  int m_vertexCount = 0;
  int m_indexCount = 0;
  float m_positions[kVertexFloats];
  float m_texCoords[kVertexFloats];
  int m_indices[kMaxIndices];
};

}  // namespace vertiloom
