/*
 * Converts a decoded YUV picture into the host's RGBA texture with one fragment-shader draw in the
 * host's OpenGL context. Make fetches the OpenGL 3.0 entry points once (Calls), deletes objects
 * queued for the current context, builds a planar and an NV12 program from the first GLSL version
 * that compiles both, and makes a framebuffer, a vertex array and three plane textures. Draw saves
 * the host's state in a SavedState, uploads the planes, attaches the host's texture, sets the
 * coefficient uniforms and draws one triangle; the SavedState destructor restores the state on
 * every return. Release deletes the objects when their context is current and otherwise queues
 * them in g_pending for the next Make or Draw in that context.
 */
#include "render/gl_yuv_pass.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl_proc.h"
#include "render/yuv_coefficients.h"
#include "tamrel_logger.h"

namespace {

// Beyond OpenGL 1.1's header: the values of OpenGL 3.0 / ES 3.0.
constexpr GLenum kR8 = 0x8229, kRg8 = 0x822B, kRed = 0x1903, kRg = 0x8227;
// The pass binds both framebuffer targets at once through kFramebuffer, while SavedState reads and
// puts back the draw and read bindings separately.
constexpr GLenum kFramebuffer = 0x8D40, kReadFramebuffer = 0x8CA8, kDrawFramebuffer = 0x8CA9;
constexpr GLenum kDrawFramebufferBinding = 0x8CA6, kReadFramebufferBinding = 0x8CAA;
constexpr GLenum kColorAttachment0 = 0x8CE0, kFramebufferComplete = 0x8CD5;
constexpr GLenum kTexture0 = 0x84C0, kActiveTexture = 0x84E0;
// Bindings that SavedState reads with glGetIntegerv before the pass changes them.
constexpr GLenum kCurrentProgram = 0x8B8D, kVertexArrayBinding = 0x85B5, kSamplerBinding = 0x8919;
constexpr GLenum kFramebufferSrgb = 0x8DB9, kFragmentShader = 0x8B30, kVertexShader = 0x8B31;
// kTextureMaxLevel set to 0 leaves each plane texture with level 0 only.
constexpr GLenum kCompileStatus = 0x8B81, kLinkStatus = 0x8B82, kTextureMaxLevel = 0x813D;
// Texture units the pass binds its planes to (units 0 to 2, as every
// context has them).
constexpr int kUnits = 3;

using GenFn = void (*)(GLsizei, GLuint*);
using DeleteFn = void (*)(GLsizei, const GLuint*);
using BindFn = void (*)(GLenum, GLuint);
using BindVertexArrayFn = void (*)(GLuint);
using FramebufferTexture2DFn = void (*)(GLenum, GLenum, GLenum, GLuint, GLint);
using CheckFramebufferStatusFn = GLenum (*)(GLenum);
using CreateShaderFn = GLuint (*)(GLenum);
using ShaderSourceFn = void (*)(GLuint, GLsizei, const char* const*, const GLint*);
using ObjectFn = void (*)(GLuint);
using GetivFn = void (*)(GLuint, GLenum, GLint*);
using GetInfoLogFn = void (*)(GLuint, GLsizei, GLsizei*, char*);
using CreateProgramFn = GLuint (*)();
using AttachShaderFn = void (*)(GLuint, GLuint);
using GetUniformLocationFn = GLint (*)(GLuint, const char*);
using Uniform1iFn = void (*)(GLint, GLint);
using Uniform2iFn = void (*)(GLint, GLint, GLint);
using Uniform2fFn = void (*)(GLint, GLfloat, GLfloat);
using Uniform3fFn = void (*)(GLint, GLfloat, GLfloat, GLfloat);
using Uniform4fFn = void (*)(GLint, GLfloat, GLfloat, GLfloat, GLfloat);
using ActiveTextureFn = void (*)(GLenum);
using BindSamplerFn = void (*)(GLuint, GLuint);
using DrawBuffersFn = void (*)(GLsizei, const GLenum*);

// The entry points of OpenGL 3.0 / ES 3.0 the pass calls, asked for once
// per process (on Windows they belong to the host's context: a host with
// one context per process, as the engine has).
struct GlCalls {
  // Each member is filled by Load in Calls; a null pointer means the context gave no address for
  // that name.
  GenFn genFramebuffers, genVertexArrays;
  DeleteFn deleteFramebuffers, deleteVertexArrays;
  BindFn bindFramebuffer;
  BindVertexArrayFn bindVertexArray;
  FramebufferTexture2DFn framebufferTexture2D;
  CheckFramebufferStatusFn checkFramebufferStatus;
  CreateShaderFn createShader;
  ShaderSourceFn shaderSource;
  ObjectFn compileShader, deleteShader, linkProgram, useProgram, deleteProgram;
  GetivFn getShaderiv, getProgramiv;
  GetInfoLogFn getShaderInfoLog, getProgramInfoLog;
  CreateProgramFn createProgram;
  AttachShaderFn attachShader;
  GetUniformLocationFn getUniformLocation;
  Uniform1iFn uniform1i;
  Uniform2iFn uniform2i;
  Uniform2fFn uniform2f;
  Uniform3fFn uniform3f;
  Uniform4fFn uniform4f;
  ActiveTextureFn activeTexture;
  BindSamplerFn bindSampler;  // OpenGL 3.3 / ES 3.0; may be missing
  DrawBuffersFn drawBuffers;
  // True only when every entry point except bindSampler was found; Make refuses the pass without
  // it, and Release deletes nothing without it.
  bool complete = false;
};

// Casts the address the platform returns to the exact function-pointer type and reports whether
// one was found.
template <typename Fn>
bool Load(Fn* fn, const char* name) {
  *fn = reinterpret_cast<Fn>(qor_platform::GlProcAddress(name));
  return *fn != nullptr;
}

// The function-local static is initialised on the first call only, even when threads race, and
// every later call returns that same table.
const GlCalls& Calls() {
  static const GlCalls calls = [] {
    GlCalls c{};
    // The && chain stops at the first missing entry point and leaves the rest null; complete then
    // stays false, and no path that calls them runs.
    bool ok = Load(&c.genFramebuffers, "glGenFramebuffers") && Load(&c.genVertexArrays, "glGenVertexArrays") &&
              Load(&c.deleteFramebuffers, "glDeleteFramebuffers") &&
              Load(&c.deleteVertexArrays, "glDeleteVertexArrays") && Load(&c.bindFramebuffer, "glBindFramebuffer") &&
              Load(&c.bindVertexArray, "glBindVertexArray") &&
              Load(&c.framebufferTexture2D, "glFramebufferTexture2D") &&
              Load(&c.checkFramebufferStatus, "glCheckFramebufferStatus") && Load(&c.createShader, "glCreateShader") &&
              Load(&c.shaderSource, "glShaderSource") && Load(&c.compileShader, "glCompileShader") &&
              Load(&c.deleteShader, "glDeleteShader") && Load(&c.linkProgram, "glLinkProgram") &&
              Load(&c.useProgram, "glUseProgram") && Load(&c.deleteProgram, "glDeleteProgram") &&
              Load(&c.getShaderiv, "glGetShaderiv") && Load(&c.getProgramiv, "glGetProgramiv") &&
              Load(&c.getShaderInfoLog, "glGetShaderInfoLog") && Load(&c.getProgramInfoLog, "glGetProgramInfoLog") &&
              Load(&c.createProgram, "glCreateProgram") && Load(&c.attachShader, "glAttachShader") &&
              Load(&c.getUniformLocation, "glGetUniformLocation") && Load(&c.uniform1i, "glUniform1i") &&
              Load(&c.uniform2i, "glUniform2i") && Load(&c.uniform2f, "glUniform2f") &&
              Load(&c.uniform3f, "glUniform3f") && Load(&c.uniform4f, "glUniform4f") &&
              Load(&c.activeTexture, "glActiveTexture") &&
              Load(&c.drawBuffers, "glDrawBuffers");
    // Outside the chain: a missing glBindSampler does not stop the pass, and every use tests the
    // pointer first.
    Load(&c.bindSampler, "glBindSampler");
    c.complete = ok;
    return c;
  }();
  return calls;
}

// A full-screen triangle from the vertex number alone (no vertex buffer).
const char kVertexBody[] = R"(
void main() {
  vec2 corner = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
  gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// Each output pixel from its own samples (texelFetch: no filtering, no
// sampler state of the host's counts), in libswscale's integer steps
// (render/yuv_coefficients.h). Chroma coordinates are clamped to the planes,
// which hold (width/2) x (height/2) samples.
// The integer steps in floating point: every product and sum is a whole
// number that single precision holds exactly or to within a unit in 2^24, and
// each truncation of libswscale's is a floor (division by 65536 is exact).
const char kFragmentHead[] = R"(
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform vec4 block;    // luma, V to red, U to blue, U to green
uniform vec2 blockG;   // V to green, luma offset
uniform vec4 table;    // V to red, U to blue, U to green, V to green
uniform vec3 tableY;   // luma step, base, offset
uniform ivec2 chromaLast;
out vec4 colour;
const float kHigh = 1.0 / 65536.0;
vec4 toRgb(float y, vec2 uv) {
#ifdef TABLE_ROUTE
  float base = y + tableY.z;
  vec3 c = vec3(base - floor(table.x / 512.0) + floor(uv.y * table.x * kHigh),
                base - floor(table.z / 512.0) + floor(uv.x * table.z * kHigh) - floor(table.w / 512.0) +
                    floor(uv.y * table.w * kHigh),
                base - floor(table.y / 512.0) + floor(uv.x * table.y * kHigh));
  c = floor((tableY.y + c * tableY.x) * kHigh);
#else
  vec2 d = uv * 8.0 - 1024.0;
  float yy = floor((y * 8.0 - blockG.y) * block.x * kHigh);
  vec3 c = vec3(yy + floor(d.y * block.y * kHigh), yy + floor(d.x * block.w * kHigh) + floor(d.y * blockG.x * kHigh),
                yy + floor(d.x * block.z * kHigh));
#endif
  return vec4(clamp(c, 0.0, 255.0) * (1.0 / 255.0), 1.0);
}
)";

// Each pixel reads its own luma at its integer fragment coordinate and chroma at half of it, e.g.
// pixel (5, 3) reads chroma (2, 1); with width 7 the chroma planes are 3 wide, chromaLast.x is 2,
// and pixel 6 (chroma 3) is clamped to 2. Multiplying by 255 and flooring after adding 0.5 turns
// the normalized texel back into its byte.
const char kPlanarBody[] = R"(
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 c = min(p >> 1, chromaLast);
  float y = floor(texelFetch(planeY, p, 0).r * 255.0 + 0.5);
  vec2 uv = floor(vec2(texelFetch(planeU, c, 0).r, texelFetch(planeV, c, 0).r) * 255.0 + 0.5);
  colour = toRgb(y, uv);
}
)";

// NV12: an odd row takes its chroma row; an even row the rounded mean of
// the chroma rows on either side of its edge.
const char kNv12Body[] = R"(
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 c = min(p >> 1, chromaLast);
  float y = floor(texelFetch(planeY, p, 0).r * 255.0 + 0.5);
  vec2 uv = floor(texelFetch(planeU, c, 0).rg * 255.0 + 0.5);
  if ((p.y & 1) == 0) {
    vec2 above = floor(texelFetch(planeU, ivec2(c.x, max(c.y - 1, 0)), 0).rg * 255.0 + 0.5);
    uv = floor((uv + above + 1.0) * 0.5);
  }
  colour = toRgb(y, uv);
}
)";

// The host's state the pass changes, saved when made and put back when it goes.
class SavedState {
 public:
  // OpenGL ES has no sRGB-write switch: one capability fewer.
  SavedState(const GlCalls& gl, bool es) : m_gl(gl), m_caps(es ? kCaps - 1 : kCaps) {
    // Every binding is read before the pass changes any, so the destructor can return them
    // exactly.
    glGetIntegerv(kDrawFramebufferBinding, &m_drawFramebuffer);
    glGetIntegerv(kReadFramebufferBinding, &m_readFramebuffer);
    glGetIntegerv(kCurrentProgram, &m_program);
    glGetIntegerv(kVertexArrayBinding, &m_vertexArray);
    glGetIntegerv(kActiveTexture, &m_activeTexture);
    // Selecting each unit in turn changes the active unit, which is why the host's active unit is
    // read before this loop.
    for (int unit = 0; unit < kUnits; ++unit) {
      m_gl.activeTexture(kTexture0 + unit);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_textures[unit]);
      if (m_gl.bindSampler) glGetIntegerv(kSamplerBinding, &m_samplers[unit]);
    }
    glGetIntegerv(GL_VIEWPORT, m_viewport);
    glGetBooleanv(GL_COLOR_WRITEMASK, m_colorMask);
    // On ES m_caps is 5, so the last entry, the sRGB switch, is neither queried nor touched.
    for (int i = 0; i < m_caps; ++i) m_enabled[i] = glIsEnabled(kCapList[i]);
  }
  // Runs when Draw returns on any path after the SavedState was made, failures included.
  ~SavedState() {
    for (int i = 0; i < m_caps; ++i) {
      if (m_enabled[i])
        glEnable(kCapList[i]);
      else
        glDisable(kCapList[i]);
    }
    glColorMask(m_colorMask[0], m_colorMask[1], m_colorMask[2], m_colorMask[3]);
    glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
    // Each activeTexture call here moves the active unit, so the host's own unit is selected only
    // after the loop.
    for (int unit = 0; unit < kUnits; ++unit) {
      m_gl.activeTexture(kTexture0 + unit);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_textures[unit]));
      if (m_gl.bindSampler) m_gl.bindSampler(static_cast<GLuint>(unit), static_cast<GLuint>(m_samplers[unit]));
    }
    m_gl.activeTexture(static_cast<GLenum>(m_activeTexture));
    m_gl.bindVertexArray(static_cast<GLuint>(m_vertexArray));
    m_gl.useProgram(static_cast<GLuint>(m_program));
    // The two targets are put back separately, since the host may have had different framebuffers
    // bound for drawing and reading.
    m_gl.bindFramebuffer(kDrawFramebuffer, static_cast<GLuint>(m_drawFramebuffer));
    m_gl.bindFramebuffer(kReadFramebuffer, static_cast<GLuint>(m_readFramebuffer));
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;
  // What the pass's draw needs off.
  void DisableAll() const {
    // All listed capabilities off and every colour channel written, so the texture receives the
    // shader's output as computed, unblended and unclipped.
    for (int i = 0; i < m_caps; ++i) glDisable(kCapList[i]);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }

 private:
  // The sRGB switch must remain the last entry: the ES constructor drops only the final one.
  static constexpr int kCaps = 6;
  static constexpr GLenum kCapList[kCaps] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_SCISSOR_TEST, GL_CULL_FACE,
                                             kFramebufferSrgb};
  const GlCalls& m_gl;
  const int m_caps;
  GLint m_drawFramebuffer = 0, m_readFramebuffer = 0, m_program = 0, m_vertexArray = 0, m_activeTexture = kTexture0;
  GLint m_textures[kUnits] = {0, 0, 0};
  GLint m_samplers[kUnits] = {0, 0, 0};
  GLint m_viewport[4] = {0, 0, 0, 0};
  GLboolean m_colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
  GLboolean m_enabled[kCaps] = {};
};

// GL objects of passes released where their context was not current (a
// renderer closed on the player's receive thread): deleted by the next pass
// that runs in that context. Guarded by g_pendingLock (a leaf).
struct PendingObjects {
  // The context the names were made in; they are deleted only once that context is current again.
  void* context;
  GLuint programs[2];
  GLuint framebuffer;
  GLuint vertexArray;
  GLuint textures[kUnits];
};
// Held only around g_pending itself; no GL call is made while it is held.
std::mutex g_pendingLock;
std::vector<PendingObjects> g_pending;

// Zero names are skipped; the three textures are deleted in one call, keyed on the first, since
// Make generates all three together.
void DeleteObjects(const GlCalls& gl, const PendingObjects& o) {
  if (o.framebuffer) gl.deleteFramebuffers(1, &o.framebuffer);
  if (o.vertexArray) gl.deleteVertexArrays(1, &o.vertexArray);
  if (o.textures[0]) glDeleteTextures(kUnits, o.textures);
  for (GLuint program : o.programs)
    if (program) gl.deleteProgram(program);
}

// Deletes what waits for the context current now.
void DeletePending(void* context) {
  // With no current context nothing here can be deleted.
  if (!context) return;
  // Matching entries are moved out under the lock and deleted after it is released.
  std::vector<PendingObjects> mine;
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    // The index advances only past entries that stay, because erase shifts the next entry into
    // slot i.
    for (size_t i = 0; i < g_pending.size();) {
      if (g_pending[i].context == context) {
        mine.push_back(g_pending[i]);
        g_pending.erase(g_pending.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (const PendingObjects& objects : mine) DeleteObjects(Calls(), objects);
}

// Errors left by the host's calls are taken off the queue before the pass
// runs (bounded: a lost context may report errors forever).
void ClearErrors() {
  // The empty body is intended: each test of the condition pops one error.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

}  // namespace

// Matches case-sensitive substrings anywhere in the string; a null string, as with no current
// context, answers false.
bool IsSoftwareRasterizer(const char* renderer) {
  if (!renderer) return false;
  for (const char* name : {"llvmpipe", "softpipe", "SwiftShader", "Software Rasterizer", "Basic Render Driver",
                           "GDI Generic"})
    if (std::strstr(renderer, name)) return true;
  return false;
}

QorGlYuvPass::~QorGlYuvPass() { Release(); }

// Builds one program from the shared head plus the planar or NV12 body for one GLSL version; both
// shaders are deleted whatever the outcome, and `program` is written only on success.
bool QorGlYuvPass::MakeProgram(bool nv12, const char* version, Program* program) {
  const GlCalls& gl = Calls();
  // The version line must stay first, so ES's highp defaults follow it rather than precede it.
  const std::string precision = m_es ? "precision highp float;\nprecision highp int;\n" : "";
  const std::string vertex = std::string(version) + "\n" + precision + kVertexBody;
  // NV12 into RGBA takes libswscale's table route, planar its block route.
  const std::string fragment = std::string(version) + "\n" + precision + (nv12 ? "#define TABLE_ROUTE\n" : "") +
                               kFragmentHead + (nv12 ? kNv12Body : kPlanarBody);
  // A zero name from either createShader fails the program without compiling anything.
  GLuint shaders[2] = {gl.createShader(kVertexShader), gl.createShader(kFragmentShader)};
  const std::string* sources[2] = {&vertex, &fragment};
  bool ok = shaders[0] && shaders[1];
  // The loop stops at the first shader that fails, logging at most 511 characters of its info log.
  for (int i = 0; i < 2 && ok; ++i) {
    const char* text = sources[i]->c_str();
    gl.shaderSource(shaders[i], 1, &text, nullptr);
    gl.compileShader(shaders[i]);
    GLint compiled = 0;
    gl.getShaderiv(shaders[i], kCompileStatus, &compiled);
    if (!compiled) {
      char log[512] = {};
      gl.getShaderInfoLog(shaders[i], sizeof log - 1, nullptr, log);
      TAMREL_LOG(TAMREL_LOG_INFO, "QorGlYuvPass::Make", "GLSL %s: shader not compiled: %s", version, log);
      ok = false;
    }
  }
  GLuint id = ok ? gl.createProgram() : 0;
  if (id) {
    gl.attachShader(id, shaders[0]);
    gl.attachShader(id, shaders[1]);
    gl.linkProgram(id);
    GLint linked = 0;
    gl.getProgramiv(id, kLinkStatus, &linked);
    if (!linked) {
      char log[512] = {};
      gl.getProgramInfoLog(id, sizeof log - 1, nullptr, log);
      TAMREL_LOG(TAMREL_LOG_INFO, "QorGlYuvPass::Make", "GLSL %s: program not linked: %s", version, log);
      gl.deleteProgram(id);
      id = 0;
    }
  }
  // Deleting shaders that are attached only marks them; the linked program keeps its code.
  for (GLuint shader : shaders)
    if (shader) gl.deleteShader(shader);
  if (!id) return false;
  program->id = id;
  // A uniform the compiled route does not use may give -1, as the route left out leaves its set
  // unused; Draw sets only locations of zero or more.
  program->block = gl.getUniformLocation(id, "block");
  program->blockG = gl.getUniformLocation(id, "blockG");
  program->table = gl.getUniformLocation(id, "table");
  program->tableY = gl.getUniformLocation(id, "tableY");
  program->chromaLast = gl.getUniformLocation(id, "chromaLast");
  // The plane samplers' units are fixed once.
  GLint previous = 0;
  // Sampler uniforms can be set only on the current program, so the host's program is read and put
  // back around them.
  glGetIntegerv(kCurrentProgram, &previous);
  gl.useProgram(id);
  const char* names[3] = {"planeY", "planeU", "planeV"};
  for (int unit = 0; unit < kUnits; ++unit) gl.uniform1i(gl.getUniformLocation(id, names[unit]), unit);
  gl.useProgram(static_cast<GLuint>(previous));
  return true;
}

// The two flags answer before any GL call: a made pass returns true, and a failed one false for
// the object's whole life, since nothing here or in Release clears m_failed.
bool QorGlYuvPass::Make(bool es) {
  static const char kFunc[] = "QorGlYuvPass::Make";
  if (m_made) return true;
  if (m_failed) return false;
  const GlCalls& gl = Calls();
  m_es = es;
  // Recorded before anything is made: Release compares it with the current context to choose
  // between deleting and queueing.
  m_context = qor_platform::CurrentGlContext();
  bool ok = gl.complete;
  // Objects left by earlier passes in this context are deleted while it is current.
  if (ok) DeletePending(m_context);
  if (!ok) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "OpenGL 3.0 calls missing: pictures are converted on the CPU");
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // AllowSoftwareRasterizer's flag skips the check; a null renderer string never matches.
  if (ok && !m_onSoftware && IsSoftwareRasterizer(renderer)) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "%s runs shaders on the CPU, slower than the CPU conversion: pictures are "
               "converted on the CPU", renderer);
    m_failed = true;
    return false;
  }
  if (ok) {
    // Host errors are drained so the glGetError test after the objects are made reports only the
    // pass's own.
    ClearErrors();
    // The first version the context compiles: GLSL ES 3.00, or 3.30 core
    // and then 1.30 (a compatibility context of OpenGL 3.0 to 3.2).
    const char* versions[] = {"#version 300 es", nullptr, nullptr};
    if (!es) {
      versions[0] = "#version 330 core";
      versions[1] = "#version 130";
    }
    ok = false;
    // Both programs must compile with the same version; e.g. on a desktop context without GLSL
    // 3.30, the 330 planar program fails and 1.30 is tried next.
    for (const char* version : versions) {
      if (!version) break;
      if (MakeProgram(false, version, &m_planar) && MakeProgram(true, version, &m_nv12)) {
        ok = true;
        break;
      }
      // Only the planar program can exist here: m_nv12 is written only on success, which ends the
      // loop.
      if (m_planar.id) gl.deleteProgram(m_planar.id);
      m_planar = Program();
    }
    if (!ok) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "no conversion shader compiles: pictures are converted on the CPU");
  }
  if (ok) {
    gl.genFramebuffers(1, &m_framebuffer);
    gl.genVertexArrays(1, &m_vertexArray);
    glGenTextures(kUnits, m_planes);
    // A zero name from any generator, or a GL error, fails the whole pass.
    ok = m_framebuffer != 0 && m_vertexArray != 0 && m_planes[0] != 0 && glGetError() == GL_NO_ERROR;
  }
  // Release deletes whatever was made while the context is current, and m_failed keeps later calls
  // on the CPU road.
  if (!ok) {
    Release();
    m_failed = true;
    return false;
  }
  m_made = true;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pictures are converted by a shader");
  return true;
}

// Binds the plane's texture to `unit` as well as filling it, so the draw samples it without
// binding again.
bool QorGlYuvPass::Upload(int unit, int plane, const uint8_t* data, int stride, int width, int height,
                          bool twoChannels) {
  // The plane texture is bound to its unit; its storage is made when the
  // plane's size or kind changes, and replaced in place otherwise.
  Calls().activeTexture(kTexture0 + unit);
  glBindTexture(GL_TEXTURE_2D, m_planes[plane]);
  const GLenum format = twoChannels ? kRg : kRed;
  // Storage is reallocated only when the size or channel count changes; a stream of fixed size
  // allocates once, and each later frame only replaces texels.
  if (m_planeWidth[plane] != width || m_planeHeight[plane] != height || m_planeTwoChannels[plane] != twoChannels) {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(twoChannels ? kRg8 : kR8), width, height, 0, format,
                 GL_UNSIGNED_BYTE, nullptr);
    // NEAREST filters and a single level make the texture complete without mipmaps, which
    // texelFetch needs to return texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, kTextureMaxLevel, 0);
    m_planeWidth[plane] = width;
    m_planeHeight[plane] = height;
    m_planeTwoChannels[plane] = twoChannels;
  }
  // Rows of the decoder's own stride, one byte a sample (two for UV).
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // UNPACK_ROW_LENGTH counts pixels, not bytes: a UV stride of 1920 bytes is 960 two-byte pixels.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, twoChannels ? stride / 2 : stride);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
  // Checked here so a failed upload stops Draw before the framebuffer is touched.
  return glGetError() == GL_NO_ERROR;
}

bool QorGlYuvPass::Draw(const QorPicture& picture, uint32_t texture) {
  static const char kFunc[] = "QorGlYuvPass::Draw";
  // Nothing is done before Make succeeded, or for texture name 0.
  if (!m_made || texture == 0) return false;
  const bool nv12 = picture.format == QOR_FRAME_NV12;
  // Only YUV420P and NV12 are taken; NV12 needs planes 0 and 1, planar all three.
  if ((!nv12 && picture.format != QOR_FRAME_YUV420P) || !picture.planes[0] || !picture.planes[1] ||
      (!nv12 && !picture.planes[2]))
    return false;
  const GlCalls& gl = Calls();
  ClearErrors();
  // Objects queued by passes released on other threads are deleted here, as Draw runs with the
  // context current.
  DeletePending(m_context);
  // From here on every return restores the host's state through this object's destructor.
  SavedState saved(gl, m_es);
  const int w = picture.width, h = picture.height;
  // Chroma size is half rounded down: 1921x1081 gives 960x540; a width or height of 1 gives 0,
  // which is uploaded as 1.
  const int cw = w / 2, ch = h / 2;
  // Sampler objects would override each texture's own parameters; unbinding them on the three
  // units leaves the textures' state in effect.
  if (gl.bindSampler)
    for (int unit = 0; unit < kUnits; ++unit) gl.bindSampler(static_cast<GLuint>(unit), 0);
  // Each plane goes to the unit its sampler uniform was given in MakeProgram: Y on 0, U or UV on
  // 1, V on 2; the chain stops at the first failed upload.
  bool ok = Upload(0, 0, picture.planes[0], picture.strides[0], w, h, false);
  if (nv12) {
    ok = ok && Upload(1, 1, picture.planes[1], picture.strides[1], cw > 0 ? cw : 1, ch > 0 ? ch : 1, true);
  } else {
    ok = ok && Upload(1, 1, picture.planes[1], picture.strides[1], cw > 0 ? cw : 1, ch > 0 ? ch : 1, false) &&
         Upload(2, 2, picture.planes[2], picture.strides[2], cw > 0 ? cw : 1, ch > 0 ? ch : 1, false);
  }
  if (!ok) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "plane upload failed: %dx%d", w, h);
    return false;
  }
  gl.bindFramebuffer(kFramebuffer, m_framebuffer);
  gl.framebufferTexture2D(kFramebuffer, kColorAttachment0, GL_TEXTURE_2D, texture, 0);
  const GLenum drawBuffer = kColorAttachment0;
  // Only attachment 0 is drawn, the one the shader's single output writes.
  gl.drawBuffers(1, &drawBuffer);
  const GLenum status = gl.checkFramebufferStatus(kFramebuffer);
  if (status != kFramebufferComplete) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "framebuffer of texture %u not complete: 0x%x", texture, status);
    // Detached before returning, so the pass's framebuffer holds no reference to the host's
    // texture.
    gl.framebufferTexture2D(kFramebuffer, kColorAttachment0, GL_TEXTURE_2D, 0, 0);
    return false;
  }
  const Program& program = nv12 ? m_nv12 : m_planar;
  // Coefficients of the picture's own matrix and range; each integer reaches the shader as a
  // float.
  const QorYuvCoefficients coefficients = YuvCoefficients(picture.colorMatrix, picture.fullRange);
  gl.useProgram(program.id);
  const int32_t* b = coefficients.block;
  const int32_t* t = coefficients.table;
  auto f = [](int32_t v) { return static_cast<float>(v); };
  if (program.block >= 0) gl.uniform4f(program.block, f(b[0]), f(b[1]), f(b[2]), f(b[3]));
  if (program.blockG >= 0) gl.uniform2f(program.blockG, f(b[4]), f(b[5]));
  if (program.table >= 0) gl.uniform4f(program.table, f(t[0]), f(t[1]), f(t[2]), f(t[3]));
  if (program.tableY >= 0) gl.uniform3f(program.tableY, f(t[4]), f(t[5]), f(t[6]));
  // The last chroma index, e.g. cw 960 gives 959; with cw 0 it is 0, the single sample uploaded.
  gl.uniform2i(program.chromaLast, std::max(cw, 1) - 1, std::max(ch, 1) - 1);
  // Core contexts refuse draws with vertex array 0; this one is empty, as the vertex shader builds
  // positions from gl_VertexID.
  gl.bindVertexArray(m_vertexArray);
  saved.DisableAll();
  // The viewport is the picture's size; the host's texture is expected to be at least that large.
  glViewport(0, 0, w, h);
  // The three vertices span a triangle larger than the viewport, so every pixel in it runs the
  // fragment shader once.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // The host's texture is free of the pass's framebuffer again.
  gl.framebufferTexture2D(kFramebuffer, kColorAttachment0, GL_TEXTURE_2D, 0, 0);
  // Uploads were checked already, so an error here comes from the attachment, the uniforms or the
  // draw.
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "conversion draw failed: 0x%x", error);
    return false;
  }
  return true;
}

// On a pass with nothing made, only the members are reset.
void QorGlYuvPass::Release() {
  const GlCalls& gl = Calls();
  const PendingObjects objects{m_context,   {m_planar.id, m_nv12.id},           m_framebuffer,
                               m_vertexArray, {m_planes[0], m_planes[1], m_planes[2]}};
  // m_planes[0] stands for all three, which are generated together.
  const bool any = m_planar.id || m_nv12.id || m_framebuffer || m_vertexArray || m_planes[0];
  // Without the loaded entry points nothing could have been made.
  if (any && gl.complete) {
    // Names mean something only in the context that made them.
    if (m_context && qor_platform::CurrentGlContext() == m_context) {
      DeleteObjects(gl, objects);
    } else if (m_context) {
      std::lock_guard<std::mutex> lock(g_pendingLock);
      g_pending.push_back(objects);
    }
  }
  // Members are cleared on every path, so Make can build anew; m_failed is left as it was.
  m_framebuffer = m_vertexArray = 0;
  m_context = nullptr;
  for (int i = 0; i < kUnits; ++i) {
    m_planes[i] = 0;
    m_planeWidth[i] = m_planeHeight[i] = 0;
    m_planeTwoChannels[i] = false;
  }
  m_planar = Program();
  m_nv12 = Program();
  m_made = false;
}
