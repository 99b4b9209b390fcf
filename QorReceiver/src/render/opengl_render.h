// CQorOpenglCoreRender: draws pictures into the host's OpenGL texture (host
// renderer codes 8, 11 and 17) with OpenGL 1.1 texture calls, on the thread
// where the host's context is current.
#pragma once
#include <cstdint>
#include <vector>

#include "core/component_interfaces.h"

class CQorOpenglCoreRender : public IQorVideoRender {
 public:
  CQorOpenglCoreRender() = default;
  ~CQorOpenglCoreRender() override = default;
  int GetAndroidGLES2_TextureID() override;
  // Keeps the texture name (the low 32 bits of `texture`) and makes the
  // staging rows; the host's renderer code is not checked.
  int Init(void* texture, int rendererType, int width, int height) override;
  // Converts the picture to RGBA and specifies the texture's level 0 anew
  // from it (width x height, GL_RGBA), with linear filtering. The pixel
  // unpack state and the 2D texture binding are put back as they were.
  // -1 without a texture; 0 otherwise, also after GL errors (logged).
  int Draw(const uint8_t* data, int format) override;
  int Close() override;

 private:
  int m_rendererType = 17;  // the host's code given to Init: OpenGL ES 2 (8) lacks the row-length state
  uint32_t m_textureName = 0;
  int m_width = 0;
  int m_height = 0;
  int m_rowPixels = 0;  // staging row length in pixels (the picture's width, or padded)
  std::vector<uint8_t> m_staging;
};
