// The sub-stream textures: creation and plane upload through the plug-in's
// OpenGL entry points (opengl/gl_functions.h).
//
// Every function here runs on the engine's render thread inside a render
// event, with the engine's context current. The engine's unpack state, its
// pixel-unpack buffer binding and its 2D texture binding are put back after
// our calls. A table without the entry points makes nothing and uploads
// nothing.
#pragma once
#include <cstdint>

#include "opengl/gl_functions.h"

struct AVFrame;

namespace tidewire {

// Where the planes of a decoded 4:2:0 frame of w x h lie when FFmpeg packs
// it into one buffer with alignment 1: chroma planes are ceil(w/2) x
// ceil(h/2), so odd sizes keep their last chroma column and row.
struct PackedYuvLayout {
  int lumaWidth, lumaHeight;
  int chromaWidth, chromaHeight;
  int uOffset, vOffset;
  int totalSize;
};
PackedYuvLayout PackedYuv420Layout(int width, int height);

// A new texture with linear filtering and edge clamping, left bound.
GLuint CreateTexture(const GlFunctions& gl, GLenum target);

// The three single-channel textures of a sub-stream: Y of w x h without
// initial data, U and V of ceil(w/2) x ceil(h/2) filled with 128 (grey).
struct YuvTextures {
  GLuint y = 0, u = 0, v = 0;
};
YuvTextures CreateYuvTextures(const GlFunctions& gl, int width, int height);

// How the planes reach the textures: straight from the frame's planes with
// GL_UNPACK_ROW_LENGTH set to their line size, or through a buffer packed
// first (FFmpeg's av_image_copy_to_buffer with alignment 1).
enum class UploadMode { kRowLength, kPackedCopy };

// The packing buffer of kPackedCopy, kept and grown per slot.
struct PackBuffer {
  uint8_t* data = nullptr;
  int size = 0;
  PackBuffer() = default;
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;
  ~PackBuffer();
};

// True for the pixel formats the upload accepts (8-bit planar 4:2:0).
bool IsUploadableFormat(int pixelFormat);

// Uploads the planes of a yuv420p or yuvj420p frame into the textures
// whose names are non-zero, with GL_UNPACK_ALIGNMENT 1 (a 1002-pixel
// picture has 501-byte chroma rows). False for any other format, or when
// the entry points or the packing buffer are missing.
bool UploadYuvFrame(const GlFunctions& gl, const AVFrame* frame, GLuint y, GLuint u, GLuint v, UploadMode mode,
                    PackBuffer* packed);

}  // namespace tidewire
