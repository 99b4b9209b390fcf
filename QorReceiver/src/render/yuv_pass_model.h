// The CPU model of the Direct3D conversion passes' pixel shaders, which the
// Linux stand-in of platform/d3d_memory.h runs when a pass draws: libswscale's
// block route (render/yuv_coefficients.h) over the bound planes, BGRA into
// the render target, the same steps the shaders take. Each pass decodes its
// own constants and calls this.
#pragma once
#ifndef _WIN32
#include "platform/shader_compiler.h"
#include "render/yuv_coefficients.h"

// lastColumn, lastRow: the last chroma sample a pixel's chroma is clamped
// to; nv12: plane 1 holds U and V side by side (plane 2 is not read).
void RunYuvPassModel(const QorYuvCoefficients& c, int lastColumn, int lastRow, bool nv12,
                     const qor_platform::ShaderModelCall& call);
#endif
