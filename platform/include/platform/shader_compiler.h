// Compiling the HLSL of a Direct3D pass at run time.
//
// Windows: D3DCompile of d3dcompiler_47.dll, loaded on first use (part of
// Windows since 8.1, and of Wine); without it nothing compiles and the
// caller keeps its CPU road.
// Linux, where Direct3D is the in-memory stand-in of platform/d3d_memory.h:
// the "bytecode" names the entry point, and the stand-in runs the model of
// that pass registered under the same name (RegisterShaderModel): a CPU
// model of what the shader computes, so that the passes' Direct3D plumbing
// (plane textures, views, constants, render target, copy) is exercised.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor_platform {

// `entry` of `source` for `target` ("vs_4_0", "ps_4_0"): true with the
// bytecode, or false with the compiler's message.
bool CompileShader(const std::string& source, const char* entry, const char* target, std::vector<uint8_t>* bytecode,
                   std::string* error);

#ifndef _WIN32
// What the stand-in hands a pixel shader's model when it draws: the bound
// constant buffer's bytes, the shader resources (each a texture's rows) and
// the render target's rows; the model writes every pixel of the target
// within `width` x `height` (the viewport).
struct ShaderPlane {
  const uint8_t* rows = nullptr;
  size_t pitch = 0;
  int width = 0, height = 0;
  int bytesPerPixel = 0;
};
struct ShaderModelCall {
  const uint8_t* constants = nullptr;
  size_t constantBytes = 0;
  ShaderPlane planes[3];
  uint8_t* target = nullptr;
  size_t targetPitch = 0;
  int width = 0, height = 0;
};
using ShaderModel = void (*)(const ShaderModelCall& call);
// Registers the model of the pixel shader `entry` (once per name; later
// registrations of the same name are ignored).
void RegisterShaderModel(const char* entry, ShaderModel model);
// The model of the pixel shader made from `bytecode`, or null when it is
// not one of CompileShader's or no model is registered for its entry.
ShaderModel ShaderModelOf(const void* bytecode, size_t length);
#endif

}  // namespace qor_platform
