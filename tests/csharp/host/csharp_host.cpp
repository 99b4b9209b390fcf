// The test program of the C# bindings runs inside this host, the way the
// engine runs scripts: Mono embedded in a native program. So the libraries'
// log folder is beside this program in the build tree (not beside the mono
// command), the sanitizers' runtime is the program's own, and the test can
// reach the helpers below through [DllImport("__Internal")]:
//   - the engine host of Tidewire/enginehost (a render thread with a real
//     headless OpenGL context calling the plug-in's render event),
//   - a live stream (nginx-rtmp fed by ffmpeg) from tests/support,
//   - an OpenGL context and texture on the calling thread, for the
//     receive-stream texture road.
//
//   qor_csharp_host <test program.exe> [arguments...]
#include <GL/gl.h>
#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/environment.h>
#include <mono/metadata/mono-config.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "engine_host.h"
#include "platform/headless_gl.h"
#include "qortest/live_source.h"

#define QOR_TEST_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// Mono owns SIGSEGV (it turns faults in managed code into exceptions), and
// it and the runtime's own allocations at exit are no leaks of the libraries.
const char* __asan_default_options() { return "detect_leaks=0:handle_segv=0:abort_on_error=0"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
}

namespace {

std::mutex g_lock;  // guards everything below
std::string g_error;
std::unique_ptr<tidewire_host::EngineHost> g_engine;
std::unique_ptr<qortest::LiveSource> g_live;
std::string g_liveUrl;
std::unique_ptr<qor_platform::HeadlessGl> g_gl;

void TextureSize(unsigned name, int* width, int* height) {
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, name);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glBindTexture(GL_TEXTURE_2D, 0);
  *width = w;
  *height = h;
}

}  // namespace

// The reason of the last helper that failed.
QOR_TEST_EXPORT const char* qor_test_last_error() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_error.c_str();
}

// Starts the engine host on the plug-in at `pluginPath`: 1, or 0 with the
// reason in qor_test_last_error. The host's own audio pulls are off: the
// test pulls through the bindings.
QOR_TEST_EXPORT int qor_test_engine_start(const char* pluginPath) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_engine) return 1;
  auto engine = std::make_unique<tidewire_host::EngineHost>();
  tidewire_host::EngineHostOptions options;
  options.pluginPath = pluginPath;
  if (!engine->Start(options, &g_error)) return 0;
  engine->SetAudioPulls(false);
  g_engine = std::move(engine);
  return 1;
}

QOR_TEST_EXPORT int64_t qor_test_engine_render_events() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_engine ? g_engine->RenderEvents() : -1;
}

QOR_TEST_EXPORT int qor_test_engine_device_callback_registered() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_engine && g_engine->DeviceCallbackRegistered() ? 1 : 0;
}

// The size of level 0 of texture `name`, read on the render thread.
QOR_TEST_EXPORT int qor_test_engine_texture_size(unsigned name, int* width, int* height) {
  std::lock_guard<std::mutex> lock(g_lock);
  *width = *height = 0;
  if (!g_engine) return 0;
  g_engine->OnRenderThread([&] { TextureSize(name, width, height); });
  return 1;
}

// Stops the render thread (UnityPluginUnload there); the plug-in stays
// loaded.
QOR_TEST_EXPORT void qor_test_engine_stop() {
  std::unique_ptr<tidewire_host::EngineHost> engine;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    engine = std::move(g_engine);
  }
  if (engine) engine->Stop();
}

// Serves `flvClip` over and over on nginx-rtmp (kind 0), or ffmpeg's FLV
// listener over HTTP (kind 1); the URL, or "" with the reason in
// qor_test_last_error.
QOR_TEST_EXPORT const char* qor_test_live_start(int kind, const char* flvClip) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_live = std::make_unique<qortest::LiveSource>();
  g_liveUrl = g_live->Start(kind == 1 ? qortest::LiveServer::kHttpFlv : qortest::LiveServer::kRtmp, flvClip);
  if (g_liveUrl.empty()) g_error = g_live->Log();
  return g_liveUrl.c_str();
}

// Stops the servers by their process ids.
QOR_TEST_EXPORT void qor_test_live_stop() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_live.reset();
  g_liveUrl.clear();
}

// An OpenGL core context current on the calling thread: 1, or 0 with the
// reason.
QOR_TEST_EXPORT int qor_test_gl_begin() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_gl) return 1;
  g_gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &g_error);
  return g_gl ? 1 : 0;
}

// A new 1x1 texture of the current context.
QOR_TEST_EXPORT unsigned qor_test_gl_texture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  const uint8_t pixel[4] = {0, 0, 0, 0};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  glBindTexture(GL_TEXTURE_2D, 0);
  return name;
}

QOR_TEST_EXPORT void qor_test_gl_texture_size(unsigned name, int* width, int* height) { TextureSize(name, width, height); }

QOR_TEST_EXPORT void qor_test_gl_end(unsigned texture) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_gl) return;
  GLuint name = texture;
  if (name) glDeleteTextures(1, &name);
  g_gl.reset();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM.exe [arguments...]\n", argv[0]);
    return 2;
  }
  // The libraries print diagnostics without line ends; unbuffered, they stay
  // in order with the test program's own lines.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  mono_config_parse(nullptr);
  MonoDomain* domain = mono_jit_init(argv[1]);
  MonoAssembly* assembly = mono_domain_assembly_open(domain, argv[1]);
  if (!assembly) {
    std::fprintf(stderr, "%s: cannot load %s\n", argv[0], argv[1]);
    return 2;
  }
  mono_jit_exec(domain, assembly, argc - 1, argv + 1);
  const int exitCode = mono_environment_exitcode_get();
  // The helpers' children and threads go before the runtime does.
  qor_test_live_stop();
  qor_test_engine_stop();
  mono_jit_cleanup(domain);
  return exitCode;
}
