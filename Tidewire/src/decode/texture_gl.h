// The OpenGL entry points of the sub-stream textures, and the texture work
// itself: creation, plane upload, deletion.
//
// Every function here runs on the engine's render thread inside a render
// event, with the engine's context current. The table is filled when the
// graphics device is initialised; a function whose entry points are missing
// does nothing.
#pragma once
#include <cstdint>

struct AVFrame;

namespace tidewire {

using GlEnum = unsigned int;
using GlUint = unsigned int;

struct TextureGl {
  void (*GenTextures)(int n, GlUint* textures) = nullptr;
  void (*DeleteTextures)(int n, const GlUint* textures) = nullptr;
  void (*BindTexture)(GlEnum target, GlUint texture) = nullptr;
  void (*TexParameterf)(GlEnum target, GlEnum name, float value) = nullptr;
  void (*TexParameteri)(GlEnum target, GlEnum name, int value) = nullptr;
  void (*TexImage2D)(GlEnum target, int level, int internalFormat, int width, int height, int border, GlEnum format,
                     GlEnum type, const void* pixels) = nullptr;
  void (*TexSubImage2D)(GlEnum target, int level, int x, int y, int width, int height, GlEnum format, GlEnum type,
                        const void* pixels) = nullptr;
  void (*PixelStorei)(GlEnum name, int value) = nullptr;
  void (*GetIntegerv)(GlEnum name, int* value) = nullptr;
  void (*BindBuffer)(GlEnum target, GlUint buffer) = nullptr;

  bool Complete() const;
};

// Fills `gl` through `getProc` (a loader such as eglGetProcAddress that
// answers for the current or any context); false when any entry point is
// missing, in which case the table is left empty.
bool LoadTextureGl(TextureGl* gl, void* (*getProc)(const char* name));

// The process-wide table that the decoders use; written only by the
// graphics-device initialise event, before render events run.
TextureGl& PluginTextureGl();

// Where the planes of a decoded 4:2:0 frame of w x h lie when FFmpeg packs
// it into one buffer with alignment 1: chroma planes are ceil(w/2) x
// ceil(h/2), so odd sizes do not lose their last chroma column or row.
struct PackedYuvLayout {
  int lumaWidth, lumaHeight;
  int chromaWidth, chromaHeight;
  int uOffset, vOffset;
  int totalSize;
};
PackedYuvLayout PackedYuv420Layout(int width, int height);

// A new 2D texture with linear filtering and edge clamping, left bound.
GlUint CreateTexture(const TextureGl& gl, GlEnum target);

// The three single-channel textures of a sub-stream: Y of w x h without
// initial data, U and V of ceil(w/2) x ceil(h/2) filled with 128 (grey).
struct YuvTextures {
  GlUint y = 0, u = 0, v = 0;
};
YuvTextures CreateYuvTextures(const TextureGl& gl, int width, int height);

// How the planes reach the textures: straight from the frame's planes with
// GL_UNPACK_ROW_LENGTH set to their line size, or through a buffer packed
// first (FFmpeg's av_image_copy_to_buffer with alignment 1).
enum class UploadMode { kRowLength, kPackedCopy };

// Uploads the planes of a yuv420p or yuvj420p frame into the textures
// whose names are non-zero, with GL_UNPACK_ALIGNMENT 1 (odd chroma rows are
// not padded). The unpack state, the pixel-unpack buffer binding and the 2D
// texture binding are restored afterwards. `packed` is the reused buffer
// of kPackedCopy. False when the frame is not 8-bit 4:2:0 planar.
struct PackBuffer {
  uint8_t* data = nullptr;
  int size = 0;
  ~PackBuffer();
};
bool UploadYuvFrame(const TextureGl& gl, const AVFrame* frame, GlUint y, GlUint u, GlUint v, UploadMode mode,
                    PackBuffer* packed);

// True for the pixel formats the upload accepts.
bool IsUploadableFormat(int pixelFormat);

}  // namespace tidewire
