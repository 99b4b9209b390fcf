// The stabilization grid and the rolling-shutter texture: both work on the
// bare 181 x 91 grid and use neither the kept generator nor the depth map.
#pragma once
#include <vector>

namespace vertiloom {

constexpr int kRollingShutterLenses = 4;

void FillStabilizationMesh(std::vector<float>* positions, std::vector<float>* directions, std::vector<int>* indices);

// False (pixels untouched) when a lens vector holds fewer than 49413 floats.
bool FillRollingShutterTexture(const std::vector<float>* lensTexCoords, unsigned char* pixels);

}  // namespace vertiloom
