// Fuzzes the whole parameter-text road into a lens build: the first byte
// picks the lens, the blend mode and the two mode flags, the rest is the
// text. No input may stall or crash the build.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh_generator.h"
#include "param_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int lensIndex = static_cast<int>(data[0] & 3);
  const int blendMode = (data[0] >> 2) & 1;
  const bool hardSeams = (data[0] >> 3) & 1;
  const bool fourLens = (data[0] >> 4) & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the exports take a C string
  auto generator = std::make_unique<vertiloom::MeshGenerator>(1.0f, hardSeams, fourLens);
  static const std::vector<float> noDepth;
  int vertices = 0, indices = 0;
  vertiloom::BuildFromParameterText(generator.get(), blendMode, lensIndex, 0.0f, text.c_str(), noDepth, &vertices,
                                    &indices);
  return 0;
}
