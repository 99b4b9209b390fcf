// A real OpenGL context without a window of the host's: Mesa's EGL on its
// surfaceless platform on Linux (llvmpipe when there is no GPU), WGL on a
// hidden window of its own on Windows. The sample host
// and the tests use it to play the engine's render thread; the libraries
// themselves only ever draw into a context the host made current.
#pragma once
#include <memory>
#include <string>

namespace qor_platform {

class HeadlessGl {
 public:
  enum class Profile { kCore, kCompatibility };

  // Makes a context of at least OpenGL major.minor and makes it current on
  // the calling thread. Null, with the reason in *error, when EGL or the
  // version is not available.
  static std::unique_ptr<HeadlessGl> Create(Profile profile, int major, int minor, std::string* error = nullptr);
  ~HeadlessGl();
  HeadlessGl(const HeadlessGl&) = delete;
  HeadlessGl& operator=(const HeadlessGl&) = delete;

  // A context is current on one thread at a time: release it on one thread
  // before making it current on another.
  bool MakeCurrent();
  void ReleaseCurrent();
  // GL_RENDERER and GL_VERSION of the context (valid while it is current).
  std::string Renderer() const;
  std::string Version() const;

 private:
  HeadlessGl() = default;
  void* m_display = nullptr;  // EGLDisplay; on Windows the hidden window and its DC
  void* m_context = nullptr;  // EGLContext; on Windows the HGLRC
};

}  // namespace qor_platform
