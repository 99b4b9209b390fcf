/*
 * Turns one lens record into a textured mesh over the fixed grid. Build lays out the grid
 * positions and masks vertices by longitude sector. It projects the rest through the transform
 * stack into image coordinates and derives a blend weight from each vertex's squared distance to
 * the image centre. Triangulate then keeps only the triangles whose three corners are all covered.
 * Build records the longitude nearest the image centre, and Triangulate reads it to orient the
 * quad diagonals, so Triangulate runs only at the end of a build. An optional depth map changes
 * the field of view vertex by vertex through DepthCorrection.
 */
#include "mesh_generator.h"

#include <cmath>
#include <cstring>

namespace vertiloom {
namespace {

struct DepthPoint {
  double depth;
  double correction;  // degrees added to the lens field of view
};

// Calibration of the lens field of view against subject distance.
constexpr DepthPoint kDepthTable[] = {
    {0.3, -7.37}, {0.4, -5.51}, {0.5, -4.26}, {0.6, -3.28}, {0.7, -2.70}, {0.8, -2.13}, {0.9, -1.74},
    {1.0, -1.49}, {1.1, -1.28}, {1.2, -1.08}, {1.3, -0.86}, {1.5, -0.61}, {1.7, -0.31}, {2.0, -0.05},
    {2.5, 0.24},  {3.0, 0.46},  {4.0, 0.77},  {5.0, 0.83},  {7.0, 0.99},  {15.0, 1.35},
};
constexpr int kDepthPoints = sizeof(kDepthTable) / sizeof(kDepthTable[0]);

}  // namespace

// The value is interpolated linearly: k stops at the first point deeper than d. For example, d =
// 1.4 lies between 1.3 and 1.5 and gives -0.86 + 0.1 × 0.25 / 0.2 = -0.735. Depths below 0.3 give
// -7.37, and depths of 15 or more give 1.35.
double DepthCorrection(double d) {
  if (std::isnan(d)) return 0.0;
  if (d < kDepthTable[0].depth) return kDepthTable[0].correction;
  if (d >= kDepthTable[kDepthPoints - 1].depth) return kDepthTable[kDepthPoints - 1].correction;
  int k = 1;
  while (k < kDepthPoints - 1 && !(kDepthTable[k].depth > d)) ++k;
  const DepthPoint& lo = kDepthTable[k - 1];
  const DepthPoint& hi = kDepthTable[k];
  return lo.correction + (d - lo.depth) * (hi.correction - lo.correction) / (hi.depth - lo.depth);
}

MeshGenerator::MeshGenerator(float aspect, bool hardSeams, bool fourLens)
    : m_aspect(aspect), m_hardSeams(hardSeams), m_fourLens(fourLens) {
  std::memset(m_positions, 0, sizeof(m_positions));
  std::memset(m_texCoords, 0, sizeof(m_texCoords));
  std::memset(m_indices, 0, sizeof(m_indices));
}

// Returning true hides the vertex from this lens (texture -1, -1). With hard seams the longitude
// is split by sector, and fourLens hides nothing. With soft seams, k180 and k0 hide vertices only
// below latitude 90.
bool MeshGenerator::Masked(Sector sector, float lon, float lat) const {
  if (m_hardSeams) {
    if (m_fourLens) return false;
    switch (sector) {
      case Sector::k180: return lon > 90 && lon < 270;
      case Sector::k270: return lon > 180;
      case Sector::k0: return lon < 90 || lon > 270;
      case Sector::k90: return lon < 180;
      case Sector::kNone: return false;
    }
    return false;
  }
  switch (sector) {
    case Sector::k180: return lat < 90 && ((lon > 80 && lon < 180) || (lon > 180 && lon < 280));
    case Sector::k0: return lat < 90 && (lon < 100 || lon > 260);
    case Sector::k270: return (lon > 190.1f && lon < 270) || (lon > 270 && lon < 349.9f);
    case Sector::k90: return (lon > 9.9f && lon < 90) || (lon > 90 && lon < 169.9f);
    case Sector::kNone: return false;
  }
  return false;
}

int MeshGenerator::Build(int blendMode, float fovAdjust, const LensValues& in, const std::vector<float>& depth,
                         int* vertexCount, int* indexCount) {
  LensValues lens = in;
  lens.F = 0.0f;  // the lens-centre offsets are calibrated out by the camera
  lens.G = 0.0f;
  // A fovAdjust above 10 is an absolute field of view; otherwise it is added to V. So 0 keeps V,
  // and 2 with V = 200 gives 202.
  const float fov = fovAdjust > 10.0f ? fovAdjust : lens.V + fovAdjust;
  if (m_hardSeams) lens.S = 100.0f;
  const bool nadir = std::fabs(lens.P - 270.0f) < 0.0001f;
  // The square of S over the field of view is the outer edge of the blend, in squared texture
  // units. For example, S 180 over a field of view of 200 gives 0.9, so outer is 0.81.
  const float usable = lens.S / fov;
  const float usableSquared = usable * usable;

  Sector sector = Sector::kNone;
  // A yaw of 200 gives k180. Exactly 45, 135, 225 or 315 matches no test, so the sector stays
  // kNone and Masked hides nothing.
  if (std::fabs(lens.Y - 180.0f) < 45.0f) sector = Sector::k180;
  else if (std::fabs(lens.Y - 270.0f) < 45.0f) sector = Sector::k270;
  else if (lens.Y > 315.0f || lens.Y < 45.0f) sector = Sector::k0;
  else if (std::fabs(lens.Y - 90.0f) < 45.0f) sector = Sector::k90;

  LensSetup setup;
  setup.aspect = m_aspect;
  setup.fov = fov;
  setup.yaw = lens.Y;
  setup.pitch = lens.P;
  setup.roll = lens.R;
  setup.a = lens.A;
  setup.b = lens.B;
  setup.c = lens.C;
  setup.d = lens.D;
  setup.e = lens.E;
  setup.planeX = lens.X;
  setup.planeY = lens.U;
  setup.planeZ = lens.Z;
  setup.shearX = lens.M;
  setup.shearY = lens.N;
  // A failed stack build zeroes both counts and leaves the caller's counts untouched, so the copy
  // exports then move nothing.
  if (!m_stack.Build(setup)) {
    m_vertexCount = 0;
    m_indexCount = 0;
    return VERTILOOM_ERROR_NO_LENS_MATHS;
  }
  m_vertexCount = kVertexCount;
  if (vertexCount) *vertexCount = kVertexCount;

  // The arrays are zeroed again so that a second Build on the same generator starts from a clean
  // state.
  std::memset(m_positions, 0, sizeof(m_positions));
  std::memset(m_texCoords, 0, sizeof(m_texCoords));
  for (int i = 0; i < kVertexCount; ++i) {
    m_positions[3 * i] = static_cast<float>(2 * (i % kGridColumns));
    m_positions[3 * i + 1] = static_cast<float>(2 * (i / kGridColumns));
  }
  m_smallestDistance = 2.0f;

  // The map is used only when it covers every vertex.
  const bool useDepth = !depth.empty() && depth.size() >= static_cast<size_t>(kVertexCount);
  // Texture coordinates may lie slightly outside 0..1: by 0.0001 with hard seams and by 0.03
  // otherwise.
  const float rangeLow = m_hardSeams ? -0.0001f : -0.03f;
  const float rangeHigh = m_hardSeams ? 1.0001f : 1.03f;

  for (int i = 0; i < kVertexCount; ++i) {
    const int column = i % kGridColumns;
    const int row = i / kGridColumns;
    float* pos = &m_positions[3 * i];
    float* tex = &m_texCoords[3 * i];
    const float lon = pos[0];
    const float lat = pos[1];

    if (!nadir && Masked(sector, lon, lat)) {
      tex[0] = -1.0f;
      tex[1] = -1.0f;
      continue;
    }

    float outer = usableSquared;
    float inner;
    // inner is outer minus T percent; outer 0.81 with T 10 gives 0.71. Below latitude 90, outer
    // widens by up to 0.05 at latitude 0. Above latitude 90, the band scales with lat / 90 and
    // doubles at the top.
    if (nadir || blendMode == 1) {
      inner = outer - lens.T / 100.0f;
    } else if (lat < 90.0f) {
      outer = outer + 0.05f * (1.0f - lat / 90.0f);
      inner = outer - lens.T / 100.0f;
    } else {
      inner = outer - lens.T * (lat / 90.0f) / 100.0f;
    }

    // A vertex whose depth or projection is not a number is outside the lens:
    // it must neither index the table nor reach the texture coordinates.
    bool outside = false;
    if (useDepth) {
      // The map's rows run from the top while grid rows run from the bottom, so grid row 0 reads
      // map row 90.
      const float d = depth[static_cast<size_t>((kGridRows - 1 - row) * kGridColumns + column)];
      if (std::isnan(d)) outside = true;
      else m_stack.SetFieldOfView(static_cast<double>(fov) + DepthCorrection(d));
    }
    double xs = -1.0, ys = -1.0;
    if (!outside) {
      // Longitude 180 with latitude 90 maps to (0, 0), and latitude 0 gives 0.5.
      m_stack.Map(lon / 180.0 - 1.0, (1.0 - lat / 180.0) - 0.5, &xs, &ys);
      xs += m_aspect / 2.0;
      ys += 0.5;
      if (!std::isfinite(xs) || !std::isfinite(ys)) outside = true;
    }
    float u = -1.0f, v = -1.0f;
    if (!outside) {
      // u divides the image x by the aspect; v is flipped, so ys 0 gives v 1.
      u = static_cast<float>(xs / m_aspect);
      v = static_cast<float>(1.0 - ys);
      outside = !std::isfinite(u) || !std::isfinite(v);  // a zero aspect
    }
    if (outside) {
      tex[0] = -1.0f;
      tex[1] = -1.0f;
      tex[2] = 0.0f;
      if (!nadir && lat < 2.0001f) pos[1] = 0.0f;
      continue;
    }
    const float r2 = (u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f);
    // r2 is computed before this reset, so a vertex out of range still gets a blend weight and can
    // still become the centre.
    if (u < rangeLow || u > rangeHigh || v < rangeLow || v > rangeHigh) {
      u = -1.0f;
      v = -1.0f;
    }
    float alpha = 1.0f;
    // The weight is 1 at inner and falls to 0 two thirds of the way to outer. With inner 0.71 and
    // outer 0.81, r2 = 0.76 gives 0.25.
    if (r2 > inner) alpha = (1.0f - (r2 - inner) / (outer - inner)) * 1.5f - 0.5f;
    if (!(alpha >= 0.0f)) alpha = 0.0f;  // also a NaN from a degenerate blend width
    if (alpha > 1.0f) alpha = 1.0f;
    // Ties keep the vertex that comes first in grid order.
    if (r2 < m_smallestDistance) {
      m_smallestDistance = r2;
      m_centreLongitude = lon;
    }

    if (!m_hardSeams && !nadir) {
      // A k90 lens at full weight fades near its seams: longitude 180 gives 0.5, 355 gives 0.75
      // and 5 gives 0.25.
      if (sector == Sector::k90 && alpha > 0.9999f) {
        if (lon > 90.0f && lon < 190.0f) alpha = (lon - 170.0f) / 20.0f;
        else if (lon > 350.0f) alpha = 1.0f - (lon - 350.0f) / 20.0f;
        else if (lon < 10.0f) alpha = (10.0f - lon) / 20.0f;
      }
      if (lat < 90.0f && alpha > 0.0001f) {
        if (sector == Sector::k180) {
          // Below the equator, a k180 lens fades toward longitude 80: at 70 its weight is halved.
          if (lon > 60.0f && lon < 180.0f) alpha *= 1.0f - (lon - 60.0f) / 20.0f;
          else if (lon > 180.0f && lon < 300.0f) alpha *= 1.0f - (300.0f - lon) / 20.0f;
        } else if (sector == Sector::k0) {
          if (lon < 120.0f) alpha *= 1.0f - (120.0f - lon) / 20.0f;
          else if (lon > 240.0f) alpha *= 1.0f - (lon - 240.0f) / 20.0f;
        }
      }
    }
    tex[0] = u;
    tex[1] = v;
    tex[2] = alpha;

    // The two bottom rows meet at the pole so the lens closes the nadir.
    if (!nadir && lat < 2.0001f) pos[1] = 0.0f;
  }

  Triangulate();
  if (indexCount) *indexCount = m_indexCount;
  return 0;
}

void MeshGenerator::Triangulate() {
  const float centre = m_centreLongitude;
  int n = 0;
  // A vertex counts as covered when u is not the -1 marker.
  auto covered = [this](int vertex) { return m_texCoords[3 * vertex] > -0.5f; };
  auto emit = [&](int a, int b, int c) {
    if (covered(a) && covered(b) && covered(c)) {
      m_indices[n++] = a;
      m_indices[n++] = b;
      m_indices[n++] = c;
    }
  };
  for (int r = 0; r < kGridRows - 1; ++r) {
    for (int c = 0; c < kGridColumns - 1; ++c) {
      const int a = r * kGridColumns + c;
      const float lon = m_positions[3 * a];
      const float lat = m_positions[3 * a + 1];
      // The quad diagonal follows the lens: it flips across the meridian
      // opposite the lens centre and between the hemispheres.
      bool flag;
      // flag marks the half-circle that begins at the centre and runs forward. A centre of 100
      // marks longitudes 100..280, and a centre of 270 marks longitudes outside 90..270.
      if (centre > 180.0f) flag = !(lon > centre - 180.0f && lon < centre);
      else flag = lon > centre && lon < centre + 180.0f;
      if (lat < 90.0f) flag = !flag;
      if (flag) {
        // a is the quad's lower-left corner. When flag is set, the quad is split along a to a +
        // kGridColumns + 1, otherwise along a + 1 to a + kGridColumns. Each quad adds at most 6
        // indices, so n never exceeds kMaxIndices.
        emit(a, a + kGridColumns, a + kGridColumns + 1);
        emit(a, a + kGridColumns + 1, a + 1);
      } else {
        emit(a, a + kGridColumns, a + 1);
        emit(a + kGridColumns, a + kGridColumns + 1, a + 1);
      }
    }
  }
  m_indexCount = n;
}

}  // namespace vertiloom
