// Loads libvertiloom.so by path, as the host does, and prints what each mesh
// export gives and what the log callback hears. The tests run it in an
// environment of their own (a libpano13 of another make on the library path).
//   vertiloom_probe LIBRARY
#include <cstdio>
#include <vector>

#include "vertiloom_lib.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vltest::Library lib;
  if (!lib.Open(argv[1])) {
    std::printf("cannot load %s\n", argv[1]);
    return 3;
  }
  lib.SetLogCallback([](const char* message) { std::printf("log: %s\n", message); });
  vltest::Letters l;
  l.V = 200;
  l.Y = 180;
  l.S = 190;
  l.T = 10;
  int vertices = -7, indices = -7;
  int rc = lib.Generate(l, &vertices, &indices);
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
