/*
 * Draws the camera's lens pictures, given as Y, U, V plane textures, either on the sphere or side
 * by side. DrawSphere runs two passes: the lens program in mode 0 projects each mesh vertex from
 * longitude and latitude into the view, converts the planes to RGB and adds colour times weight
 * plus the weight into m_weighted; the resolve program then divides the sum by the weight into the
 * framebuffer that was bound on entry. SetMesh uploads one lens's interleaved vertices and indices
 * into its own vertex array, and DrawSphere pairs lens i with mesh i. DrawSideBySide uses mode 1
 * with one streamed quad per lens. Init must come before the other calls.
 */
#include <algorithm>
#include <cmath>

#include "view_draw.h"

namespace samplehost {
namespace {

// Mode 0: a mesh vertex at (longitude, latitude) in degrees, longitude 0 the
// left edge of the equirectangular picture (v360's yaw -180) and latitude 0
// its bottom; its direction, turned into the view camera's frame (the
// transpose undoes the view's rotation), is projected with the near plane
// just in front of the eye, so triangles behind it are clipped. Mode 1: a
// position already in the viewport.
const char* const kLensVertex = R"(#version 330 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec3 aTexture;
uniform int uMode;
uniform vec2 uRange;
uniform mat3 uRotation;
out vec2 vTexture;
out float vWeight;
void main() {
  vTexture = vec2(aTexture.x, 1.0 - aTexture.y);
  vWeight = aTexture.z;
  if (uMode == 1) {
    gl_Position = vec4(aPosition, 0.0, 1.0);
    return;
  }
  float phi = radians(aPosition.x - 180.0);
  float theta = radians(90.0 - aPosition.y);
  vec3 d = vec3(cos(theta) * sin(phi), sin(theta), cos(theta) * cos(phi));
  vec3 c = transpose(uRotation) * d;
  gl_Position = vec4(c.x / uRange.x, -c.y / uRange.y, c.z - 0.002, c.z);
}
)";

// BT.601 limited range, as FFmpeg converts the sub-streams' 8-bit 4:2:0
// pictures when they carry no colour description. Mode 0 writes the colour
// with its weight for the resolve pass.
const char* const kLensFragment = R"(#version 330 core
uniform sampler2D uY;
uniform sampler2D uU;
uniform sampler2D uV;
uniform int uMode;
in vec2 vTexture;
in float vWeight;
out vec4 fragColor;
void main() {
  float y = 1.164383 * (texture(uY, vTexture).r - 16.0 / 255.0);
  float u = texture(uU, vTexture).r - 128.0 / 255.0;
  float v = texture(uV, vTexture).r - 128.0 / 255.0;
  vec3 rgb = clamp(vec3(y + 1.596027 * v, y - 0.391762 * u - 0.812968 * v, y + 2.017232 * u), 0.0, 1.0);
  fragColor = uMode == 1 ? vec4(rgb, 1.0) : vec4(rgb * vWeight, vWeight);
}
)";

// Vertex ids 0, 1, 2 give (-1,-1), (3,-1), (-1,3), one triangle covering the whole -1..1 square;
// it has no attributes, so it is drawn with m_emptyArray.
const char* const kResolveVertex = R"(#version 330 core
void main() {
  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0, 1.0);
}
)";

// Where no lens has weight the view stays black: a gap between lenses
// shows as such.
const char* const kResolveFragment = R"(#version 330 core
uniform sampler2D uWeighted;
out vec4 fragColor;
void main() {
  vec4 s = texelFetch(uWeighted, ivec2(gl_FragCoord.xy), 0);
  fragColor = s.a > 0.001 ? vec4(s.rgb / s.a, 1.0) : vec4(0.0, 0.0, 0.0, 1.0);
}
)";

// A stride of 20 bytes; DescribeVertices, SetMesh's interleaving and the quad rows of
// DrawSideBySide all depend on this order.
constexpr int kFloatsPerVertex = 5;  // longitude, latitude, u, v, weight

// Attribute 0 is two floats at offset 0 (aPosition), attribute 1 three floats at byte 8
// (aTexture). The layout is recorded in the vertex array bound at the time, against the buffer
// then bound to GL_ARRAY_BUFFER, so callers bind both first.
void DescribeVertices(const GlCalls& gl) {
  const GLsizei stride = kFloatsPerVertex * sizeof(float);
  gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, nullptr);
  gl.VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(2 * sizeof(float)));
  gl.EnableVertexAttribArray(0);
  gl.EnableVertexAttribArray(1);
}

// Switches off what a plug-in in the same context may have left on, including blending, which
// DrawSphere turns on again only for its first pass.
void ResetState(const GlCalls& gl, int width, int height) {
  gl.Viewport(0, 0, width, height);
  gl.Disable(GL_DEPTH_TEST);
  gl.Disable(GL_CULL_FACE);
  gl.Disable(GL_SCISSOR_TEST);
  gl.Disable(GL_BLEND);
}

}  // namespace

bool LensView::Init(const GlCalls* gl, std::string* error) {
  m_gl = gl;
  m_lensProgram = BuildProgram(*gl, kLensVertex, kLensFragment, error);
  if (!m_lensProgram) return false;
  m_resolveProgram = BuildProgram(*gl, kResolveVertex, kResolveFragment, error);
  // A failure here returns with m_lensProgram already built; Free still deletes it.
  if (!m_resolveProgram) return false;
  m_modeAt = gl->GetUniformLocation(m_lensProgram, "uMode");
  m_rangeAt = gl->GetUniformLocation(m_lensProgram, "uRange");
  m_rotationAt = gl->GetUniformLocation(m_lensProgram, "uRotation");
  // Sampler uniforms are set once here, because uniform values belong to the program and outlast
  // other programs being used: units 0, 1, 2 for Y, U, V, which BindPlanes fills in that order,
  // and unit 0 for the resolve pass.
  gl->UseProgram(m_lensProgram);
  gl->Uniform1i(gl->GetUniformLocation(m_lensProgram, "uY"), 0);
  gl->Uniform1i(gl->GetUniformLocation(m_lensProgram, "uU"), 1);
  gl->Uniform1i(gl->GetUniformLocation(m_lensProgram, "uV"), 2);
  gl->UseProgram(m_resolveProgram);
  gl->Uniform1i(gl->GetUniformLocation(m_resolveProgram, "uWeighted"), 0);
  gl->UseProgram(0);
  // A sampler of the view's own overrides the plug-in textures' filter and wrap on the units it is
  // bound to, without changing the textures' settings.
  gl->GenSamplers(1, &m_sampler);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The quad's vertex array records the attribute layout once; DrawSideBySide refills its buffer
  // for every lens.
  gl->GenVertexArrays(1, &m_quadArray);
  gl->GenBuffers(1, &m_quadVertices);
  gl->BindVertexArray(m_quadArray);
  gl->BindBuffer(GL_ARRAY_BUFFER, m_quadVertices);
  DescribeVertices(*gl);
  gl->BindVertexArray(0);
  gl->BindBuffer(GL_ARRAY_BUFFER, 0);
  // The resolve triangle has no attributes, but a core profile draws only with a vertex array
  // bound.
  gl->GenVertexArrays(1, &m_emptyArray);
  return true;
}

void LensView::Free() {
  if (!m_gl) return;
  const GlCalls& gl = *m_gl;
  // Entries created by resize but never filled hold 0 names, which the delete calls ignore.
  for (Mesh& mesh : m_meshes) {
    gl.DeleteVertexArrays(1, &mesh.vertexArray);
    gl.DeleteBuffers(1, &mesh.vertices);
    gl.DeleteBuffers(1, &mesh.indices);
  }
  m_meshes.clear();
  // Zeroes the target's size as well, so after a later Init DrawSphere makes a new one.
  FreeRenderTarget(gl, &m_weighted);
  if (m_lensProgram) gl.DeleteProgram(m_lensProgram);
  if (m_resolveProgram) gl.DeleteProgram(m_resolveProgram);
  if (m_sampler) gl.DeleteSamplers(1, &m_sampler);
  if (m_quadArray) gl.DeleteVertexArrays(1, &m_quadArray);
  if (m_quadVertices) gl.DeleteBuffers(1, &m_quadVertices);
  if (m_emptyArray) gl.DeleteVertexArrays(1, &m_emptyArray);
  m_lensProgram = m_resolveProgram = m_sampler = m_quadArray = m_quadVertices = m_emptyArray = 0;
}

void LensView::SetMesh(size_t lens, const std::vector<float>& positions, const std::vector<float>& texture,
                       const std::vector<int>& indices) {
  const GlCalls& gl = *m_gl;
  // Growing fills the gap with empty meshes whose indexCount is 0, which DrawSphere skips:
  // SetMesh(2, ...) as the first call leaves entries 0 and 1 undrawn.
  if (m_meshes.size() <= lens) m_meshes.resize(lens + 1);
  Mesh& mesh = m_meshes[lens];
  // Names are made once per lens; later calls for the same lens reuse them and replace the buffer
  // contents.
  if (!mesh.vertexArray) {
    gl.GenVertexArrays(1, &mesh.vertexArray);
    gl.GenBuffers(1, &mesh.vertices);
    gl.GenBuffers(1, &mesh.indices);
  }
  // Three floats per vertex in each array, counted from the shorter one; the third position float
  // is dropped. A 181 x 91 grid gives 16471 vertices, 49413 floats in each array.
  const size_t vertices = std::min(positions.size(), texture.size()) / 3;
  std::vector<float> interleaved(vertices * kFloatsPerVertex);
  for (size_t i = 0; i < vertices; ++i) {
    float* out = &interleaved[i * kFloatsPerVertex];
    out[0] = positions[3 * i];
    out[1] = positions[3 * i + 1];
    out[2] = texture[3 * i];
    out[3] = texture[3 * i + 1];
    out[4] = texture[3 * i + 2];
  }
  gl.BindVertexArray(mesh.vertexArray);
  gl.BindBuffer(GL_ARRAY_BUFFER, mesh.vertices);
  gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(interleaved.size() * sizeof(float)), interleaved.data(),
                GL_STATIC_DRAW);
  DescribeVertices(gl);
  // The element-buffer binding is part of the vertex array's state, so it is bound while
  // mesh.vertexArray is, and is never unbound while that array stays bound.
  gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indices);
  // ints are uploaded and later drawn as GL_UNSIGNED_INT, which relies on the same size and on
  // indices that are not negative.
  gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(int)), indices.data(),
                GL_STATIC_DRAW);
  mesh.indexCount = static_cast<GLsizei>(indices.size());
  // The vertex array is unbound before the array buffer; GL_ARRAY_BUFFER is not part of its state,
  // so the layout recorded by DescribeVertices stays.
  gl.BindVertexArray(0);
  gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

void LensView::BindPlanes(const LensPicture& lens) {
  const GlCalls& gl = *m_gl;
  const GLuint planes[3] = {lens.y, lens.u, lens.v};
  // Unit n gets plane n and the shared sampler, matching uY, uU, uV from Init; unit 2 is left
  // active.
  for (GLuint unit = 0; unit < 3; ++unit) {
    gl.ActiveTexture(GL_TEXTURE0 + unit);
    gl.BindTexture(GL_TEXTURE_2D, planes[unit]);
    gl.BindSampler(unit, m_sampler);
  }
}

bool LensView::DrawSphere(const std::vector<LensPicture>& lenses, const ViewAngles& angles, int viewWidth,
                          int viewHeight, std::string* error) {
  const GlCalls& gl = *m_gl;
  GLint target = 0;
  // The caller's draw framebuffer is recorded because the first pass binds m_weighted, and the
  // resolve pass must write back here.
  gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  // The target is remade only when the view's size changes; if that fails the method returns false
  // before anything is drawn.
  if (m_weighted.width != viewWidth || m_weighted.height != viewHeight) {
    if (!MakeRenderTarget(gl, GL_RGBA16F, viewWidth, viewHeight, &m_weighted, error)) return false;
  }
  gl.BindFramebuffer(GL_FRAMEBUFFER, m_weighted.framebuffer);
  ResetState(gl, viewWidth, viewHeight);
  // Alpha 0 means weight 0, which the resolve pass shows as black where no lens covers the view.
  gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  gl.Clear(GL_COLOR_BUFFER_BIT);
  gl.Enable(GL_BLEND);
  gl.BlendEquation(GL_FUNC_ADD);
  // Each fragment adds (rgb times w, w). Lenses with weights 0.3 and 0.7 and colours a and b sum
  // to (0.3a + 0.7b, 1.0), which resolves to 0.3a + 0.7b; weights 0.2 and 0.2 sum to (0.2a + 0.2b,
  // 0.4), giving (a + b) / 2. With depth testing off, the order in which lenses are drawn does not
  // change the sum.
  gl.BlendFunc(GL_ONE, GL_ONE);
  gl.UseProgram(m_lensProgram);
  gl.Uniform1i(m_modeAt, 0);
  SetViewUniforms(gl, m_rangeAt, m_rotationAt, angles, viewWidth, viewHeight);
  // Only lenses that have both a picture and a mesh at the same index are drawn.
  for (size_t i = 0; i < lenses.size() && i < m_meshes.size(); ++i) {
    // A lens without triangles or without a Y plane adds nothing to the sum.
    if (m_meshes[i].indexCount == 0 || !lenses[i].y) continue;
    BindPlanes(lenses[i]);
    gl.BindVertexArray(m_meshes[i].vertexArray);
    gl.DrawElements(GL_TRIANGLES, m_meshes[i].indexCount, GL_UNSIGNED_INT, nullptr);
  }
  gl.Disable(GL_BLEND);

  // Blending is already off, so the resolve overwrites the caller's framebuffer; the viewport is
  // still viewWidth x viewHeight, so gl_FragCoord indexes m_weighted one texel per pixel.
  gl.BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
  gl.UseProgram(m_resolveProgram);
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, m_weighted.texture);
  // Takes the lens sampler off unit 0; texelFetch reads the texel directly, without filtering.
  gl.BindSampler(0, 0);
  gl.BindVertexArray(m_emptyArray);
  gl.DrawArrays(GL_TRIANGLES, 0, 3);
  gl.BindVertexArray(0);
  gl.BindTexture(GL_TEXTURE_2D, 0);
  // Samplers come off all three units so later draws in this context see their textures' own
  // settings.
  for (GLuint unit = 0; unit < 3; ++unit) gl.BindSampler(unit, 0);
  gl.UseProgram(0);
  return true;
}

void LensView::DrawSideBySide(const std::vector<LensPicture>& lenses, int viewWidth, int viewHeight) {
  const GlCalls& gl = *m_gl;
  ResetState(gl, viewWidth, viewHeight);
  gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  gl.Clear(GL_COLOR_BUFFER_BIT);
  // With no lenses the view is only the black clear.
  if (lenses.empty()) return;
  gl.UseProgram(m_lensProgram);
  gl.Uniform1i(m_modeAt, 1);
  gl.BindVertexArray(m_quadArray);
  gl.BindBuffer(GL_ARRAY_BUFFER, m_quadVertices);
  // Each lens gets an equal column, viewWidth divided by the number of lenses, including lenses
  // skipped below.
  const double cell = static_cast<double>(viewWidth) / lenses.size();
  for (size_t i = 0; i < lenses.size(); ++i) {
    const LensPicture& lens = lenses[i];
    if (!lens.y || lens.width <= 0 || lens.height <= 0) continue;
    // The largest rectangle of the picture's aspect inside its cell, centred.
    const double scale = std::min(cell / lens.width, static_cast<double>(viewHeight) / lens.height);
    const double w = lens.width * scale, h = lens.height * scale;
    const double left = i * cell + (cell - w) / 2, top = (viewHeight - h) / 2;
    // Pixels to clip space: x = 2 * pixel / width - 1. top grows downwards, so y is flipped: in
    // the example, top 180 of 720 gives y1 0.5 and bottom 540 gives y0 -0.5.
    const float x0 = static_cast<float>(2 * left / viewWidth - 1), x1 = static_cast<float>(2 * (left + w) / viewWidth - 1);
    const float y1 = static_cast<float>(1 - 2 * top / viewHeight), y0 = static_cast<float>(1 - 2 * (top + h) / viewHeight);
    // The bottom corners carry v 0, which the vertex shader turns into 1, so the plane textures'
    // first row lands at the quad's top; the weight 1 is not used in mode 1.
    const float quad[6][kFloatsPerVertex] = {{x0, y0, 0, 0, 1}, {x1, y0, 1, 0, 1}, {x1, y1, 1, 1, 1},
                                             {x0, y0, 0, 0, 1}, {x1, y1, 1, 1, 1}, {x0, y1, 0, 1, 1}};
    // Replaces the buffer's contents for each lens; GL finishes the previous draw's reads before
    // the new data applies.
    gl.BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    BindPlanes(lens);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
  }
  gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  gl.BindVertexArray(0);
  for (GLuint unit = 0; unit < 3; ++unit) gl.BindSampler(unit, 0);
  // Leaves unit 0 active, as the equirectangular view expects nothing else of this state since
  // every draw sets its own.
  gl.ActiveTexture(GL_TEXTURE0);
  gl.UseProgram(0);
}

}  // namespace samplehost
