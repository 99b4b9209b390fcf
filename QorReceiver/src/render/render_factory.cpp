// The renderer for the host's graphics renderer code (UnityGfxRenderer).
// Nothing includes this file's makers but the player (core/components.h).
#include "core/components.h"
#include "render/d3d11_render.h"
#include "render/d3d12_render.h"
#include "render/d3d9_render.h"
#include "render/opengl_render.h"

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
