#include "render/opengl_render.h"

#include <GL/gl.h>

#include <cstring>
#include <vector>

#include "core/qor_records.h"
#include "platform/gl_proc.h"
#include "render/colorspace_converter.h"
#include "render/render_common.h"
#include "tamrel_logger.h"

namespace {

constexpr int kRendererOpenglEs2 = 8;
constexpr int kRendererOpenglCore = 17;
// Errors left by the host's own calls are taken off the queue first, so that
// the ones reported belong to this renderer's calls (bounded: a lost context
// may report errors forever).
constexpr int kMaxPendingErrors = 16;

// Not in OpenGL 1.1's header: the pixel unpack buffer (OpenGL 2.1, OpenGL
// ES 3.0) and its binding.
constexpr GLenum kPixelUnpackBuffer = 0x88EC;         // GL_PIXEL_UNPACK_BUFFER
constexpr GLenum kPixelUnpackBufferBinding = 0x88EF;  // GL_PIXEL_UNPACK_BUFFER_BINDING
using BindBufferFn = void (*)(GLenum target, GLuint buffer);

// The pixel unpack state an upload depends on, saved and put back around it.
// OpenGL ES 2 knows only the alignment. A pixel unpack buffer the host left
// bound would turn the renderer's pixel pointers into offsets into it: it is
// unbound for the upload (when bindBuffer is given) and bound again after.
class UnpackState {
 public:
  UnpackState(bool alignmentOnly, BindBufferFn bindBuffer) : m_alignmentOnly(alignmentOnly), m_bindBuffer(bindBuffer) {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_binding);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
    if (!m_alignmentOnly) {
      glGetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
      glGetIntegerv(GL_UNPACK_SKIP_ROWS, &m_skipRows);
      glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &m_skipPixels);
    }
    if (m_bindBuffer) {
      glGetIntegerv(kPixelUnpackBufferBinding, &m_unpackBuffer);
      if (m_unpackBuffer != 0) m_bindBuffer(kPixelUnpackBuffer, 0);
    }
  }
  ~UnpackState() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    if (!m_alignmentOnly) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, m_skipRows);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, m_skipPixels);
    }
    if (m_bindBuffer && m_unpackBuffer != 0) m_bindBuffer(kPixelUnpackBuffer, static_cast<GLuint>(m_unpackBuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_binding));
  }
  UnpackState(const UnpackState&) = delete;
  UnpackState& operator=(const UnpackState&) = delete;

 private:
  bool m_alignmentOnly;
  BindBufferFn m_bindBuffer;
  GLint m_binding = 0, m_alignment = 4, m_rowLength = 0, m_skipRows = 0, m_skipPixels = 0, m_unpackBuffer = 0;
};

}  // namespace

int CQorOpenglCoreRender::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorOpenglCoreRender::GetAndroidGLES2_TextureID");
}

int CQorOpenglCoreRender::Init(void* texture, int rendererType, int width, int height) {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorOpenglCoreRender::Init", "opengl texture type:%d, width=%d, height=%d", rendererType,
             width, height);
  if (width <= 0 || height <= 0) return -1;
  m_rendererType = rendererType;
  m_width = width;
  m_height = height;
  m_textureName = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(texture));
  m_open = true;
  m_storageWidth = 0;
  m_storageHeight = 0;
  return 0;
}

bool CQorOpenglCoreRender::StorageFits() const {
  if (m_rendererType != kRendererOpenglCore) return m_storageWidth == m_width && m_storageHeight == m_height;
  // The host may have given the texture another size or format since (or
  // deleted it and made a new one under the same name): ask the texture.
  GLint width = 0, height = 0, internalFormat = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
  return width == m_width && height == m_height && (internalFormat == GL_RGBA || internalFormat == GL_RGBA8);
}

bool CQorOpenglCoreRender::LastPixelWritable() {
  // The core code asked the texture already. The OpenGL ES codes go by their
  // own record: a texture the host made smaller since refuses the picture's
  // last pixel (the shader would draw into it without an error).
  if (m_rendererType == kRendererOpenglCore) return true;
  const uint8_t black[4] = {0, 0, 0, 255};
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, m_width - 1, m_height - 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, black);
  return glGetError() == GL_NO_ERROR;
}

unsigned CQorOpenglCoreRender::Specify(const void* pixels) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, m_width, m_height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  const GLenum error = glGetError();
  m_storageWidth = error == GL_NO_ERROR ? m_width : 0;
  m_storageHeight = error == GL_NO_ERROR ? m_height : 0;
  return error;
}

unsigned CQorOpenglCoreRender::UploadWhole(const uint8_t* pixels) {
  if (m_rendererType != kRendererOpenglEs2) glPixelStorei(GL_UNPACK_ROW_LENGTH, m_width);
  // In place when level 0 already holds this size; a refusal (the texture
  // changed behind this renderer's back) falls back to specifying it anew.
  // Without pixels a fitting level 0 keeps what it holds; a new one is black.
  GLenum error = GL_INVALID_OPERATION;
  if (StorageFits()) {
    if (!pixels) return GL_NO_ERROR;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    error = glGetError();
  }
  if (error == GL_NO_ERROR) return error;
  if (pixels) return Specify(pixels);
  std::vector<uint8_t> black(static_cast<size_t>(m_width) * 4 * static_cast<size_t>(m_height), 0);
  return Specify(black.data());
}

unsigned CQorOpenglCoreRender::UploadConverted(const QorPicture& picture) {
  const bool es2 = m_rendererType == kRendererOpenglEs2;
  // Level 0 is given the picture's size first when it lacks it; every band
  // then replaces its rows in place. A refusal of the first band (a texture
  // the host changed without this renderer seeing it: the OpenGL ES codes go
  // by their own record) specifies level 0 anew and sends the band again.
  const bool fitted = StorageFits();
  GLenum error = fitted ? GL_NO_ERROR : Specify(nullptr);
  bool firstBand = true;
  const int converted = m_bands.ConvertPictureInBands(
      QorPixelOrder::kRgba, picture,
      [&](int firstRow, int rows, uint8_t* pixels, int stride) {
        const size_t rowBytes = static_cast<size_t>(m_width) * 4;
        if (es2) {
          // No row length under OpenGL ES 2: the band's rows packed at the
          // width, in the cache where they are.
          for (int y = 1; y < rows; ++y)
            std::memmove(pixels + static_cast<size_t>(y) * rowBytes, pixels + static_cast<size_t>(y) * stride,
                         rowBytes);
        } else if (firstBand) {
          glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
        }
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, firstRow, m_width, rows, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        if (!firstBand) return 0;
        firstBand = false;
        // Errors are asked for once a picture, here and at the end: asking
        // after every band would wait for drivers that queue their calls.
        GLenum bandError = glGetError();
        if (bandError != GL_NO_ERROR && fitted) {
          bandError = Specify(nullptr);
          if (bandError == GL_NO_ERROR) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, firstRow, m_width, rows, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
            bandError = glGetError();
          }
        }
        if (bandError != GL_NO_ERROR) error = bandError;
        return bandError == GL_NO_ERROR ? 0 : 1;
      });
  if (error != GL_NO_ERROR) return error;
  // Without a converter (logged by it) a level 0 specified just now holds
  // nothing defined: black rather than undefined.
  if (converted != 0 && !fitted) {
    std::vector<uint8_t> black(static_cast<size_t>(m_width) * 4 * static_cast<size_t>(m_height), 0);
    if (!es2) glPixelStorei(GL_UNPACK_ROW_LENGTH, m_width);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, black.data());
  }
  return glGetError();
}

int CQorOpenglCoreRender::Draw(const uint8_t* data, int format) {
  return DrawPicture(PackedPicture(data, format, m_width, m_height));
}

int CQorOpenglCoreRender::DrawPicture(const QorPicture& picture) {
  static const char kFunc[] = "CQorOpenglCoreRender::Draw";
  if (m_textureName == 0 || !m_open) return -1;
  if (picture.width != m_width || picture.height != m_height) return -1;
  const uint8_t* data = picture.planes[0];
  const int format = picture.format;

  for (int i = 0; i < kMaxPendingErrors && glGetError() != GL_NO_ERROR; ++i) {
  }
  const bool es2 = m_rendererType == kRendererOpenglEs2;
  // OpenGL ES 2 has no pixel unpack buffers; the others may (the entry point
  // is asked for once: on Windows it belongs to the host's context).
  if (!es2 && !m_bindBufferLooked) {
    m_bindBuffer = qor_platform::GlProcAddress("glBindBuffer");
    m_bindBufferLooked = true;
  }
  UnpackState saved(es2, es2 ? nullptr : reinterpret_cast<BindBufferFn>(m_bindBuffer));
  // OpenGL ES 2 takes rows of the picture's width; the others are told the
  // row length of what they are given.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (!es2) {
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  }
  glBindTexture(GL_TEXTURE_2D, m_textureName);
  GLenum error = glGetError();
  if (error != GL_NO_ERROR)
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "glBindTexture return: %d, %d\n", static_cast<int>(error),
               static_cast<int>(m_textureName));
  // Decoded YUV is converted by the shader into the texture, or on the CPU
  // and uploaded band by band; an RGBA frame goes up as it is; anything else
  // leaves the picture as it was.
  const bool yuv = data && (format == QOR_FRAME_YUV420P || format == QOR_FRAME_NV12);
  bool drawn = false;
  if (yuv && m_useGpu && !es2 && (m_pass.Made() || m_pass.Make(m_rendererType != kRendererOpenglCore))) {
    // Level 0 gets the picture's size first when it lacks it; the pass
    // writes every pixel of it.
    error = StorageFits() && LastPixelWritable() ? GL_NO_ERROR : Specify(nullptr);
    drawn = error == GL_NO_ERROR && m_pass.Draw(picture, m_textureName);
    // The pass leaves the texture bound on the active unit as the host had it.
    glBindTexture(GL_TEXTURE_2D, m_textureName);
    if (!drawn) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "the conversion shader failed: pictures are converted on the CPU");
      m_useGpu = false;
    }
  }
  if (drawn)
    error = GL_NO_ERROR;
  else if (yuv)
    error = UploadConverted(picture);
  else
    error = UploadWhole(data && format == QOR_FRAME_RGBA ? data : nullptr);
  if (error != GL_NO_ERROR)
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "bitblt error: width=%d, height=%d, return=%d\n", m_width, m_height,
               static_cast<int>(error));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  return 0;
}

int CQorOpenglCoreRender::Close() {
  m_open = false;
  m_bands.Stop();
  m_pass.Release();
  return 0;
}
