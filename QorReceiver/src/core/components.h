// Where the player core gets its concrete components.
//
// Each concrete component (readers, decoders, encoder, audio output, texture
// renderers) lives in its own source file and provides its maker below. A
// maker may answer null (a hardware decoder whose library is missing, an
// unknown renderer type); the callers then take their normal failure path (a
// player without a reader reports -1, without a video decoder -7, and so on).
#pragma once
#include "core/component_interfaces.h"

IQorReader* CreateFFReader();    // FFmpeg demuxer reader: every URL with a scheme
IQorReader* CreateTCPReader();   // raw TCP camera reader: "<ipv4>:<port>"
IQorDecoder* CreateFFmpegDecoderObject();
IQorDecoder* CreateIntelDecoderObject();
IQorDecoder* CreateNvidiaDecoderObject();
IQorEncoder* CreateFFmpegEncoderObject();
// The SDL2 output; the maker brings up SDL's audio subsystem before the
// player calls Init(samplerate, channels, 16).
IQorAudioRender* CreateSDLAudioRender();
// A renderer for the host's renderer code (1 D3D9, 2 D3D11, 8/11/17 OpenGL,
// 18 D3D12); null for any other code.
IQorVideoRender* CreateVideoRenderForType(int rendererType);
