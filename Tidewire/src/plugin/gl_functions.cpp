#include "plugin/gl_functions.h"

#include <dlfcn.h>

#include <mutex>

namespace {

GlFunctions g_gl;
// Serialises loads (device events may come from any engine thread). A reload
// writes an entry only when its address changed, so the render thread's
// reads of an unchanged table never race with it.
std::mutex g_loadLock;

void* OpenGlLibrary() {
  static void* handle = [] {
    for (const char* name : {"libOpenGL.so.0", "libGL.so.1"}) {
      if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return static_cast<void*>(nullptr);
  }();
  return handle;
}

template <typename Fn>
void Resolve(void* library, const char* name, Fn* slot) {
  Fn fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (fn && *slot != fn) *slot = fn;
}

}  // namespace

bool GlFunctions::Complete() const {
  return GenTextures && BindTexture && TexParameterf && TexParameteri && TexImage2D && TexSubImage2D &&
         DeleteTextures && PixelStorei && GetIntegerv && GetError;
}

bool LoadGlFunctions() {
  std::lock_guard<std::mutex> lock(g_loadLock);
  void* library = OpenGlLibrary();
  if (!library) return false;
  Resolve(library, "glGenTextures", &g_gl.GenTextures);
  Resolve(library, "glBindTexture", &g_gl.BindTexture);
  Resolve(library, "glTexParameterf", &g_gl.TexParameterf);
  Resolve(library, "glTexParameteri", &g_gl.TexParameteri);
  Resolve(library, "glTexImage2D", &g_gl.TexImage2D);
  Resolve(library, "glTexSubImage2D", &g_gl.TexSubImage2D);
  Resolve(library, "glDeleteTextures", &g_gl.DeleteTextures);
  Resolve(library, "glPixelStorei", &g_gl.PixelStorei);
  Resolve(library, "glGetIntegerv", &g_gl.GetIntegerv);
  Resolve(library, "glGetError", &g_gl.GetError);
  Resolve(library, "glBindBuffer", &g_gl.BindBuffer);
  return g_gl.Complete();
}

const GlFunctions& Gl() { return g_gl; }
