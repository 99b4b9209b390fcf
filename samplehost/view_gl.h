// The OpenGL 3.3 core calls of the viewer, looked up once the viewer's
// context is current (platform/gl_proc.h: the OpenGL library on Linux,
// wglGetProcAddress on Windows), and the few helpers every drawing part
// uses. The viewer draws on one thread, the one whose context is current.
#pragma once
#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

#ifndef APIENTRY
#define APIENTRY
#endif

namespace samplehost {

// The viewer's GL calls as an X-macro list, one entry per call: return type, name without its "gl"
// prefix, and the parenthesised parameter list, which passes as a single macro argument because
// commas inside parentheses do not split it. GlCalls expands the list into pointer members and
// LoadGlCalls into lookups of "gl" plus the name, so adding a call needs one entry here and both
// sides follow. A name that does not match a GL function after the prefix fails the lookup, and
// LoadGlCalls reports it among the missing. Entries whose parameters run long continue on a second
// line with a backslash.
#define QOR_VIEW_GL_CALLS(X)                                                                             \
  X(GLuint, CreateShader, (GLenum type))                                                                 \
  X(void, ShaderSource, (GLuint shader, GLsizei count, const GLchar* const* text, const GLint* length))   \
  X(void, CompileShader, (GLuint shader))                                                                \
  X(void, GetShaderiv, (GLuint shader, GLenum name, GLint* value))                                       \
  X(void, GetShaderInfoLog, (GLuint shader, GLsizei size, GLsizei* length, GLchar* log))                 \
  X(void, DeleteShader, (GLuint shader))                                                                 \
  X(GLuint, CreateProgram, (void))                                                                       \
  X(void, AttachShader, (GLuint program, GLuint shader))                                                 \
  X(void, LinkProgram, (GLuint program))                                                                 \
  X(void, GetProgramiv, (GLuint program, GLenum name, GLint* value))                                     \
  X(void, GetProgramInfoLog, (GLuint program, GLsizei size, GLsizei* length, GLchar* log))               \
  X(void, DeleteProgram, (GLuint program))                                                               \
  X(void, UseProgram, (GLuint program))                                                                  \
  X(GLint, GetUniformLocation, (GLuint program, const GLchar* name))                                     \
  X(void, Uniform1i, (GLint location, GLint v))                                                          \
  X(void, Uniform2f, (GLint location, GLfloat x, GLfloat y))                                             \
  X(void, Uniform4i, (GLint location, GLint x, GLint y, GLint z, GLint w))                               \
  X(void, UniformMatrix3fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value))  \
  X(void, GenVertexArrays, (GLsizei n, GLuint * arrays))                                                 \
  X(void, BindVertexArray, (GLuint array))                                                               \
  X(void, DeleteVertexArrays, (GLsizei n, const GLuint* arrays))                                         \
  X(void, GenBuffers, (GLsizei n, GLuint * buffers))                                                     \
  X(void, BindBuffer, (GLenum target, GLuint buffer))                                                    \
  X(void, BufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage))                  \
  X(void, DeleteBuffers, (GLsizei n, const GLuint* buffers))                                             \
  X(void, VertexAttribPointer,                                                                           \
    (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* offset))   \
  X(void, EnableVertexAttribArray, (GLuint index))                                                       \
  X(void, DrawArrays, (GLenum mode, GLint first, GLsizei count))                                         \
  X(void, DrawElements, (GLenum mode, GLsizei count, GLenum type, const void* offset))                   \
  X(void, GenFramebuffers, (GLsizei n, GLuint * framebuffers))                                           \
  X(void, BindFramebuffer, (GLenum target, GLuint framebuffer))                                          \
  X(void, FramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture,     \
                                 GLint level))                                                           \
  X(GLenum, CheckFramebufferStatus, (GLenum target))                                                     \
  X(void, DeleteFramebuffers, (GLsizei n, const GLuint* framebuffers))                                   \
  X(void, ActiveTexture, (GLenum unit))                                                                  \
  X(void, BindTexture, (GLenum target, GLuint texture))                                                  \
  X(void, GenTextures, (GLsizei n, GLuint * textures))                                                   \
  X(void, DeleteTextures, (GLsizei n, const GLuint* textures))                                           \
  X(void, TexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,  \
                       GLint border, GLenum format, GLenum type, const void* pixels))                    \
  X(void, TexParameteri, (GLenum target, GLenum name, GLint value))                                      \
  X(void, GetTexLevelParameteriv, (GLenum target, GLint level, GLenum name, GLint * value))              \
  X(void, GenSamplers, (GLsizei n, GLuint * samplers))                                                   \
  X(void, BindSampler, (GLuint unit, GLuint sampler))                                                    \
  X(void, SamplerParameteri, (GLuint sampler, GLenum name, GLint value))                                 \
  X(void, DeleteSamplers, (GLsizei n, const GLuint* samplers))                                           \
  X(void, Viewport, (GLint x, GLint y, GLsizei width, GLsizei height))                                   \
  X(void, ClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a))                                      \
  X(void, Clear, (GLbitfield mask))                                                                      \
  X(void, Enable, (GLenum capability))                                                                   \
  X(void, Disable, (GLenum capability))                                                                  \
  X(void, BlendFunc, (GLenum source, GLenum destination))                                                \
  X(void, BlendEquation, (GLenum mode))                                                                  \
  X(void, ReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,      \
                       void* pixels))                                                                    \
  X(void, PixelStorei, (GLenum name, GLint value))                                                       \
  X(void, GetIntegerv, (GLenum name, GLint * value))                                                     \
  X(const GLubyte*, GetString, (GLenum name))                                                            \
  X(void, Finish, (void))

// A table of function pointers, all null until LoadGlCalls succeeds; calling through a null member
// crashes, so nothing may draw before LoadGlCalls returns true. The views keep a const pointer to
// it, so the table must outlive EquirectView and LensView.
struct GlCalls {
// Each entry becomes a member of the form ret (APIENTRY* name) params = nullptr; APIENTRY carries
// the calling convention on Windows and is defined empty above where the headers do not provide
// it.
#define QOR_VIEW_GL_MEMBER(ret, name, params) ret(APIENTRY* name) params = nullptr;
  QOR_VIEW_GL_CALLS(QOR_VIEW_GL_MEMBER)
#undef QOR_VIEW_GL_MEMBER
};

// Looks every call up in the context current on this thread; false with
// the names that are missing.
bool LoadGlCalls(GlCalls* gl, std::string* missing);

// A program of a vertex and a fragment shader (GLSL 330 core); 0 with the
// compiler's or linker's log in *error.
GLuint BuildProgram(const GlCalls& gl, const char* vertexSource, const char* fragmentSource, std::string* error);

// A texture of `internalFormat` at width x height, sampled nearest and
// clamped, with nothing in it, as a colour target of a framebuffer of its
// own. Both are 0 when the driver cannot render into that format.
struct RenderTarget {
  // The colour attachment; the views sample it with texelFetch after drawing into it.
  GLuint texture = 0;
  // The framebuffer whose only attachment is texture.
  GLuint framebuffer = 0;
  // 0 until MakeRenderTarget succeeds; LensView::DrawSphere compares width and height with the
  // view's size to decide whether to remake the target.
  int width = 0;
  int height = 0;
};
// Replaces whatever *target held; on failure returns false with the size and the format in hex in
// *error, and leaves the target zeroed.
bool MakeRenderTarget(const GlCalls& gl, GLint internalFormat, int width, int height, RenderTarget* target,
                      std::string* error);
// Deletes only nonzero names, so it may be called on an empty target, and leaves every field 0.
void FreeRenderTarget(const GlCalls& gl, RenderTarget* target);

}  // namespace samplehost
