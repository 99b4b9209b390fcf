/*
 * Reads back level 0 of a single-channel texture as one byte per texel, sized from the texture's
 * own width and height.
 */
#include "play_fixture.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

namespace twplay {

std::vector<uint8_t> ReadTexture(unsigned int texture) {
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
  // Rows stay unpadded so w*h bytes suffice; the default alignment of 4 would pad a 161-wide row
  // to 164.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

}  // namespace twplay
