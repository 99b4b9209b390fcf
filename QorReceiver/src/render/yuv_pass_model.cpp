/*
 * Runs the Direct3D conversion pass on the CPU for each target pixel: luma and chroma are read as
 * a clamping point sampler reads them, converted by the block route, and written as BGRA with
 * opaque alpha.
 */
#include "render/yuv_pass_model.h"

#ifndef _WIN32
#include <algorithm>
#include <cstddef>
#include <cstdint>

void RunYuvPassModel(const QorYuvCoefficients& c, int lastColumn, int lastRow, bool nv12,
                     const qor_platform::ShaderModelCall& call) {
  const qor_platform::ShaderPlane& y = call.planes[0];
  const qor_platform::ShaderPlane& u = call.planes[1];
  const qor_platform::ShaderPlane& v = call.planes[2];
  // A texel read as a point-sampling, clamping sampler reads it; 0 outside
  // a plane that is not bound.
  auto at = [](const qor_platform::ShaderPlane& plane, int x, int row, int channel) -> int {
    if (!plane.rows || channel >= plane.bytesPerPixel) return 0;
    x = std::clamp(x, 0, plane.width - 1);
    row = std::clamp(row, 0, plane.height - 1);
    return plane.rows[static_cast<size_t>(row) * plane.pitch + static_cast<size_t>(x) * plane.bytesPerPixel + channel];
  };
  for (int row = 0; row < call.height; ++row) {
    uint8_t* out = call.target + static_cast<size_t>(row) * call.targetPitch;
    for (int x = 0; x < call.width; ++x) {
      // Chroma is at half resolution both ways and held to the pass's last sample, e.g. pixel 7 on
      // row 5 reads chroma (3, 2).
      const int cx = std::min(x >> 1, lastColumn), cy = std::min(row >> 1, lastRow);
      int cu, cv;
      if (nv12) {
        cu = at(u, cx, cy, 0);
        cv = at(u, cx, cy, 1);
        // On even NV12 rows the chroma is the rounded mean with the chroma row above; row 0
        // averages chroma row 0 with itself.
        if ((row & 1) == 0) {
          cu = (cu + at(u, cx, std::max(cy - 1, 0), 0) + 1) >> 1;
          cv = (cv + at(u, cx, std::max(cy - 1, 0), 1) + 1) >> 1;
        }
      } else {
        cu = at(u, cx, cy, 0);
        cv = at(v, cx, cy, 0);
      }
      uint8_t rgb[3];
      YuvToRgb(c, QorYuvRoute::kBlock, at(y, x, row, 0), cu, cv, rgb);
      out[x * 4 + 0] = rgb[2];
      out[x * 4 + 1] = rgb[1];
      out[x * 4 + 2] = rgb[0];
      out[x * 4 + 3] = 255;
    }
  }
}
#endif
