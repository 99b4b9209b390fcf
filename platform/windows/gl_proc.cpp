// Windows form: wglGetProcAddress, then opengl32.dll.
#include "platform/gl_proc.h"

#include <windows.h>

#include <cstdint>

namespace qor_platform {

void* GlProcAddress(const char* name) {
  // wglGetProcAddress answers null, or on some drivers 1, 2, 3 or -1, for a
  // name it does not give out, which includes every OpenGL 1.1 call.
  const intptr_t found = reinterpret_cast<intptr_t>(::wglGetProcAddress(name));
  if (found != 0 && found != 1 && found != 2 && found != 3 && found != -1) return reinterpret_cast<void*>(found);
  static HMODULE opengl = ::LoadLibraryExW(L"opengl32.dll", nullptr, 0);
  return opengl ? reinterpret_cast<void*>(::GetProcAddress(opengl, name)) : nullptr;
}

void* CurrentGlContext() { return reinterpret_cast<void*>(::wglGetCurrentContext()); }

}  // namespace qor_platform
