// What the four texture renderers share beyond IQorVideoRender.
#pragma once

// GetAndroidGLES2_TextureID of every renderer: there is no Android texture
// on this platform. Logs the refusal under `function` (Class::Method); -1.
int RefuseAndroidTextureId(const char* function);
