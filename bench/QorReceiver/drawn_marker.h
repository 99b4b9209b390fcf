// Whether the texture road drew a picture into a host's OpenGL texture, for
// the benchmarks that play the host's graphics thread: before each update
// call the top-left texel is made transparent black (1x1, in place: the
// texture keeps its storage, so the renderer's in-place path is what is
// timed), and every converted picture is opaque. Read through a framebuffer,
// outside the timed call; the read waits for the GPU's work on the texture.
#pragma once
#include <GL/gl.h>

#include "platform/gl_proc.h"

namespace qorbench {

class DrawnMarker {
 public:
  explicit DrawnMarker(GLuint texture) : m_texture(texture) {
    m_genFramebuffers = reinterpret_cast<GenFramebuffers>(qor_platform::GlProcAddress("glGenFramebuffers"));
    m_bindFramebuffer = reinterpret_cast<BindFramebuffer>(qor_platform::GlProcAddress("glBindFramebuffer"));
    m_framebufferTexture2D =
        reinterpret_cast<FramebufferTexture2D>(qor_platform::GlProcAddress("glFramebufferTexture2D"));
    m_deleteFramebuffers = reinterpret_cast<DeleteFramebuffers>(qor_platform::GlProcAddress("glDeleteFramebuffers"));
    if (m_genFramebuffers) m_genFramebuffers(1, &m_framebuffer);
  }
  ~DrawnMarker() {
    if (m_deleteFramebuffers && m_framebuffer) m_deleteFramebuffers(1, &m_framebuffer);
  }
  DrawnMarker(const DrawnMarker&) = delete;
  DrawnMarker& operator=(const DrawnMarker&) = delete;
  bool Usable() const { return m_framebuffer && m_bindFramebuffer && m_framebufferTexture2D; }
  void Clear() {
    const uint8_t clear[4] = {0, 0, 0, 0};
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, clear);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  bool Drawn() {
    uint8_t pixel[4] = {0, 0, 0, 0};
    m_bindFramebuffer(kReadFramebuffer, m_framebuffer);
    m_framebufferTexture2D(kReadFramebuffer, kColorAttachment0, GL_TEXTURE_2D, m_texture, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    m_framebufferTexture2D(kReadFramebuffer, kColorAttachment0, GL_TEXTURE_2D, 0, 0);
    m_bindFramebuffer(kReadFramebuffer, 0);
    return pixel[3] == 255;
  }

 private:
  static constexpr GLenum kReadFramebuffer = 0x8CA8;   // GL_READ_FRAMEBUFFER
  static constexpr GLenum kColorAttachment0 = 0x8CE0;  // GL_COLOR_ATTACHMENT0
  using GenFramebuffers = void (*)(GLsizei, GLuint*);
  using DeleteFramebuffers = void (*)(GLsizei, const GLuint*);
  using BindFramebuffer = void (*)(GLenum, GLuint);
  using FramebufferTexture2D = void (*)(GLenum, GLenum, GLenum, GLuint, GLint);
  GLuint m_texture;
  GLuint m_framebuffer = 0;
  GenFramebuffers m_genFramebuffers = nullptr;
  DeleteFramebuffers m_deleteFramebuffers = nullptr;
  BindFramebuffer m_bindFramebuffer = nullptr;
  FramebufferTexture2D m_framebufferTexture2D = nullptr;
};

}  // namespace qorbench
