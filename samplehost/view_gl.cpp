/*
 * Looks up the viewer's GL entry points and builds the objects every drawing part shares: shader
 * programs from two GLSL sources, and textures paired with framebuffers to render into.
 * LoadGlCalls fills each pointer named in the call list and collects the names it could not find.
 * BuildProgram compiles each stage through Compile, links them and on any failure returns 0 with
 * the log in *error. MakeRenderTarget and FreeRenderTarget create and release a texture and its
 * framebuffer as a pair, leaving the target zeroed when it cannot be made. All of it runs on the
 * thread whose context is current.
 */
#include "view_gl.h"

#include <vector>

#include "platform/gl_proc.h"

namespace samplehost {

bool LoadGlCalls(GlCalls* gl, std::string* missing) {
  // Cleared first so the result reflects only this call; the ", " separator goes only before the
  // second and later names, giving for two failures "glA, glB".
  missing->clear();
#define QOR_VIEW_GL_LOOKUP(ret, name, params)                                                   \
  gl->name = reinterpret_cast<ret(APIENTRY*) params>(qor_platform::GlProcAddress("gl" #name)); \
  if (!gl->name) *missing += std::string(missing->empty() ? "" : ", ") + "gl" #name;
  // Expands into one lookup per entry; a failed lookup does not stop the rest, so *missing names
  // every absent call, not just the first.
  QOR_VIEW_GL_CALLS(QOR_VIEW_GL_LOOKUP)
#undef QOR_VIEW_GL_LOOKUP
  return missing->empty();
}

namespace {

std::string ShaderLog(const GlCalls& gl, GLuint shader) {
  GLint size = 0;
  gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &size);
  // GL_INFO_LOG_LENGTH counts the terminating NUL and may be 0; at least one zeroed byte keeps
  // log.data() a valid, possibly empty, C string.
  std::vector<GLchar> log(static_cast<size_t>(size > 1 ? size : 1), 0);
  gl.GetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
  return log.data();
}

GLuint Compile(const GlCalls& gl, GLenum type, const char* source, std::string* error) {
  GLuint shader = gl.CreateShader(type);
  gl.ShaderSource(shader, 1, &source, nullptr);
  gl.CompileShader(shader);
  GLint ok = GL_FALSE;
  gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // The stage name prefixes the log so the message says which source failed; the shader is deleted
  // and 0, never a valid name, tells the caller.
  if (ok != GL_TRUE) {
    *error = std::string(type == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader: " + ShaderLog(gl, shader);
    gl.DeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

GLuint BuildProgram(const GlCalls& gl, const char* vertexSource, const char* fragmentSource, std::string* error) {
  GLuint vertex = Compile(gl, GL_VERTEX_SHADER, vertexSource, error);
  if (!vertex) return 0;
  GLuint fragment = Compile(gl, GL_FRAGMENT_SHADER, fragmentSource, error);
  // The already compiled vertex shader is deleted here so a fragment failure leaks nothing.
  if (!fragment) {
    gl.DeleteShader(vertex);
    return 0;
  }
  GLuint program = gl.CreateProgram();
  gl.AttachShader(program, vertex);
  gl.AttachShader(program, fragment);
  gl.LinkProgram(program);
  // Deleting attached shaders only flags them; GL frees them with the program, which keeps its
  // linked code.
  gl.DeleteShader(vertex);
  gl.DeleteShader(fragment);
  GLint ok = GL_FALSE;
  gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint size = 0;
    gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &size);
    std::vector<GLchar> log(static_cast<size_t>(size > 1 ? size : 1), 0);
    gl.GetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
    *error = std::string("program: ") + log.data();
    gl.DeleteProgram(program);
    return 0;
  }
  return program;
}

bool MakeRenderTarget(const GlCalls& gl, GLint internalFormat, int width, int height, RenderTarget* target,
                      std::string* error) {
  // Any earlier texture and framebuffer are released first, so calling this again on a resize
  // replaces the target instead of leaking it.
  FreeRenderTarget(gl, target);
  gl.GenTextures(1, &target->texture);
  gl.BindTexture(GL_TEXTURE_2D, target->texture);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Float formats take GL_FLOAT; with no pixel data uploaded the type only has to be a legal
  // pairing with GL_RGBA.
  const bool floating = internalFormat == GL_RGBA16F || internalFormat == GL_RGBA32F;
  gl.TexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, GL_RGBA, floating ? GL_FLOAT : GL_UNSIGNED_BYTE,
                nullptr);
  gl.BindTexture(GL_TEXTURE_2D, 0);
  gl.GenFramebuffers(1, &target->framebuffer);
  gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
  gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target->texture, 0);
  const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
  // Leaves framebuffer 0 bound whatever was bound before, so callers that draw elsewhere rebind
  // their own.
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    *error = "the driver cannot draw into a " + std::to_string(width) + "x" + std::to_string(height) +
             " texture of format 0x" + [&] {
               char hex[16];
               // The format is printed in lowercase hex without leading zeros, after the literal
               // "0x".
               std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(internalFormat));
               return std::string(hex);
             }();
    FreeRenderTarget(gl, target);
    return false;
  }
  // Sizes are set only on success, so a caller comparing them with the wanted size tries again on
  // its next call after a failure.
  target->width = width;
  target->height = height;
  return true;
}

void FreeRenderTarget(const GlCalls& gl, RenderTarget* target) {
  if (target->framebuffer) gl.DeleteFramebuffers(1, &target->framebuffer);
  if (target->texture) gl.DeleteTextures(1, &target->texture);
  *target = RenderTarget();
}

}  // namespace samplehost
