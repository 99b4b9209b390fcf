#include "render/opengl_render.h"

#include <GL/gl.h>

#include <cstring>

#include "core/qor_records.h"
#include "render/colorspace_converter.h"
#include "render/video_render.h"
#include "tamrel_logger.h"

namespace {

constexpr int kRendererOpenglEs2 = 8;
// Errors left by the host's own calls are taken off the queue first, so that
// the ones reported belong to this renderer's calls (bounded: a lost context
// may report errors forever).
constexpr int kMaxPendingErrors = 16;

// The pixel unpack state an upload depends on, saved and put back around it.
// OpenGL ES 2 knows only the alignment.
class UnpackState {
 public:
  explicit UnpackState(bool alignmentOnly) : m_alignmentOnly(alignmentOnly) {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_binding);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
    if (!m_alignmentOnly) {
      glGetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
      glGetIntegerv(GL_UNPACK_SKIP_ROWS, &m_skipRows);
      glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &m_skipPixels);
    }
  }
  ~UnpackState() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    if (!m_alignmentOnly) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, m_skipRows);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, m_skipPixels);
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_binding));
  }
  UnpackState(const UnpackState&) = delete;
  UnpackState& operator=(const UnpackState&) = delete;

 private:
  bool m_alignmentOnly;
  GLint m_binding = 0, m_alignment = 4, m_rowLength = 0, m_skipRows = 0, m_skipPixels = 0;
};

}  // namespace

int CQorOpenglCoreRender::GetAndroidGLES2_TextureID() {
  return RefuseAndroidTextureId("CQorOpenglCoreRender::GetAndroidGLES2_TextureID");
}

int CQorOpenglCoreRender::Init(void* texture, int rendererType, int width, int height) {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]opengl texture type:%d, width=%d, height=%d",
                    "CQorOpenglCoreRender::Init", __LINE__, rendererType, width, height);
  if (width <= 0 || height <= 0) return -1;
  m_rendererType = rendererType;
  m_width = width;
  m_height = height;
  m_textureName = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(texture));
  // Padded rows let the conversion write in place; OpenGL ES 2 cannot be
  // told the row length, so there the rows are the picture's width.
  const int64_t padded = ColorspaceConverter::PaddedRowBytes(width) / 4;
  m_rowPixels = rendererType == kRendererOpenglEs2 ? width : static_cast<int>(padded);
  m_staging.assign(static_cast<size_t>(m_rowPixels) * 4 * static_cast<size_t>(height), 0);
  return 0;
}

int CQorOpenglCoreRender::Draw(const uint8_t* data, int format) {
  static const char kFunc[] = "CQorOpenglCoreRender::Draw";
  if (m_textureName == 0 || m_staging.empty()) return -1;
  const int stride = m_rowPixels * 4;
  if (data && (format == QOR_FRAME_YUV420P || format == QOR_FRAME_NV12)) {
    ConvertPicture(QorPixelOrder::kRgba, format, data, m_width, m_height, m_staging.data(), stride);
  } else if (data && format == QOR_FRAME_RGBA) {
    const size_t rowBytes = static_cast<size_t>(m_width) * 4;
    for (int y = 0; y < m_height; ++y)
      std::memcpy(m_staging.data() + static_cast<size_t>(y) * stride, data + y * rowBytes, rowBytes);
  }

  for (int i = 0; i < kMaxPendingErrors && glGetError() != GL_NO_ERROR; ++i) {
  }
  const bool es2 = m_rendererType == kRendererOpenglEs2;
  UnpackState saved(es2);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (!es2) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, m_rowPixels);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  }
  glBindTexture(GL_TEXTURE_2D, m_textureName);
  GLenum error = glGetError();
  if (error != GL_NO_ERROR)
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]glBindTexture return: %d, %d\n", kFunc, __LINE__,
                      static_cast<int>(error), static_cast<int>(m_textureName));
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, m_width, m_height, 0, GL_RGBA, GL_UNSIGNED_BYTE, m_staging.data());
  error = glGetError();
  if (error != GL_NO_ERROR)
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]bitblt error: width=%d, height=%d, return=%d\n", kFunc, __LINE__,
                      m_width, m_height, static_cast<int>(error));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  return 0;
}

int CQorOpenglCoreRender::Close() {
  std::vector<uint8_t>().swap(m_staging);
  return 0;
}
