// The engine's native plug-in interface, as the live-stream plug-in
// (Tidewire) relies on it: part of the plug-in's public interface, since
// UnityPluginLoad and GetRenderEventFunc take and give these types. The
// engine itself is outside this system; this header fixes only what the
// plug-in calls and what it gets back, and the test host
// (Tidewire/enginehost) plays the engine behind it.
//
// Plain C types so that an engine written in anything can fill them in:
//   - the engine calls the plug-in's UnityPluginLoad with its interface
//     registry, and UnityPluginUnload before it unloads the library;
//   - the registry hands out interfaces by a GUID of two 64-bit halves; the
//     graphics interface reports the renderer in use and calls a registered
//     device-event callback on the engine's graphics thread;
//   - every frame the engine calls the render-event function that the plug-in
//     returned, on its render thread, with the OpenGL context current, and an
//     event id chosen by the host's scripts.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Identifies an interface of the registry.
typedef struct UnityInterfaceGUID {
  uint64_t high;
  uint64_t low;
} UnityInterfaceGUID;

// Any interface the registry holds; the caller casts it to the interface its
// GUID names.
typedef struct IUnityInterface IUnityInterface;

// The engine's interface registry. GetInterface returns null for a GUID the
// engine does not offer.
typedef struct IUnityInterfaces {
  IUnityInterface* (*GetInterface)(UnityInterfaceGUID guid);
} IUnityInterfaces;

// The engine's renderer numbers.
typedef enum UnityGfxRenderer {
  kUnityGfxRendererD3D9 = 1,
  kUnityGfxRendererD3D11 = 2,
  kUnityGfxRendererNull = 4,
  kUnityGfxRendererOpenGLES20 = 8,
  kUnityGfxRendererOpenGLES30 = 11,
  kUnityGfxRendererMetal = 16,
  kUnityGfxRendererOpenGLCore = 17,
  kUnityGfxRendererD3D12 = 18
} UnityGfxRenderer;

// Graphics-device events: initialize once the device exists (and at
// registration when it already does), shutdown before it goes away.
typedef enum UnityGfxDeviceEventType {
  kUnityGfxDeviceEventInitialize = 0,
  kUnityGfxDeviceEventShutdown = 1,
  kUnityGfxDeviceEventBeforeReset = 2,
  kUnityGfxDeviceEventAfterReset = 3
} UnityGfxDeviceEventType;

typedef void (*IUnityGraphicsDeviceEventCallback)(UnityGfxDeviceEventType eventType);

// The graphics interface (GUID kIUnityGraphicsGuid).
typedef struct IUnityGraphics {
  UnityGfxRenderer (*GetRenderer)(void);
  // The engine calls every registered callback on device events; a callback
  // registered twice is called once.
  void (*RegisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  void (*UnregisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  // Reserves `count` consecutive render-event ids and returns the first.
  int (*ReserveEventIDRange)(int count);
} IUnityGraphics;

static const UnityInterfaceGUID kIUnityGraphicsGuid = {0x7CBA0A9CA4DDB544ULL, 0x8C5AD4926EB17B11ULL};

// The render-event function a plug-in hands to the engine.
typedef void (*UnityRenderingEvent)(int eventId);

// The live-stream plug-in's one render event: create, pace and upload its
// textures (every other id only takes and releases the plug-in's lock).
enum { kUpdateTextureEvent = 179522773 /* 0x0AB34CD5 */ };

#ifdef __cplusplus
}
#endif
