// OpenGL entry points of the process's OpenGL library, for a library that
// draws into a context the host made current and links no OpenGL library
// itself (the live plug-in). Linux: libOpenGL.so.0, else libGL.so.1, each
// opened once (dlopen) and asked with dlsym. Windows: wglGetProcAddress,
// which answers for the context current on the calling thread, and
// opengl32.dll's own exports for the OpenGL 1.1 calls, which it does not
// answer.
#pragma once

namespace qor_platform {

// The entry point, or null when the library or the name is missing.
void* GlProcAddress(const char* name);

// The OpenGL context current on the calling thread (EGL's, else GLX's on
// Linux; WGL's on Windows), or null when none is: names of GL objects mean
// something only in the context that made them.
void* CurrentGlContext();

}  // namespace qor_platform
