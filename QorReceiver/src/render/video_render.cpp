// The renderer for the host's graphics renderer code (UnityGfxRenderer).
#include <cstring>

#include "core/components.h"
#include "render/d3d11_render.h"
#include "render/d3d12_render.h"
#include "render/d3d9_render.h"
#include "render/opengl_render.h"
#include "render/video_render.h"
#include "tamrel_logger.h"

// Maps the host's renderer type number to a newly allocated renderer; a null result means no
// renderer exists for that type.
IQorVideoRender* CreateVideoRenderForType(int rendererType) {
  switch (rendererType) {
    case 1:  // Direct3D 9
      return new CQorD3d9Render();
    case 2:  // Direct3D 11
      return new CQorD3d11Render();
    case 8:   // OpenGL ES 2
    case 11:  // OpenGL ES 3
    case 17:  // OpenGL core
      return new CQorOpenglCoreRender();
    case 18:  // Direct3D 12: accepted, nothing is drawn
      return new CQorD3d12Render();
    default:  // 4 none, 16 Metal, and anything else
      return nullptr;
  }
}

// Answers -1 unconditionally after logging the refusal under the caller's name, so a renderer's
// Android texture query can forward straight to this.
int RefuseAndroidTextureId(const char* function) {
  TAMREL_LOG(TAMREL_LOG_ERROR, function, "unexpected call: this function is only valid on android");
  return -1;
}

void ClearOutsidePicture(uint8_t* rows, size_t pitch, int width, int height, UINT textureWidth, UINT textureHeight) {
  const size_t pictureBytes = static_cast<size_t>(width) * 4;
  const size_t textureBytes = static_cast<size_t>(textureWidth) * 4;
  // Only when the texture is wider than the picture is each picture row zeroed from its last pixel
  // to the texture's width; e.g. 1000 of 1024 pixels clears 24 x 4 = 96 bytes per row.
  if (textureBytes > pictureBytes) {
    for (int y = 0; y < height; ++y)
      std::memset(rows + static_cast<size_t>(y) * pitch + pictureBytes, 0, textureBytes - pictureBytes);
  }
  for (UINT y = static_cast<UINT>(height); y < textureHeight; ++y) std::memset(rows + y * pitch, 0, textureBytes);
}
