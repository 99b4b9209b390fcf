// QorGlYuvPass: the OpenGL renderer's conversion on the GPU. The decoded
// planes (Y, U and V, or Y and NV12's UV) go up as textures of the pass's own
// (one byte a sample: 1.5 bytes a pixel instead of 4), and one draw of a
// fragment shader converts them into the host's RGBA texture, attached to a
// framebuffer of the pass's own.
//
// The shader reckons each pixel in the integer steps of the CPU conversion
// (libswscale, bilinear: render/yuv_coefficients.h), so that both roads
// give the same bytes; chroma past the last sample repeats it. The matrix
// (BT.601 or BT.709) and the range (limited or full) are the picture's own.
//
// Runs on the host's graphics thread, in the host's context: every piece of
// state the pass changes (framebuffer bindings, program, vertex array,
// active texture and the texture and sampler bindings of the units it uses,
// viewport, blending, depth, stencil, scissor, culling, sRGB writes, colour
// mask) is put back as it was. The pixel unpack state is the caller's
// (CQorOpenglCoreRender saves and restores it around Draw).
//
// Needs OpenGL 3.0 or OpenGL ES 3.0 (single-channel textures, framebuffers,
// vertex arrays, GLSL 1.30 or ES 3.00). Where the context lacks any of them,
// Make answers false and the renderer converts on the CPU.
#pragma once
#include <cstdint>

#include "core/qor_records.h"

// Whether GL_RENDERER names a rasterizer that runs on the CPU (Mesa's
// llvmpipe and softpipe, SwiftShader, Windows' own software renderers).
bool IsSoftwareRasterizer(const char* renderer);

class QorGlYuvPass {
 public:
  QorGlYuvPass() = default;
  ~QorGlYuvPass();  // Release
  QorGlYuvPass(const QorGlYuvPass&) = delete;
  QorGlYuvPass& operator=(const QorGlYuvPass&) = delete;

  // Compiles the programs and makes the framebuffer and plane textures in
  // the current context; es: the context is OpenGL ES. False (logged once,
  // with the reason) when the context cannot run the pass, or when it draws
  // on a software rasterizer (IsSoftwareRasterizer), whose shaders run on
  // the CPU several times slower than the CPU conversion (Mesa's llvmpipe:
  // 5-10x at 3840x1920).
  bool Make(bool es);
  // Runs the pass on a software rasterizer too (tests and benchmarks of the
  // pass on Mesa's llvmpipe). Taken by the next Make.
  void AllowSoftwareRasterizer(bool allow) { m_onSoftware = allow; }
  bool Made() const { return m_made; }
  // Converts the planar or NV12 picture into level 0 of `texture` (the host's
  // GL_TEXTURE_2D, which must already hold picture.width x picture.height
  // RGBA storage). False when nothing was drawn (the framebuffer is not
  // complete with that texture, or a GL error): the caller takes the CPU road.
  bool Draw(const QorPicture& picture, uint32_t texture);
  // Lets go of the pass's GL objects: deleted now when their context is
  // current on this thread, else by the next pass that runs in it (a
  // renderer closed on another thread). Make may be called again after.
  void Release();

 private:
  struct Program {
    uint32_t id = 0;
    int block = -1;  // uniform locations
    int blockG = -1;
    int table = -1;
    int tableY = -1;
    int chromaLast = -1;
  };
  bool MakeProgram(bool nv12, const char* version, Program* program);
  bool Upload(int unit, int plane, const uint8_t* data, int stride, int width, int height, bool twoChannels);

  bool m_made = false;
  bool m_failed = false;  // Make failed: not tried again
  bool m_onSoftware = false;
  bool m_es = false;
  void* m_context = nullptr;  // the context the objects were made in
  Program m_planar;
  Program m_nv12;
  uint32_t m_framebuffer = 0;
  uint32_t m_vertexArray = 0;
  uint32_t m_planes[3] = {0, 0, 0};  // Y, U (or UV), V
  int m_planeWidth[3] = {0, 0, 0};   // the size each plane texture holds
  int m_planeHeight[3] = {0, 0, 0};
  bool m_planeTwoChannels[3] = {false, false, false};
};
