#include "stabilization.h"

#include <cmath>

#include "mesh_generator.h"

namespace vertiloom {

void FillStabilizationMesh(std::vector<float>* positions, std::vector<float>* directions, std::vector<int>* indices) {
  constexpr double kPi = 3.14159265358979323846;
  if (positions) positions->assign(kVertexFloats, 0.0f);
  if (directions) directions->assign(kVertexFloats, 0.0f);
  for (int i = 0; i < kVertexCount; ++i) {
    const float longitude = static_cast<float>(2 * (i % kGridColumns));
    const float latitude = static_cast<float>(2 * (i / kGridColumns));
    if (positions) {
      (*positions)[3 * i] = longitude;
      (*positions)[3 * i + 1] = latitude;
    }
    if (directions) {
      // Latitude 0 looks straight down (0, -1, 0), latitude 180 straight up.
      const float lon = static_cast<float>(2.0 * kPi * (longitude / 360.0));
      const float lat = static_cast<float>(kPi * (latitude / 180.0) - kPi / 2.0);
      (*directions)[3 * i] = -std::cos(lat) * std::sin(lon);
      (*directions)[3 * i + 1] = std::sin(lat);
      (*directions)[3 * i + 2] = std::cos(lat) * std::cos(lon);
    }
  }
  if (indices) {
    indices->assign(kMaxIndices, 0);
    int n = 0;
    for (int r = 0; r < kGridRows - 1; ++r) {
      for (int c = 0; c < kGridColumns - 1; ++c) {
        const int a = r * kGridColumns + c;
        const int quad[6] = {a, a + kGridColumns, a + kGridColumns + 1, a, a + kGridColumns + 1, a + 1};
        for (int q : quad) (*indices)[n++] = q;
      }
    }
  }
}

bool FillRollingShutterTexture(const std::vector<float>* lenses, unsigned char* pixels) {
  if (!lenses || !pixels) return false;
  for (int lens = 0; lens < kRollingShutterLenses; ++lens) {
    if (lenses[lens].size() < static_cast<size_t>(kVertexFloats)) return false;
  }
  // Later lenses in this order are blended over the earlier ones; lenses 2
  // and 3 scan their image the other way round.
  static const int kOrder[kRollingShutterLenses] = {2, 3, 1, 0};
  for (int i = 0; i < kVertexCount; ++i) {
    float x = 0.0f;
    for (int lens : kOrder) {
      const float u = lenses[lens][3 * i];
      const float alpha = lenses[lens][3 * i + 2];
      if (u > 0.0f) {
        const float w = lens >= 2 ? 1.0f - u : u;
        x = w * alpha + x * (1.0f - alpha);
      }
    }
    // Texture u reaches 1.03 near lens edges: the capture time saturates
    // instead of wrapping around to an early row.
    if (!(x >= 0.0f)) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    pixels[4 * i] = static_cast<unsigned char>(static_cast<int>(x * 255.0f));
  }
  return true;
}

}  // namespace vertiloom
