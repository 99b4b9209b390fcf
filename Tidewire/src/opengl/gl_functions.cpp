#include "opengl/gl_functions.h"

#include <mutex>

#include "platform/gl_proc.h"

namespace {

GlFunctions g_gl;
// Serialises loads (device events may come from any engine thread). A reload
// writes an entry only when its address changed, so the render thread's
// reads of an unchanged table never race with it.
std::mutex g_loadLock;

template <typename Fn>
void Resolve(const char* name, Fn* slot) {
  Fn fn = reinterpret_cast<Fn>(qor_platform::GlProcAddress(name));
  if (fn && *slot != fn) *slot = fn;
}

}  // namespace

bool GlFunctions::Complete() const {
  return GenTextures && BindTexture && TexParameterf && TexParameteri && TexImage2D && TexSubImage2D &&
         DeleteTextures && PixelStorei && GetIntegerv && GetError;
}

bool LoadGlFunctions() {
  std::lock_guard<std::mutex> lock(g_loadLock);
  Resolve("glGenTextures", &g_gl.GenTextures);
  Resolve("glBindTexture", &g_gl.BindTexture);
  Resolve("glTexParameterf", &g_gl.TexParameterf);
  Resolve("glTexParameteri", &g_gl.TexParameteri);
  Resolve("glTexImage2D", &g_gl.TexImage2D);
  Resolve("glTexSubImage2D", &g_gl.TexSubImage2D);
  Resolve("glDeleteTextures", &g_gl.DeleteTextures);
  Resolve("glPixelStorei", &g_gl.PixelStorei);
  Resolve("glGetIntegerv", &g_gl.GetIntegerv);
  Resolve("glGetError", &g_gl.GetError);
  Resolve("glBindBuffer", &g_gl.BindBuffer);
  return g_gl.Complete();
}

const GlFunctions& Gl() { return g_gl; }
