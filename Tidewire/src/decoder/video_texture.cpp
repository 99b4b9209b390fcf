/*
 * Creates a sub-stream's three 4:2:0 textures and uploads decoded frames into them.
 * PackedYuv420Layout gives the plane sizes and offsets used both when creating the textures and
 * when uploading from a packed copy. Each batch of OpenGL calls runs inside an UnpackState, which
 * sets byte-aligned unpacking and restores the engine's unpack settings and bindings when it goes
 * out of scope.
 */
#include "decoder/video_texture.h"

#include <GL/glext.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <vector>

namespace tidewire {

PackedYuvLayout PackedYuv420Layout(int width, int height) {
  PackedYuvLayout layout{};
  layout.lumaWidth = width;
  layout.lumaHeight = height;
  // A 5x3 picture gives chroma 3x2, uOffset 15, vOffset 21 and totalSize 27.
  layout.chromaWidth = (width + 1) / 2;
  layout.chromaHeight = (height + 1) / 2;
  layout.uOffset = width * height;
  layout.vOffset = layout.uOffset + layout.chromaWidth * layout.chromaHeight;
  layout.totalSize = layout.vOffset + layout.chromaWidth * layout.chromaHeight;
  return layout;
}

GLuint CreateTexture(const GlFunctions& gl, GLenum target) {
  // With a missing entry point no call is made and 0, the name meaning no texture, is returned.
  if (!gl.Complete()) return 0;
  GLuint name = 0;
  gl.GenTextures(1, &name);
  gl.BindTexture(target, name);
  gl.TexParameterf(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.TexParameterf(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.TexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.TexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return name;
}

namespace {

// The engine's unpack state and bindings, put back after our uploads.
class UnpackState {
 public:
  explicit UnpackState(const GlFunctions& gl) : m_gl(gl) {
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
    gl.GetIntegerv(GL_UNPACK_SKIP_ROWS, &m_skipRows);
    gl.GetIntegerv(GL_UNPACK_SKIP_PIXELS, &m_skipPixels);
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture);
    // Client pointers would be read as offsets into a bound unpack buffer.
    if (m_unpackBuffer) {
      if (!gl.BindBuffer) {
        // The engine's buffer could not be unbound, so nothing was changed, the destructor
        // restores nothing, and callers skip their OpenGL work.
        m_usable = false;
        return;
      }
      gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    // Row length is not reset here; each caller sets it, per plane for uploads.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  }
  ~UnpackState() {
    if (!m_usable) return;
    m_gl.PixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    m_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
    m_gl.PixelStorei(GL_UNPACK_SKIP_ROWS, m_skipRows);
    m_gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, m_skipPixels);
    if (m_unpackBuffer && m_gl.BindBuffer) m_gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_unpackBuffer));
    // The texture binding is restored last, undoing the binds made by creation and upload.
    m_gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_texture));
  }
  bool usable() const { return m_usable; }

 private:
  const GlFunctions& m_gl;
  bool m_usable = true;
  int m_alignment = 4, m_rowLength = 0, m_skipRows = 0, m_skipPixels = 0;
  int m_unpackBuffer = 0, m_texture = 0;
};

void UploadPlane(const GlFunctions& gl, GLuint texture, int width, int height, int rowLength, const uint8_t* pixels) {
  // A zero name skips that plane, so a caller can fill only some of the three textures.
  if (!texture || width <= 0 || height <= 0) return;
  gl.BindTexture(GL_TEXTURE_2D, texture);
  // Row length counts pixels, which are single bytes for GL_RED with unsigned bytes, so a frame's
  // linesize can be passed as it is.
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

YuvTextures CreateYuvTextures(const GlFunctions& gl, int width, int height) {
  YuvTextures textures;
  if (!gl.Complete() || width <= 0 || height <= 0) return textures;
  PackedYuvLayout layout = PackedYuv420Layout(width, height);
  std::vector<uint8_t> grey(static_cast<size_t>(layout.chromaWidth) * layout.chromaHeight, 128);
  // The state is captured before the first texture is made, so the engine's binding comes back
  // once all three exist.
  UnpackState state(gl);
  if (!state.usable()) return textures;
  // Row length 0 makes the grey buffer read as tightly packed rows chromaWidth bytes long.
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  textures.u = CreateTexture(gl, GL_TEXTURE_2D);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, layout.chromaWidth, layout.chromaHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                grey.data());
  textures.v = CreateTexture(gl, GL_TEXTURE_2D);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, layout.chromaWidth, layout.chromaHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                grey.data());
  textures.y = CreateTexture(gl, GL_TEXTURE_2D);
  // Y gets storage but no data; its contents are undefined until the first upload.
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  return textures;
}

bool IsUploadableFormat(int pixelFormat) {
  return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P;
}

PackBuffer::~PackBuffer() { av_free(data); }

bool UploadYuvFrame(const GlFunctions& gl, const AVFrame* frame, GLuint y, GLuint u, GLuint v, UploadMode mode,
                    PackBuffer* packed) {
  if (!frame || !IsUploadableFormat(frame->format) || frame->width <= 0 || frame->height <= 0) return false;
  if (!gl.Complete()) return false;
  PackedYuvLayout layout = PackedYuv420Layout(frame->width, frame->height);
  // Planes whose lines are shorter than the picture (or run backwards) can
  // only go through the packed copy.
  if (frame->linesize[0] < layout.lumaWidth || frame->linesize[1] < layout.chromaWidth ||
      frame->linesize[2] < layout.chromaWidth)
    mode = UploadMode::kPackedCopy;

  const uint8_t* planes[3];
  int rows[3];
  if (mode == UploadMode::kRowLength) {
    for (int i = 0; i < 3; ++i) {
      planes[i] = frame->data[i];
      rows[i] = frame->linesize[i];
    }
  } else {
    if (!packed) return false;
    // FFmpeg's alignment-1 size; for these formats it matches layout.totalSize, and anything
    // smaller would put the plane offsets past the buffer.
    int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
    if (size < layout.totalSize) return false;
    // The buffer only grows, so frames of the same size reuse it; a failed allocation leaves size
    // 0 and the next call allocates again.
    if (packed->size < size) {
      av_free(packed->data);
      packed->data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
      packed->size = packed->data ? size : 0;
      if (!packed->data) return false;
    }
    if (av_image_copy_to_buffer(packed->data, size, frame->data, frame->linesize,
                                static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1) < 0)
      return false;
    // The packed planes follow one another with no padding, so each row length equals its plane's
    // width.
    planes[0] = packed->data;
    planes[1] = packed->data + layout.uOffset;
    planes[2] = packed->data + layout.vOffset;
    rows[0] = layout.lumaWidth;
    rows[1] = rows[2] = layout.chromaWidth;
  }

  // The state is captured after packing, so the engine's settings are changed only around the
  // three plane uploads.
  UnpackState state(gl);
  if (!state.usable()) return false;
  UploadPlane(gl, y, layout.lumaWidth, layout.lumaHeight, rows[0], planes[0]);
  UploadPlane(gl, u, layout.chromaWidth, layout.chromaHeight, rows[1], planes[1]);
  UploadPlane(gl, v, layout.chromaWidth, layout.chromaHeight, rows[2], planes[2]);
  // True even when zero names made some planes go un-uploaded.
  return true;
}

}  // namespace tidewire
