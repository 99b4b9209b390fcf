// The engine's entry point, as the launcher calls it. The engine's player
// library ("UnityPlayer.dll" on Windows, libUnityPlayer.so on Linux) is
// outside this system and is linked at load time: without it the launcher
// does not start. On Windows the entry takes the system's own types.
#pragma once

#ifdef _WIN32
#include <windows.h>

extern "C" __declspec(dllimport) int UnityMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine,
                                               int showCommand);

#else
// Our layer for the entry on Linux.
//
// Linux form of the Windows types the entry takes:
//   module instance   the load address of the calling program's image
//   previous instance always null
//   command line      wchar_t text (UTF-32 here, UTF-16 on Windows), mutable,
//                     zero-terminated: the program's arguments without its name,
//                     quoted by the Windows rules so that splitting it gives
//                     them back
//   show command      10 (show default): Linux has no start-up window flag
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QorModuleInstance;

constexpr int kQorShowDefault = 10;

// Runs the engine until it quits; its result becomes the exit status.
int UnityMain(QorModuleInstance instance, QorModuleInstance previousInstance, wchar_t* commandLine,
              int showCommand);

#ifdef __cplusplus
}
#endif
#endif
