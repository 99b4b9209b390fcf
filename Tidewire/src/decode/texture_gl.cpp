/*
 * Loads the GL entry points the textures need into a table, creates the three single-channel Y, U
 * and V textures of a 4:2:0 picture, and uploads decoded FFmpeg frames into them. Each texture
 * operation first checks that the table is complete and returns an empty result otherwise. An
 * upload either points GL at the frame's own planes with the row-length unpack setting, or first
 * packs the planes into a reused PackBuffer and uploads from computed offsets. UnpackState wraps
 * each batch of GL calls so that the engine's unpack settings, pixel-unpack buffer and 2D texture
 * binding are put back when it leaves scope.
 */
#include "decode/texture_gl.h"

#include <GL/gl.h>
#include <GL/glext.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <vector>

namespace tidewire {

bool TextureGl::Complete() const {
  // True only when all ten entry points were resolved; the functions below refuse to touch GL
  // otherwise.
  return GenTextures && DeleteTextures && BindTexture && TexParameterf && TexParameteri && TexImage2D &&
         TexSubImage2D && PixelStorei && GetIntegerv && BindBuffer;
}

bool LoadTextureGl(TextureGl* gl, void* (*getProc)(const char* name)) {
  if (!gl) return false;
  *gl = TextureGl();
  if (!getProc) return false;
  // Resolving into a local copy keeps a partly loaded set from reaching `gl`: it is published
  // whole at the end or not at all.
  TextureGl loaded;
  auto load = [&](auto& slot, const char* name) {
    // Casts the loader's void pointer to the exact function-pointer type of the slot being
    // assigned, so each line below needs only the GL name.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(getProc(name));
  };
  load(loaded.GenTextures, "glGenTextures");
  load(loaded.DeleteTextures, "glDeleteTextures");
  load(loaded.BindTexture, "glBindTexture");
  load(loaded.TexParameterf, "glTexParameterf");
  load(loaded.TexParameteri, "glTexParameteri");
  load(loaded.TexImage2D, "glTexImage2D");
  load(loaded.TexSubImage2D, "glTexSubImage2D");
  load(loaded.PixelStorei, "glPixelStorei");
  load(loaded.GetIntegerv, "glGetIntegerv");
  load(loaded.BindBuffer, "glBindBuffer");
  if (!loaded.Complete()) return false;
  *gl = loaded;
  return true;
}

TextureGl& PluginTextureGl() {
  // A function-local static: one table for the process, with every entry point null until
  // LoadTextureGl fills it.
  static TextureGl table;
  return table;
}

PackedYuvLayout PackedYuv420Layout(int width, int height) {
  PackedYuvLayout layout{};
  layout.lumaWidth = width;
  layout.lumaHeight = height;
  // Rounding up keeps the last chroma column and row for odd sizes; e.g. 5 x 3 gives chroma 3 x 2,
  // uOffset 15, vOffset 21 and totalSize 27.
  layout.chromaWidth = (width + 1) / 2;
  layout.chromaHeight = (height + 1) / 2;
  layout.uOffset = width * height;
  layout.vOffset = layout.uOffset + layout.chromaWidth * layout.chromaHeight;
  layout.totalSize = layout.vOffset + layout.chromaWidth * layout.chromaHeight;
  return layout;
}

GlUint CreateTexture(const TextureGl& gl, GlEnum target) {
  if (!gl.Complete()) return 0;
  GlUint name = 0;
  // Returns 0 when the table is incomplete, which callers treat as no texture, since UploadPlane
  // skips name 0. The new texture has no storage until a TexImage2D call.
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
  // Snapshots the settings before changing them, then unbinds any pixel-unpack buffer, because
  // while one is bound GL reads the pixel pointer as an offset into that buffer instead of client
  // memory. Alignment 1 lets rows of any byte width, such as an odd chroma width, be read without
  // padding; row length is left for each caller to set.
  explicit UnpackState(const TextureGl& gl) : m_gl(gl) {
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
    gl.GetIntegerv(GL_UNPACK_SKIP_ROWS, &m_skipRows);
    gl.GetIntegerv(GL_UNPACK_SKIP_PIXELS, &m_skipPixels);
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture);
    if (m_unpackBuffer) gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  }
  // Runs when the upload scope ends, early returns included; the unpack buffer is rebound only if
  // one was bound at construction.
  ~UnpackState() {
    m_gl.PixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    m_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
    m_gl.PixelStorei(GL_UNPACK_SKIP_ROWS, m_skipRows);
    m_gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, m_skipPixels);
    if (m_unpackBuffer) m_gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GlUint>(m_unpackBuffer));
    m_gl.BindTexture(GL_TEXTURE_2D, static_cast<GlUint>(m_texture));
  }

 private:
  const TextureGl& m_gl;
  // Defaults match GL's initial unpack state and are overwritten by GetIntegerv in the
  // constructor.
  int m_alignment = 4, m_rowLength = 0, m_skipRows = 0, m_skipPixels = 0;
  int m_unpackBuffer = 0, m_texture = 0;
};

// Replaces the contents of a texture that already has storage of at least width x height with a
// plane whose rows lie `rowLength` bytes apart (one byte per texel with GL_RED and
// GL_UNSIGNED_BYTE). A zero name or empty size is skipped, so a caller can upload only some
// planes.
void UploadPlane(const TextureGl& gl, GlUint texture, int width, int height, int rowLength, const uint8_t* pixels) {
  if (!texture || width <= 0 || height <= 0) return;
  gl.BindTexture(GL_TEXTURE_2D, texture);
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

YuvTextures CreateYuvTextures(const TextureGl& gl, int width, int height) {
  YuvTextures textures;
  if (!gl.Complete() || width <= 0 || height <= 0) return textures;
  PackedYuvLayout layout = PackedYuv420Layout(width, height);
  // 128 is the neutral chroma value, so U and V carry no colour until the first upload; one buffer
  // serves both planes.
  std::vector<uint8_t> grey(static_cast<size_t>(layout.chromaWidth) * layout.chromaHeight, 128);
  UnpackState state(gl);
  // Tight rows for the grey buffer and the null luma data; the state object restores the engine's
  // value afterwards.
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  textures.u = CreateTexture(gl, GL_TEXTURE_2D);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, layout.chromaWidth, layout.chromaHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                grey.data());
  textures.v = CreateTexture(gl, GL_TEXTURE_2D);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, layout.chromaWidth, layout.chromaHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                grey.data());
  textures.y = CreateTexture(gl, GL_TEXTURE_2D);
  // Luma gets storage only; its contents are undefined until UploadYuvFrame writes them.
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  return textures;
}

bool IsUploadableFormat(int pixelFormat) {
  return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P;
}

PackBuffer::~PackBuffer() { av_free(data); }

bool UploadYuvFrame(const TextureGl& gl, const AVFrame* frame, GlUint y, GlUint u, GlUint v, UploadMode mode,
                    PackBuffer* packed) {
  // The frame is rejected before any GL call, so a false return leaves GL state untouched.
  if (!frame || !IsUploadableFormat(frame->format) || frame->width <= 0 || frame->height <= 0) return false;
  if (!gl.Complete()) return false;
  PackedYuvLayout layout = PackedYuv420Layout(frame->width, frame->height);
  // Planes whose lines are shorter than the picture (or run backwards) can
  // only go through the packed copy.
  if (frame->linesize[0] < layout.lumaWidth || frame->linesize[1] < layout.chromaWidth ||
      frame->linesize[2] < layout.chromaWidth)
    mode = UploadMode::kPackedCopy;

  // In either mode each plane ends up with a start pointer and a row stride in bytes, which
  // UploadPlane consumes.
  const uint8_t* planes[3];
  int rows[3];
  if (mode == UploadMode::kRowLength) {
    for (int i = 0; i < 3; ++i) {
      planes[i] = frame->data[i];
      rows[i] = frame->linesize[i];
    }
  } else {
    if (!packed) return false;
    int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
    // Makes sure the offsets from PackedYuv420Layout used after the copy lie inside the packed
    // buffer.
    if (size < layout.totalSize) return false;
    // The buffer only grows: a smaller frame reuses the larger allocation, and size drops to 0
    // when reallocation fails so that the next call tries again.
    if (packed->size < size) {
      av_free(packed->data);
      packed->data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
      packed->size = packed->data ? size : 0;
      if (!packed->data) return false;
    }
    if (av_image_copy_to_buffer(packed->data, size, frame->data, frame->linesize,
                                static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1) < 0)
      return false;
    planes[0] = packed->data;
    planes[1] = packed->data + layout.uOffset;
    planes[2] = packed->data + layout.vOffset;
    rows[0] = layout.lumaWidth;
    rows[1] = rows[2] = layout.chromaWidth;
  }

  // Created only after every check and the copy, so GL state is saved and restored just around the
  // three uploads.
  UnpackState state(gl);
  UploadPlane(gl, y, layout.lumaWidth, layout.lumaHeight, rows[0], planes[0]);
  UploadPlane(gl, u, layout.chromaWidth, layout.chromaHeight, rows[1], planes[1]);
  UploadPlane(gl, v, layout.chromaWidth, layout.chromaHeight, rows[2], planes[2]);
  return true;
}

}  // namespace tidewire
