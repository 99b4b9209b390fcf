// The OpenGL entry points of the plug-in, loaded on every initialize event of
// the graphics device (whatever the renderer) from the process's OpenGL
// library. The plug-in links no OpenGL library: the engine has one loaded and
// its context current on the render thread, where every call is made.
#pragma once
#include <GL/gl.h>

struct GlFunctions {
  void (*GenTextures)(GLsizei n, GLuint* textures) = nullptr;
  void (*BindTexture)(GLenum target, GLuint texture) = nullptr;
  void (*TexParameterf)(GLenum target, GLenum name, GLfloat value) = nullptr;
  void (*TexParameteri)(GLenum target, GLenum name, GLint value) = nullptr;
  void (*TexImage2D)(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border,
                     GLenum format, GLenum type, const void* pixels) = nullptr;
  void (*TexSubImage2D)(GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                        GLenum type, const void* pixels) = nullptr;
  void (*DeleteTextures)(GLsizei n, const GLuint* textures) = nullptr;
  void (*PixelStorei)(GLenum name, GLint value) = nullptr;
  void (*GetIntegerv)(GLenum name, GLint* value) = nullptr;
  GLenum (*GetError)(void) = nullptr;
  // Optional (OpenGL 1.5): lets an upload step past a pixel-unpack buffer
  // the engine left bound.
  void (*BindBuffer)(GLenum target, GLuint buffer) = nullptr;

  // Every entry point above but the optional ones was found.
  bool Complete() const;
};

// Resolves the entry points (qor_platform::GlProcAddress: the process's
// OpenGL library, on Windows for the context current); false when some are
// missing, in which case the ones found stay usable. Called from the
// device-event handler.
bool LoadGlFunctions();
// The table; entries are null until a load found them. Read on the render
// thread only.
const GlFunctions& Gl();
