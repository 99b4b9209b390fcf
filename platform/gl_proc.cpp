// Linux form: dlopen of the OpenGL library the engine has loaded.
#include "platform/gl_proc.h"

#include <dlfcn.h>

#include <initializer_list>

namespace qor_platform {

void* GlProcAddress(const char* name) {
  // Opened once, on the first call; the first of the two names that loads is kept, and if neither
  // loads every later lookup returns null.
  static void* library = [] {
    for (const char* file : {"libOpenGL.so.0", "libGL.so.1"}) {
      if (void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL)) return handle;
    }
    return static_cast<void*>(nullptr);
  }();
  return library ? dlsym(library, name) : nullptr;
}

void* CurrentGlContext() {
  using CurrentFn = void* (*)();
  static CurrentFn egl = [] {
    void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<CurrentFn>(dlsym(library, "eglGetCurrentContext")) : nullptr;
  }();
  static CurrentFn glx = reinterpret_cast<CurrentFn>(GlProcAddress("glXGetCurrentContext"));
  // EGL's current context is asked first; GLX is asked only when EGL reports none, so a process
  // whose context came from GLX still gets it.
  void* context = egl ? egl() : nullptr;
  if (!context && glx) context = glx();
  return context;
}

}  // namespace qor_platform
