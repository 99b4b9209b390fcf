/*
 * Reports the renderer and version strings of the OpenGL context current on the calling thread, or
 * an empty string when glGetString returns null.
 */
#ifdef _WIN32
#include <windows.h>
#endif

#include <GL/gl.h>

#include "platform/headless_gl.h"

namespace qor_platform {

std::string HeadlessGl::Renderer() const {
  const auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return s ? s : "";
}

std::string HeadlessGl::Version() const {
  const auto* s = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return s ? s : "";
}

}  // namespace qor_platform
