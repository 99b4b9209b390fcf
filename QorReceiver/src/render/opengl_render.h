// CQorOpenglCoreRender: draws pictures into the host's OpenGL texture (host
// renderer codes 8, 11 and 17), on the thread where the host's context is
// current. The texture's level 0 is specified (glTexImage2D) only when it
// does not hold a picture of this size yet.
// - GPU road (codes 17 and 11, where the context runs OpenGL 3.0 / ES 3.0
//   on a GPU): the decoded planes go up as textures of the renderer's own
//   and a shader converts them into the texture (QorGlYuvPass).
// - CPU road (OpenGL ES 2, a context without the shader's needs, a software
//   rasterizer, or a pass that fails): the picture is converted on the CPU and replaces the
//   texture's pixels in place (glTexSubImage2D), band by band as the
//   conversion hands over its rows, each band while it is still in the
//   cache. Large pictures are converted on two threads (the helper of
//   QorParallelBands converts bands that this thread uploads).
#pragma once
#include <cstdint>

#include "core/component_interfaces.h"
#include "render/gl_yuv_pass.h"
#include "render/parallel_bands.h"

class CQorOpenglCoreRender : public IQorVideoRender {
 public:
  CQorOpenglCoreRender() = default;
  ~CQorOpenglCoreRender() override = default;
  int GetAndroidGLES2_TextureID() override;
  // Keeps the texture name (the low 32 bits of `texture`); the host's
  // renderer code is not checked.
  int Init(void* texture, int rendererType, int width, int height) override;
  // Converts the picture to RGBA and uploads it into the texture's level 0,
  // which afterwards is width x height GL_RGBA, with linear filtering. The
  // pixel unpack state, the pixel unpack buffer binding (unbound for the
  // upload) and the 2D texture binding are put back as they were.
  // A null frame or a format that is not converted leaves the picture as it
  // was (black in a level 0 specified now). -1 without a texture or after
  // Close; 0 otherwise, also after GL errors (logged).
  int Draw(const uint8_t* data, int format) override;
  int DrawPicture(const QorPicture& picture) override;
  // Frees the helper thread; the shader pass's GL objects are deleted in the
  // host's context (now, when it is current here; else by the next pass
  // that runs in it).
  int Close() override;

  // Whether pictures go through the shader (after a Draw), and turning the
  // shader road off (the CPU road alone: for tests and benchmarks that
  // compare the two). Taken by the next Draw.
  bool ConvertsOnGpu() const { return m_pass.Made(); }
  void UseGpu(bool use) { m_useGpu = use; }
  // The shader also on a software rasterizer (QorGlYuvPass::Make).
  void UseGpuOnSoftwareRasterizer() { m_pass.AllowSoftwareRasterizer(true); }

 private:
  int m_rendererType = 17;  // the host's code given to Init: OpenGL ES 2 (8) lacks the row-length state
  uint32_t m_textureName = 0;
  int m_width = 0;
  int m_height = 0;
  bool m_open = false;  // between Init and Close
  // The size this renderer last gave level 0 (0 x 0: not since Init). Under
  // the OpenGL ES codes (ES before 3.1 cannot be asked for a level's size)
  // this is all it knows; the core code asks the texture.
  int m_storageWidth = 0;
  int m_storageHeight = 0;
  // glBindBuffer of the host's OpenGL (null: none, or not asked yet).
  void* m_bindBuffer = nullptr;
  bool m_bindBufferLooked = false;
  // Whether level 0 already holds width x height RGBA pixels, so that the
  // picture can replace them in place.
  bool StorageFits() const;
  // The GPU road under the OpenGL ES codes: level 0 takes a pixel at the
  // picture's last row and column (the core code: true).
  bool LastPixelWritable();
  // Each on the bound texture, after the unpack state is set; the GL error
  // of the upload (GL_NO_ERROR when it went in).
  // Level 0 made width x height RGBA from `pixels` (tight rows, or null).
  unsigned Specify(const void* pixels);
  // The whole picture from tight rows (null: black where level 0 is new).
  unsigned UploadWhole(const uint8_t* pixels);
  // A decoded frame, converted and uploaded band by band.
  unsigned UploadConverted(const QorPicture& picture);
  QorParallelBands m_bands;
  QorGlYuvPass m_pass;
  bool m_useGpu = true;
};
