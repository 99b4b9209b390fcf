// What the texture renderers share beyond IQorVideoRender. The renderers
// include this; the factory (render_factory.cpp) includes the renderers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/d3d_types.h"

// GetAndroidGLES2_TextureID of every renderer: there is no Android texture
// on this platform. Logs the refusal under `function` (Class::Method); -1.
int RefuseAndroidTextureId(const char* function);

// Zeroes what lies outside the top-left width x height picture in a texture
// of textureWidth x textureHeight 32-bit pixels whose rows are `pitch` bytes
// apart (the Direct3D renderers' black around the picture).
void ClearOutsidePicture(uint8_t* rows, size_t pitch, int width, int height, UINT textureWidth, UINT textureHeight);
