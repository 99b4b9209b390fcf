// What the texture renderers share beyond IQorVideoRender. The renderers
// include this; the factory (render_factory.cpp) includes the renderers.
#pragma once
#include <cstddef>
#include <cstdint>

#include <string>

#include "platform/d3d11.h"
#include "platform/d3d9.h"
#include "platform/d3d_types.h"

// GetAndroidGLES2_TextureID of every renderer: there is no Android texture
// on this platform. Logs the refusal under `function` (Class::Method); -1.
int RefuseAndroidTextureId(const char* function);

// Gives back a Direct3D object's reference, if any, and forgets it.
template <typename T>
void ReleaseComObject(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// The log line of a Direct3D conversion pass made or not (under `function`):
// made when `hr` succeeded and `made` (every object it needs exists). The
// caller gives back what it made when this is false.
bool ReportShaderPassMade(const char* function, HRESULT hr, bool made);

// Zeroes what lies outside the top-left width x height picture in a texture
// of textureWidth x textureHeight 32-bit pixels whose rows are `pitch` bytes
// apart (the Direct3D renderers' black around the picture).
void ClearOutsidePicture(uint8_t* rows, size_t pitch, int width, int height, UINT textureWidth, UINT textureHeight);

// Whether a renderer or adapter name is one of a rasterizer that runs on
// the CPU (Mesa's llvmpipe and softpipe, SwiftShader, Windows' own software
// renderers): GL_RENDERER, or an adapter's description.
bool IsSoftwareRasterizer(const char* renderer);

// What a Direct3D adapter tells of itself.
struct QorAdapterFacts {
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  bool softwareFlag = false;  // DXGI_ADAPTER_FLAG_SOFTWARE; a reference or software Direct3D 9 device
  std::string description;
};
// Whether the adapter draws on the CPU, where a shader pass runs slower than
// the CPU conversion: flagged as software, Microsoft's own adapters (vendor
// 0x1414: the Basic Render Driver, WARP), or a software rasterizer's name.
bool IsSoftwareAdapter(const QorAdapterFacts& facts);
// The adapter behind a device: DXGI's description (Direct3D 11), the
// adapter identifier and device type (Direct3D 9). False when the device
// does not tell.
bool D3d11AdapterFacts(ID3D11Device* device, QorAdapterFacts* facts);
bool D3d9AdapterFacts(IDirect3DDevice9* device, QorAdapterFacts* facts);
