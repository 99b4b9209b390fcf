// Windows form of the headless context: WGL on a hidden window of our own
// (WGL needs a device context with a pixel format). A core or compatibility
// context of the version asked for comes from wglCreateContextAttribsARB,
// reached through a legacy context made first.
#include <windows.h>

#include <GL/gl.h>

#include <mutex>

#include "platform/headless_gl.h"

namespace qor_platform {
namespace {

// WGL_ARB_create_context and WGL_ARB_create_context_profile.
constexpr int kWglContextMajorVersion = 0x2091;
// The mask takes exactly one of these two bits, chosen from the Profile that Create is given.
constexpr int kWglContextMinorVersion = 0x2092;
constexpr int kWglContextProfileMask = 0x9126;
constexpr int kWglContextCoreProfileBit = 0x0001;
constexpr int kWglContextCompatibilityProfileBit = 0x0002;
using CreateContextAttribsFn = HGLRC(WINAPI*)(HDC, HGLRC, const int*);

// A single window class, registered once per process and used by every hidden window.
const wchar_t kWindowClass[] = L"QorHeadlessGl";

// call_once lets concurrent Create calls register the class only once. A failed registration is
// not retried, so every later Create also fails.
bool RegisterWindowClass() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    // CS_OWNDC gives each window a private device context, so the pixel format set on the DC from
    // GetDC stays with it for the window's life.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    registered = ::RegisterClassW(&wc) != 0;
  });
  return registered;
}

// GetLastError is read when this runs, so it must follow the failing call directly. The text gets
// the code appended, as in "no OpenGL pixel format (error 5)".
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text + " (error " + std::to_string(::GetLastError()) + ")";
}

struct Window {
  HWND hwnd = nullptr;
  HDC dc = nullptr;
};

}  // namespace

// The order is required: window, pixel format, then a legacy context made current so
// wglGetProcAddress can answer, then the versioned context. The legacy context is deleted and the
// new one is left current on the calling thread.
std::unique_ptr<HeadlessGl> HeadlessGl::Create(Profile profile, int major, int minor, std::string* error) {
  if (!RegisterWindowClass()) {
    SetError(error, "cannot register the window class");
    return nullptr;
  }
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 16, 16, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) {
    SetError(error, "cannot create the hidden window");
    return nullptr;
  }
  // From here gl owns the window, so each early return below releases the DC and destroys the
  // window through the destructor.
  std::unique_ptr<HeadlessGl> gl(new HeadlessGl);
  auto* window = new Window{hwnd, ::GetDC(hwnd)};
  gl->m_display = window;
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  const int format = ::ChoosePixelFormat(window->dc, &pfd);
  if (format == 0 || !::SetPixelFormat(window->dc, format, &pfd)) {
    SetError(error, "no OpenGL pixel format");
    return nullptr;
  }
  HGLRC legacy = ::wglCreateContext(window->dc);
  if (!legacy || !::wglMakeCurrent(window->dc, legacy)) {
    if (legacy) ::wglDeleteContext(legacy);
    SetError(error, "cannot create an OpenGL context");
    return nullptr;
  }
  auto createAttribs = reinterpret_cast<CreateContextAttribsFn>(
      reinterpret_cast<void*>(::wglGetProcAddress("wglCreateContextAttribsARB")));
  HGLRC context = nullptr;
  if (createAttribs) {
    // Attribute pairs end with a zero. For example, 3, 3 and kCore give major 3, minor 3 and the
    // core profile bit.
    const int attribs[] = {kWglContextMajorVersion, major, kWglContextMinorVersion, minor, kWglContextProfileMask,
                           profile == Profile::kCore ? kWglContextCoreProfileBit : kWglContextCompatibilityProfileBit,
                           0};
    // No share context is passed, because the legacy context is deleted right after.
    context = createAttribs(window->dc, nullptr, attribs);
  }
  ::wglMakeCurrent(nullptr, nullptr);
  ::wglDeleteContext(legacy);
  // Without the extension, context stays null and Create fails; it never falls back to the legacy
  // context.
  if (!context) {
    SetError(error, "cannot create an OpenGL " + std::to_string(major) + "." + std::to_string(minor) + " context");
    return nullptr;
  }
  // MakeCurrent reads m_context, so it is set first. On failure the destructor deletes the
  // context.
  gl->m_context = context;
  if (!gl->MakeCurrent()) {
    SetError(error, "cannot make the context current");
    return nullptr;
  }
  return gl;
}

// Unbinds the context only if it is current on this thread, then deletes it and frees the DC and
// window. A null m_display means nothing was made.
HeadlessGl::~HeadlessGl() {
  auto* window = static_cast<Window*>(m_display);
  if (!window) return;
  if (m_context) {
    if (::wglGetCurrentContext() == static_cast<HGLRC>(m_context)) ::wglMakeCurrent(nullptr, nullptr);
    ::wglDeleteContext(static_cast<HGLRC>(m_context));
  }
  ::ReleaseDC(window->hwnd, window->dc);
  ::DestroyWindow(window->hwnd);
  delete window;
}

// Binds to the calling thread; m_display must be non-null.
bool HeadlessGl::MakeCurrent() {
  auto* window = static_cast<Window*>(m_display);
  return ::wglMakeCurrent(window->dc, static_cast<HGLRC>(m_context)) == TRUE;
}

// Unbinds whatever context is current on the calling thread, even when it is not this one.
void HeadlessGl::ReleaseCurrent() { ::wglMakeCurrent(nullptr, nullptr); }

}  // namespace qor_platform
