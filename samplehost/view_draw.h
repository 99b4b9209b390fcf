// The viewer's two ways of drawing a view, both into the viewport of the
// framebuffer bound when they are called, on the thread of the viewer's
// context:
// - EquirectView: a perspective view of an equirectangular picture, sampled
//   as FFmpeg's v360 filter samples it (input e, output flat, bilinear):
//   the same texel grid, the same wrap across the 180 degree seam and the
//   same reflection over the poles;
// - LensView: the camera's fisheye lenses, each a Y, U, V texture triple
//   of the live-stream plug-in, drawn through its panorama mesh (181 x 91
//   grid of longitude and latitude with texture coordinates and a blend
//   weight per vertex) as seen from the sphere's centre; where lenses
//   overlap, each picture counts by its weight (the colours are summed with
//   their weights in a floating-point target and divided by the sum).
//   Without meshes, the lenses side by side.
// Each draw sets every piece of state it uses: a plug-in drawing in the same
// context may have changed any of it.
#pragma once
#include <string>
#include <vector>

#include "view_angles.h"
#include "view_gl.h"

namespace samplehost {

// Sets a program's two view uniforms: the half-extents of the view plane
// (tan of half the horizontal and vertical fields of view) and the view's
// rotation.
void SetViewUniforms(const GlCalls& gl, GLint rangeAt, GLint rotationAt, const ViewAngles& angles, int viewWidth,
                     int viewHeight);

class EquirectView {
 public:
  bool Init(const GlCalls* gl, std::string* error);
  void Free();
  // `texture` holds the whole picture (row 0 its top, GL_RGBA); `region`
  // is the part one eye sees.
  void Draw(GLuint texture, const EyeRegion& region, const ViewAngles& angles, int viewWidth, int viewHeight);

 private:
  const GlCalls* m_gl = nullptr;
  GLuint m_program = 0;
  GLuint m_vertexArray = 0;  // core profiles draw only with one bound
  GLuint m_sampler = 0;
  GLint m_rangeAt = -1, m_rotationAt = -1, m_regionAt = -1, m_pictureAt = -1;
};

// One lens picture as the plug-in reports it: plane textures (8-bit, one
// channel; U and V at half size) of a width x height picture.
struct LensPicture {
  GLuint y = 0, u = 0, v = 0;
  int width = 0, height = 0;
};

class LensView {
 public:
  bool Init(const GlCalls* gl, std::string* error);
  void Free();
  // The mesh of lens `lens` as vertiloom's CopyMeshData gives it: per vertex
  // (longitude, latitude, 0) in degrees and (u, v, weight), and the indices
  // of its triangles. A lens without triangles is not drawn.
  void SetMesh(size_t lens, const std::vector<float>& positions, const std::vector<float>& texture,
               const std::vector<int>& indices);
  size_t MeshCount() const { return m_meshes.size(); }
  // The lenses through their meshes, seen with `angles`. False when the
  // weighted target cannot be made (the reason in *error).
  bool DrawSphere(const std::vector<LensPicture>& lenses, const ViewAngles& angles, int viewWidth, int viewHeight,
                  std::string* error);
  // The lenses in a row, each as large as fits with its own aspect.
  void DrawSideBySide(const std::vector<LensPicture>& lenses, int viewWidth, int viewHeight);

 private:
  struct Mesh {
    GLuint vertexArray = 0, vertices = 0, indices = 0;
    GLsizei indexCount = 0;
  };
  void BindPlanes(const LensPicture& lens);

  const GlCalls* m_gl = nullptr;
  GLuint m_lensProgram = 0;
  GLuint m_resolveProgram = 0;
  GLuint m_sampler = 0;         // linear, clamped: the plug-in's own texture settings stay as they are
  GLuint m_quadArray = 0, m_quadVertices = 0;
  GLuint m_emptyArray = 0;
  std::vector<Mesh> m_meshes;
  RenderTarget m_weighted;      // RGBA16F: colour times weight, and the weight
  GLint m_modeAt = -1, m_rangeAt = -1, m_rotationAt = -1;
};

}  // namespace samplehost
