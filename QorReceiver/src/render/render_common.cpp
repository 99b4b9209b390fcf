/*
 * Helpers shared by the texture renderers: a logged refusal of the Android texture query, and
 * blackening a 32-bit texture outside the picture.
 */
#include "render/render_common.h"

#include <cstring>

#include "core/qor_records.h"
#include "tamrel_logger.h"

int RefuseAndroidTextureId(const char* function) {
  TAMREL_LOG(TAMREL_LOG_ERROR, function, "unexpected call: this function is only valid on android");
  return -1;
}

void ClearOutsidePicture(uint8_t* rows, size_t pitch, int width, int height, UINT textureWidth, UINT textureHeight) {
  const size_t pictureBytes = static_cast<size_t>(width) * 4;
  const size_t textureBytes = static_cast<size_t>(textureWidth) * 4;
  if (textureBytes > pictureBytes) {
    for (int y = 0; y < height; ++y)
      std::memset(rows + static_cast<size_t>(y) * pitch + pictureBytes, 0, textureBytes - pictureBytes);
  }
  // Rows below the picture are zeroed across the whole texture width; e.g. height 1080 in a
  // 1088-row texture clears 8 rows.
  for (UINT y = static_cast<UINT>(height); y < textureHeight; ++y) std::memset(rows + y * pitch, 0, textureBytes);
}
