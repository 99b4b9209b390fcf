// vertiloom: panorama meshes for the camera's fisheye lenses.
//
// Host contract
// - Every export is synchronous, runs on the caller's thread and never
//   blocks on anything but its own computation (a lens build is a few
//   milliseconds). The library has no threads and no locks: the kept mesh
//   generator and the depth map are process-wide, so calls must come from one
//   host thread at a time.
// - The mesh grid is 181 x 91 vertices (16471), longitude 0..360 degrees in
//   2-degree columns, latitude 0 (bottom) .. 180 (top) in 2-degree rows;
//   vertex i is column i % 181, row i / 181. Arrays hold 3 floats per vertex
//   (49413 floats); a mesh has at most 97200 indices.
// - Texture records are (u, v, alpha); u = v = -1 marks a vertex the lens does
//   not see. alpha is the blend weight, 0..1.
// - Buffers passed in stay the caller's and must be large enough for the
//   counts above; null pointers are skipped. The vector arguments are the
//   caller's std::vector objects and need a caller built with the same C++
//   standard library; they are resized by the library. Those three exports
//   are declared for C++ only; a C compiler (and a managed host) sees the
//   others.
// - bool arguments are one byte (C's _Bool; C#: MarshalAs(UnmanagedType.U1)).
// - Texts handed in (stitching-parameter texts) are ASCII; the one text
//   handed out is the log callback's, valid only during the call. The key
//   file beside the library is found whatever the folder's name (on Windows
//   through the wide calls).
// - Encrypted parameter texts need the deployment's key text: the
//   environment variable VERTILOOM_KEY, or else the first line of the file
//   "vertiloom.key" beside the library (libvertiloom.so, vertiloom.dll).
//   Without it encrypted texts give a mesh without triangles; plain texts
//   need no key.
// - The lens maths is libpano13's. On Linux libpano13.so.3, a dependency of
//   this library, is loaded into a link-map namespace of its own so that host
//   functions of the same names (resize, radial...) never replace its
//   transforms; on Windows pano13-qor.dll (the package's libpano13) is loaded
//   from this library's folder, else by the system's search. When it cannot
//   be loaded or lacks an entry point, the mesh exports build nothing,
//   GenerateMesh and GenerateMeshByEncryptStringWin return
//   VERTILOOM_ERROR_NO_LENS_MATHS, and the log callback says why.
// - Otherwise results are 0. A parameter text that cannot be used leaves a
//   mesh without vertices or triangles; a value in it beyond the range of
//   float reads as 0 (the log callback is told). Every export returns
//   promptly whatever the text or the values.
#pragma once
#ifdef __cplusplus
#include <vector>
#else
#include <stdbool.h>
#endif

// Exports: the version script on Linux, exports.def on Windows.
#ifdef _WIN32
#define VERTILOOM_EXPORT
#else
#define VERTILOOM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  // The lens maths (libpano13) is unusable: nothing was built.
  VERTILOOM_ERROR_NO_LENS_MATHS = -1
};

// Receives the library's diagnostics, one line of text without a line end,
// on the thread of the export that meets the problem; the text is valid only
// during the call. Null (the default) drops them.
typedef void (*VertiloomLogCallback)(const char* message);

// Builds the kept mesh from explicit lens values (letters as in the
// stitching-parameter text). Writes 16471 to *vertexCount and the number of
// indices to *indexCount and returns 0. `reserved` is not read.
VERTILOOM_EXPORT int GenerateMesh(int blendMode, float V, float A, float B, float C, float D, float E, float Y,
                                  float P, float R, float S, float T, float F, float G, float H, float I, float J,
                                  float K, float X, float U, float Z, float M, float N, int* vertexCount,
                                  int* indexCount, void* reserved, float aspect, bool hardSeams, bool fourLens);

#ifdef __cplusplus
// Builds a mesh for lens `lensIndex` of a stitching-parameter text on a
// temporary generator and returns it in the caller's vectors: positions
// (longitude / 180 - 1, latitude / 90 - 1, 0), texture records, indices. The
// kept mesh is not touched. Without a build: positions (-1, -1, 0), texture
// records 0, no indices.
VERTILOOM_EXPORT void GenerateMeshByEncryptString(int blendMode, int lensIndex, const char* text, float fovAdjust,
                                                  float aspect, bool hardSeams, bool fourLens,
                                                  std::vector<float>* positions, std::vector<float>* texCoords,
                                                  std::vector<int>* indices);
#endif

// Replaces the kept mesh by a build from a stitching-parameter text. When no
// build runs (null text, no such lens, unusable text) the counts are left
// as they were and the kept mesh is empty; the result is 0 unless the lens
// maths is unusable.
VERTILOOM_EXPORT int GenerateMeshByEncryptStringWin(int blendMode, int lensIndex, const char* text, float fovAdjust,
                                                    float aspect, int* vertexCount, int* indexCount);

// Copies the kept mesh: vertexCount x 3 floats of positions (degrees),
// vertexCount x 3 floats of texture records, indexCount ints. Nothing is
// written without a kept mesh.
VERTILOOM_EXPORT void CopyMeshData(float* positions, float* texCoords, int* indices);
// As CopyMeshData, with positions on a sphere of radius 100.
VERTILOOM_EXPORT void CopyMeshDataSphere(float* positions, float* texCoords, int* indices);

// Installs a depth map of 16471 floats (its first row is the top grid row)
// that corrects the field of view of later builds; ClearDepthData removes it.
VERTILOOM_EXPORT void SetDepthData(const float* depth);
VERTILOOM_EXPORT void ClearDepthData(void);

#ifdef __cplusplus
// The bare grid: positions in degrees, unit directions, and all 97200 indices.
VERTILOOM_EXPORT int GenStabilizationMesh(std::vector<float>* positions, std::vector<float>* directions,
                                          std::vector<int>* indices);
// lensTexCoords points at four vectors (lenses 0..3) of 49413 floats each, as
// GenerateMeshByEncryptString returns them; pixels is 181 x 91 RGBA bytes of
// which only red is written. A shorter vector leaves the pixels untouched.
VERTILOOM_EXPORT int GenRollingShutterTexture(const std::vector<float>* lensTexCoords, unsigned char* pixels);
#endif
// Writes 181 and 91.
VERTILOOM_EXPORT int GetRollingShutterTextureSize(int* width, int* height);

VERTILOOM_EXPORT void SetLogCallback(VertiloomLogCallback callback);

#ifdef __cplusplus
}  // extern "C"
#endif
