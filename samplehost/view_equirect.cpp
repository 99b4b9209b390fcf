#include <cmath>

#include "view_draw.h"

namespace samplehost {
namespace {

// One triangle over the whole viewport. The ray of a fragment is v360's
// (tan(h_fov/2) x, tan(v_fov/2) y, 1) at its pixel centre, y growing
// downwards, turned by the view's rotation; rotation and interpolation are
// both linear, so turning the corners is enough.
const char* const kVertex = R"(#version 330 core
uniform vec2 uRange;
uniform mat3 uRotation;
out vec3 vRay;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
  vRay = uRotation * vec3(p.x * uRange.x, -p.y * uRange.y, 1.0);
}
)";

// v360's equirectangular input: longitude phi = atan2(x, z) and latitude
// theta = asin(y), each scaled onto the texel centres 0 .. size - 1 of the
// eye's region, then bilinear between the four texels around. Those stay
// inside the region (at either end the outer texel's weight is 0), so the
// texture unit's own bilinear filter, clamped, gives v360's picture.
const char* const kFragment = R"(#version 330 core
uniform sampler2D uPicture;
uniform ivec4 uRegion;
in vec3 vRay;
out vec4 fragColor;
const float kPi = 3.14159265358979;
void main() {
  vec3 d = normalize(vRay);
  float phi = atan(d.x, d.z) / kPi;
  float theta = asin(clamp(d.y, -1.0, 1.0)) / (0.5 * kPi);
  vec2 texel = vec2((0.5 * phi + 0.5) * float(uRegion.z - 1), (0.5 * theta + 0.5) * float(uRegion.w - 1));
  vec2 at = (vec2(uRegion.xy) + texel + 0.5) / vec2(textureSize(uPicture, 0));
  fragColor = vec4(texture(uPicture, at).rgb, 1.0);
}
)";

constexpr double kPi = 3.14159265358979323846;

}  // namespace

void SetViewUniforms(const GlCalls& gl, GLint rangeAt, GLint rotationAt, const ViewAngles& angles, int viewWidth,
                     int viewHeight) {
  const double vFov = VerticalFov(angles.fov, viewWidth, viewHeight);
  gl.Uniform2f(rangeAt, static_cast<float>(std::tan(angles.fov * kPi / 360.0)),
               static_cast<float>(std::tan(vFov * kPi / 360.0)));
  float rotation[9];
  ViewRotation(angles, rotation);
  gl.UniformMatrix3fv(rotationAt, 1, GL_FALSE, rotation);
}

bool EquirectView::Init(const GlCalls* gl, std::string* error) {
  m_gl = gl;
  m_program = BuildProgram(*gl, kVertex, kFragment, error);
  if (!m_program) return false;
  m_rangeAt = gl->GetUniformLocation(m_program, "uRange");
  m_rotationAt = gl->GetUniformLocation(m_program, "uRotation");
  m_regionAt = gl->GetUniformLocation(m_program, "uRegion");
  m_pictureAt = gl->GetUniformLocation(m_program, "uPicture");
  gl->GenVertexArrays(1, &m_vertexArray);
  // The sampler, not the texture's own settings (the player core's), says
  // how it is read: bilinear, clamped, no mipmaps.
  gl->GenSamplers(1, &m_sampler);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl->SamplerParameteri(m_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return true;
}

void EquirectView::Free() {
  if (!m_gl) return;
  if (m_program) m_gl->DeleteProgram(m_program);
  if (m_vertexArray) m_gl->DeleteVertexArrays(1, &m_vertexArray);
  if (m_sampler) m_gl->DeleteSamplers(1, &m_sampler);
  m_program = m_vertexArray = m_sampler = 0;
}

void EquirectView::Draw(GLuint texture, const EyeRegion& region, const ViewAngles& angles, int viewWidth,
                        int viewHeight) {
  const GlCalls& gl = *m_gl;
  gl.Viewport(0, 0, viewWidth, viewHeight);
  gl.Disable(GL_BLEND);
  gl.Disable(GL_DEPTH_TEST);
  gl.Disable(GL_CULL_FACE);
  gl.Disable(GL_SCISSOR_TEST);
  gl.UseProgram(m_program);
  SetViewUniforms(gl, m_rangeAt, m_rotationAt, angles, viewWidth, viewHeight);
  gl.Uniform4i(m_regionAt, region.x, region.y, region.width, region.height);
  gl.Uniform1i(m_pictureAt, 0);
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, texture);
  gl.BindSampler(0, m_sampler);
  gl.BindVertexArray(m_vertexArray);
  gl.DrawArrays(GL_TRIANGLES, 0, 3);
  gl.BindVertexArray(0);
  gl.BindSampler(0, 0);
  gl.BindTexture(GL_TEXTURE_2D, 0);
  gl.UseProgram(0);
}

}  // namespace samplehost
