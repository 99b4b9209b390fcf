/*
 * Makes an OpenGL context with no window or surface through Mesa's surfaceless EGL platform.
 * Create checks for the client extension, gets and initialises the platform display, binds the
 * OpenGL API, picks a pbuffer config if one matches, creates a context of the requested version
 * and profile, and makes it current on the calling thread. Any failed step returns null and, when
 * given a string, fills it with a message plus the EGL error code. The destructor destroys the
 * context but leaves the display initialised.
 */
#include "platform/headless_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstring>

namespace qor_platform {
namespace {

// Matches whole space-separated names only: looking for "EGL_foo" in "EGL_foobar EGL_foo", the
// first hit fails because 'b' follows it, the search resumes n characters on, and the second hit,
// preceded by a space and followed by '\0', matches.
bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// Appends the code eglGetError reports in hex, e.g. "... (EGL error 0x3001)"; with a null error
// pointer nothing is built and eglGetError is not called.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text + " (EGL error 0x" + [] {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(eglGetError()));
    return std::string(buf);
  }() + ")";
}

}  // namespace

std::unique_ptr<HeadlessGl> HeadlessGl::Create(Profile profile, int major, int minor, std::string* error) {
  const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
    SetError(error, "EGL has no surfaceless platform");
    return nullptr;
  }
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) {
    SetError(error, "eglGetPlatformDisplayEXT is missing");
    return nullptr;
  }
  // eglInitialize on a display that is already initialised succeeds again, so repeated Create
  // calls can share the display.
  EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint eglMajor = 0, eglMinor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &eglMajor, &eglMinor)) {
    SetError(error, "cannot initialise the surfaceless EGL display");
    return nullptr;
  }
  // Owned from here on, so every later failure return runs the destructor on a display that is
  // already set.
  std::unique_ptr<HeadlessGl> gl(new HeadlessGl);
  gl->m_display = display;
  if (!eglBindAPI(EGL_OPENGL_API)) {
    SetError(error, "EGL cannot bind the OpenGL API");
    return nullptr;
  }
  const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Both checks are needed, because eglChooseConfig can succeed and still match no config.
  const bool haveConfig = eglChooseConfig(display, configAttribs, &config, 1, &count) && count > 0;
  const EGLint contextAttribs[] = {
      EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
      EGL_CONTEXT_OPENGL_PROFILE_MASK,
      profile == Profile::kCore ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
      EGL_NONE};
  // Without a config, EGL_KHR_no_config_context lets the context exist all the same.
  EGLContext context = eglCreateContext(display, haveConfig ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttribs);
  if (context == EGL_NO_CONTEXT) {
    SetError(error, "cannot create an OpenGL " + std::to_string(major) + "." + std::to_string(minor) + " context");
    return nullptr;
  }
  gl->m_context = context;
  if (!gl->MakeCurrent()) {
    SetError(error, "cannot make the context current");
    return nullptr;
  }
  return gl;
}

// The context is unbound first, and only if it is current on this thread, since
// eglGetCurrentContext reports only the calling thread's context.
HeadlessGl::~HeadlessGl() {
  if (!m_display) return;
  if (m_context) {
    if (eglGetCurrentContext() == m_context) eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(m_display, m_context);
  }
  // The display is shared by every context of the process; eglTerminate
  // would pull it from under other contexts, so it stays initialised.
}

// No surface is bound for drawing or reading; the surfaceless platform lets the context be current
// with EGL_NO_SURFACE.
bool HeadlessGl::MakeCurrent() {
  return eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) == EGL_TRUE;
}

void HeadlessGl::ReleaseCurrent() { eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

}  // namespace qor_platform
