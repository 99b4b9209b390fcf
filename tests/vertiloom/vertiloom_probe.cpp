// Loads libvertiloom.so by path, as the host does, and prints what each mesh
// export gives and what the log callback hears. The tests run it in an
// environment of their own (a libpano13 of another make on the library path).
//   vertiloom_probe LIBRARY
//   vertiloom_probe LIBRARY loader   builds meshes (a first load, then a
//       reload), then checks that other threads can still load a library and
//       end: prints "loader free", or "loader stuck: ..." and exits with 4
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qortest/wait.h"
#include "vertiloom_lib.h"

namespace {

vltest::Letters Lens() {
  vltest::Letters l;
  l.V = 200;
  l.Y = 180;
  l.S = 190;
  l.T = 10;
  return l;
}

int PrintExports(const char* path) {
  vltest::Library lib;
  if (!lib.Open(path)) {
    std::printf("cannot load %s\n", path);
    return 3;
  }
  lib.SetLogCallback([](const char* message) { std::printf("log: %s\n", message); });
  int vertices = -7, indices = -7;
  int rc = lib.Generate(Lens(), &vertices, &indices);
  std::printf("GenerateMesh=%d vertices=%d indices=%d\n", rc, vertices, indices);
  vertices = indices = -7;
  rc = lib.GenerateMeshByEncryptStringWin(0, 0, "V200,Y180,S190,T10", 0.0f, 1.0f, &vertices, &indices);
  std::printf("GenerateMeshByEncryptStringWin=%d vertices=%d indices=%d\n", rc, vertices, indices);
  std::vector<float> positions, tex;
  std::vector<int> idx{1, 2, 3};
  lib.GenerateMeshByEncryptString(0, 0, "V200,Y180,S190,T10", 0.0f, 1.0f, false, false, &positions, &tex, &idx);
  std::printf("GenerateMeshByEncryptString positions=%zu first=(%g,%g) indices=%zu\n", positions.size(),
              positions.empty() ? 0.0 : positions[0], positions.empty() ? 0.0 : positions[1], idx.size());
  return 0;
}

std::atomic<bool> g_loaded{false};

void* LoadAndEnd(void*) {
  // Takes the dynamic linker's lock, as the player core's load of a decoder
  // library does; the thread's exit takes it again.
  if (void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL)) dlclose(h);
  g_loaded = true;
  return nullptr;
}

// A stuck loader cannot be waited out: the process's own exit would wait for
// the same lock, so a failure leaves at once.
[[noreturn]] void Stuck(const char* what) {
  std::printf("loader stuck: %s\n", what);
  std::fflush(stdout);
  _exit(4);
}

int CheckLoader(const char* path) {
  for (int load = 0; load < 2; ++load) {
    vltest::Library lib;
    if (!lib.Open(path)) {
      std::printf("cannot load %s\n", path);
      return 3;
    }
    int vertices = 0, indices = 0;
    if (lib.Generate(Lens(), &vertices, &indices) != 0 || indices <= 0) {
      std::printf("no mesh on load %d\n", load + 1);
      return 1;
    }
    lib.Close();
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, LoadAndEnd, nullptr) != 0) return 1;
  // Generous: a loaded machine under sanitizers, never a normal time.
  const auto bound = std::chrono::seconds(60);
  if (!qortest::WaitUntil([] { return g_loaded.load(); }, bound)) Stuck("dlopen on another thread");
  if (!qortest::WaitUntil([&] { return pthread_tryjoin_np(thread, nullptr) == 0; }, bound)) {
    Stuck("thread exit");
  }
  std::printf("loader free\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return PrintExports(argv[1]);
  if (argc == 3 && std::strcmp(argv[2], "loader") == 0) return CheckLoader(argv[1]);
  return 2;
}
