// The library loaded the way the host loads it: by path (dlopen of
// libvertiloom.so, LoadLibraryExW of vertiloom.dll) and the exports looked up
// by their plain names.
#pragma once
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "qortest/env.h"

namespace vltest {

using GenerateMeshFn = int (*)(int, float, float, float, float, float, float, float, float, float, float, float,
                               float, float, float, float, float, float, float, float, float, float, float, int*,
                               int*, void*, float, bool, bool);
using GenerateMeshByEncryptStringFn = void (*)(int, int, const char*, float, float, bool, bool, std::vector<float>*,
                                               std::vector<float>*, std::vector<int>*);
using GenerateMeshByEncryptStringWinFn = int (*)(int, int, const char*, float, float, int*, int*);
using CopyFn = void (*)(float*, float*, int*);
using SetDepthDataFn = void (*)(const float*);
using ClearDepthDataFn = void (*)();
using GenStabilizationMeshFn = int (*)(std::vector<float>*, std::vector<float>*, std::vector<int>*);
using GenRollingShutterTextureFn = int (*)(const std::vector<float>*, unsigned char*);
using GetRollingShutterTextureSizeFn = int (*)(int*, int*);
using SetLogCallbackFn = void (*)(void (*)(const char*));

// The Mesh buffers are sized from these constants; kFloats is three floats for each of the
// kVertices vertices (16471 × 3 = 49413), and tex gets the same count.
constexpr int kVertices = 16471;
constexpr int kFloats = 49413;
constexpr int kMaxIndices = 97200;

// The 22 letter values in the order of GenerateMesh's arguments.
struct Letters {
  // The fields follow the argument order that Generate passes to GenerateMesh. Every letter starts
  // at 0, so a caller sets only the letters it needs.
  float V = 0, A = 0, B = 0, C = 0, D = 0, E = 0, Y = 0, P = 0, R = 0, S = 0, T = 0;
  float F = 0, G = 0, H = 0, I = 0, J = 0, K = 0, X = 0, U = 0, Z = 0, M = 0, N = 0;
};

// Every function pointer stays null until Open succeeds, so none may be called before that.
struct Library {
  // Set by Open and reset by Close.
  void* handle = nullptr;
  GenerateMeshFn GenerateMesh = nullptr;
  GenerateMeshByEncryptStringFn GenerateMeshByEncryptString = nullptr;
  GenerateMeshByEncryptStringWinFn GenerateMeshByEncryptStringWin = nullptr;
  CopyFn CopyMeshData = nullptr;
  CopyFn CopyMeshDataSphere = nullptr;
  SetDepthDataFn SetDepthData = nullptr;
  ClearDepthDataFn ClearDepthData = nullptr;
  GenStabilizationMeshFn GenStabilizationMesh = nullptr;
  GenRollingShutterTextureFn GenRollingShutterTexture = nullptr;
  GetRollingShutterTextureSizeFn GetRollingShutterTextureSize = nullptr;
  SetLogCallbackFn SetLogCallback = nullptr;

  // Joins the test library folder to the platform's file name for "vertiloom".
  static std::string DefaultPath() {
    return qortest::LibDir() + "/" + qor_platform::DynamicLibraryFileName("vertiloom");
  }

  // Loads the library, then looks up each export in the order listed. The && chain stops at the
  // first missing name, leaves the later pointers null and returns false. The load error text is
  // not used.
  bool Open(const std::string& path = DefaultPath()) {
    std::string error;
    handle = qor_platform::LoadDynamicLibrary(path, &error);
    if (!handle) return false;
    return Get("GenerateMesh", &GenerateMesh) && Get("GenerateMeshByEncryptString", &GenerateMeshByEncryptString) &&
           Get("GenerateMeshByEncryptStringWin", &GenerateMeshByEncryptStringWin) &&
           Get("CopyMeshData", &CopyMeshData) && Get("CopyMeshDataSphere", &CopyMeshDataSphere) &&
           Get("SetDepthData", &SetDepthData) && Get("ClearDepthData", &ClearDepthData) &&
           Get("GenStabilizationMesh", &GenStabilizationMesh) &&
           Get("GenRollingShutterTexture", &GenRollingShutterTexture) &&
           Get("GetRollingShutterTextureSize", &GetRollingShutterTextureSize) &&
           Get("SetLogCallback", &SetLogCallback);
  }

  // Lets the library go, as a host that unloads it; every pointer from it dies.
  void Close() {
    // Only handle is cleared; the function pointers keep their old values and must not be called
    // after this.
    qor_platform::CloseDynamicLibrary(handle);
    handle = nullptr;
  }

  // Puts blendMode first, then the 22 letters, then the two count outputs, a null for the void*
  // argument, and the aspect and flag arguments. Returns GenerateMesh's code unchanged.
  int Generate(const Letters& l, int* vertexCount, int* indexCount, float aspect = 1.0f, bool hardSeams = false,
               bool fourLens = false, int blendMode = 0) const {
    return GenerateMesh(blendMode, l.V, l.A, l.B, l.C, l.D, l.E, l.Y, l.P, l.R, l.S, l.T, l.F, l.G, l.H, l.I, l.J,
                        l.K, l.X, l.U, l.Z, l.M, l.N, vertexCount, indexCount, nullptr, aspect, hardSeams, fourLens);
  }

  // The kept mesh as three arrays sized for the largest mesh.
  struct Mesh {
    // Every slot is prefilled with -7, so entries that CopyMeshData did not write show up in a
    // test.
    std::vector<float> positions = std::vector<float>(kFloats, -7.0f);
    std::vector<float> tex = std::vector<float>(kFloats, -7.0f);
    std::vector<int> indices = std::vector<int>(kMaxIndices, -7);
    int vertexCount = 0;
    int indexCount = 0;
  };
  Mesh Build(const Letters& l, float aspect = 1.0f, bool hardSeams = false, bool fourLens = false,
             int blendMode = 0) const {
    Mesh m;
    // The return code of Generate is ignored; a failed mesh shows only through the counts.
    Generate(l, &m.vertexCount, &m.indexCount, aspect, hardSeams, fourLens, blendMode);
    CopyMeshData(m.positions.data(), m.tex.data(), m.indices.data());
    // Only indices is trimmed to indexCount; positions and tex keep their full kFloats length.
    m.indices.resize(static_cast<size_t>(m.indexCount));
    return m;
  }

 private:
  // Casts the symbol's address to the export's pointer type and reports whether the name was
  // found.
  template <typename Fn>
  bool Get(const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(qor_platform::FindSymbol(handle, name));
    return *out != nullptr;
  }
};

}  // namespace vltest
