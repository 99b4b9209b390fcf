// The Media SDK calls of qordecode on Windows, without a dispatcher library:
// the vendor runtime is loaded here (LoadLibraryExW of its DLL by name, so
// the application's folder comes first, then the system's search path) and
// each call goes to the runtime's own export of the same name. A session
// handed out here remembers the runtime that opened it.
//
// Runtimes: the hardware runtime "libmfxhw64.dll" (the graphics driver
// installs it) for the hardware implementations, the software runtime
// "libmfxsw64.dll" for MFX_IMPL_SOFTWARE. When none loads, or one lacks a
// call, MFXInit answers MFX_ERR_UNSUPPORTED, as the dispatcher does.
//
// A runtime stays loaded for the rest of the process once it served a
// session.
#include <mfx/mfxvideo.h>

#include <mutex>
#include <new>
#include <string>

#include "platform/dynamic_library.h"

namespace {

struct Runtime {
  mfxStatus(MFX_CDECL* Init)(mfxIMPL, mfxVersion*, mfxSession*);
  mfxStatus(MFX_CDECL* Close)(mfxSession);
  mfxStatus(MFX_CDECL* QueryIMPL)(mfxSession, mfxIMPL*);
  mfxStatus(MFX_CDECL* QueryVersion)(mfxSession, mfxVersion*);
  mfxStatus(MFX_CDECL* SetHandle)(mfxSession, mfxHandleType, mfxHDL);
  mfxStatus(MFX_CDECL* SetFrameAllocator)(mfxSession, mfxFrameAllocator*);
  mfxStatus(MFX_CDECL* SyncOperation)(mfxSession, mfxSyncPoint, mfxU32);
  mfxStatus(MFX_CDECL* DecodeQuery)(mfxSession, mfxVideoParam*, mfxVideoParam*);
  mfxStatus(MFX_CDECL* DecodeQueryIOSurf)(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*);
  mfxStatus(MFX_CDECL* DecodeInit)(mfxSession, mfxVideoParam*);
  mfxStatus(MFX_CDECL* DecodeReset)(mfxSession, mfxVideoParam*);
  mfxStatus(MFX_CDECL* DecodeClose)(mfxSession);
  mfxStatus(MFX_CDECL* DecodeFrameAsync)(mfxSession, mfxBitstream*, mfxFrameSurface1*, mfxFrameSurface1**,
                                         mfxSyncPoint*);
};

// A session of ours: the runtime's session and the runtime that made it.
struct Session {
  const Runtime* runtime;
  mfxSession inner;
};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(qor_platform::FindSymbol(library, name));
  return *out != nullptr;
}

// Loads the runtime DLL `name` and resolves every call; null when it is
// missing or incomplete.
const Runtime* LoadRuntime(const char* name, Runtime* slot) {
  std::string error;
  void* library = qor_platform::LoadDynamicLibrary(name, &error);
  if (!library) return nullptr;
  Runtime r{};
  const bool complete =
      Resolve(library, "MFXInit", &r.Init) && Resolve(library, "MFXClose", &r.Close) &&
      Resolve(library, "MFXQueryIMPL", &r.QueryIMPL) && Resolve(library, "MFXQueryVersion", &r.QueryVersion) &&
      Resolve(library, "MFXVideoCORE_SetHandle", &r.SetHandle) &&
      Resolve(library, "MFXVideoCORE_SetFrameAllocator", &r.SetFrameAllocator) &&
      Resolve(library, "MFXVideoCORE_SyncOperation", &r.SyncOperation) &&
      Resolve(library, "MFXVideoDECODE_Query", &r.DecodeQuery) &&
      Resolve(library, "MFXVideoDECODE_QueryIOSurf", &r.DecodeQueryIOSurf) &&
      Resolve(library, "MFXVideoDECODE_Init", &r.DecodeInit) &&
      Resolve(library, "MFXVideoDECODE_Reset", &r.DecodeReset) &&
      Resolve(library, "MFXVideoDECODE_Close", &r.DecodeClose) &&
      Resolve(library, "MFXVideoDECODE_DecodeFrameAsync", &r.DecodeFrameAsync);
  if (!complete) {
    qor_platform::CloseDynamicLibrary(library);
    return nullptr;
  }
  *slot = r;
  return slot;
}

// The hardware and the software runtime, each loaded on first use. A
// runtime that was not there is looked for again on the next session.
const Runtime* RuntimeFor(bool hardware) {
  static std::mutex lock;  // guards the two slots and their flags
  static Runtime slots[2];
  static const Runtime* loaded[2] = {nullptr, nullptr};
  std::lock_guard<std::mutex> guard(lock);
  const int i = hardware ? 0 : 1;
  if (!loaded[i]) loaded[i] = LoadRuntime(hardware ? "libmfxhw64.dll" : "libmfxsw64.dll", &slots[i]);
  return loaded[i];
}

mfxStatus OpenOn(const Runtime* runtime, mfxIMPL impl, mfxVersion* version, mfxSession* session) {
  mfxSession inner = nullptr;
  mfxStatus status = runtime->Init(impl, version, &inner);
  if (status < MFX_ERR_NONE || !inner) return status < MFX_ERR_NONE ? status : MFX_ERR_UNSUPPORTED;
  Session* ours = new (std::nothrow) Session{runtime, inner};
  if (!ours) {
    runtime->Close(inner);
    return MFX_ERR_MEMORY_ALLOC;
  }
  *session = reinterpret_cast<mfxSession>(ours);
  return status;
}

// The hardware implementations: the one asked for, or with
// MFX_IMPL_HARDWARE_ANY each adapter in turn.
mfxStatus OpenHardware(mfxIMPL base, mfxIMPL via, mfxVersion* version, mfxSession* session) {
  const Runtime* runtime = RuntimeFor(true);
  if (!runtime) return MFX_ERR_UNSUPPORTED;
  if (base != MFX_IMPL_HARDWARE_ANY && base != MFX_IMPL_AUTO_ANY && base != MFX_IMPL_AUTO)
    return OpenOn(runtime, base | via, version, session);
  mfxStatus status = MFX_ERR_UNSUPPORTED;
  for (mfxIMPL adapter : {MFX_IMPL_HARDWARE, MFX_IMPL_HARDWARE2, MFX_IMPL_HARDWARE3, MFX_IMPL_HARDWARE4}) {
    status = OpenOn(runtime, adapter | via, version, session);
    if (status >= MFX_ERR_NONE) return status;
  }
  return status;
}

const Runtime* RuntimeOf(mfxSession session) {
  return session ? reinterpret_cast<Session*>(session)->runtime : nullptr;
}

mfxSession Inner(mfxSession session) { return reinterpret_cast<Session*>(session)->inner; }

}  // namespace

// Each call: MFX_ERR_INVALID_HANDLE without a session, else the runtime's answer.
#define QOR_MFX_FORWARD(call, ...)                    \
  const Runtime* runtime = RuntimeOf(session);        \
  if (!runtime) return MFX_ERR_INVALID_HANDLE;        \
  return runtime->call(Inner(session), ##__VA_ARGS__)

extern "C" {

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  if (!session) return MFX_ERR_NULL_PTR;
  *session = nullptr;
  const mfxIMPL base = MFX_IMPL_BASETYPE(impl);
  const mfxIMPL via = impl & ~static_cast<mfxIMPL>(0xff);
  if (base == MFX_IMPL_SOFTWARE) {
    const Runtime* runtime = RuntimeFor(false);
    return runtime ? OpenOn(runtime, impl, ver, session) : MFX_ERR_UNSUPPORTED;
  }
  mfxStatus status = OpenHardware(base, via, ver, session);
  if (status < MFX_ERR_NONE && (base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY)) {
    const Runtime* runtime = RuntimeFor(false);
    if (runtime) status = OpenOn(runtime, MFX_IMPL_SOFTWARE | via, ver, session);
  }
  return status;
}

mfxStatus MFX_CDECL MFXClose(mfxSession session) {
  const Runtime* runtime = RuntimeOf(session);
  if (!runtime) return MFX_ERR_INVALID_HANDLE;
  mfxStatus status = runtime->Close(Inner(session));
  delete reinterpret_cast<Session*>(session);
  return status;
}

mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl) { QOR_MFX_FORWARD(QueryIMPL, impl); }
mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version) {
  QOR_MFX_FORWARD(QueryVersion, version);
}
mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  QOR_MFX_FORWARD(SetHandle, type, hdl);
}
mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  QOR_MFX_FORWARD(SetFrameAllocator, allocator);
}
mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  QOR_MFX_FORWARD(SyncOperation, syncp, wait);
}
mfxStatus MFX_CDECL MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  QOR_MFX_FORWARD(DecodeQuery, in, out);
}
mfxStatus MFX_CDECL MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                               mfxFrameAllocRequest* request) {
  QOR_MFX_FORWARD(DecodeQueryIOSurf, par, request);
}
mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) { QOR_MFX_FORWARD(DecodeInit, par); }
mfxStatus MFX_CDECL MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
  QOR_MFX_FORWARD(DecodeReset, par);
}
mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession session) { QOR_MFX_FORWARD(DecodeClose); }
mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs,
                                                    mfxFrameSurface1* surface_work, mfxFrameSurface1** surface_out,
                                                    mfxSyncPoint* syncp) {
  QOR_MFX_FORWARD(DecodeFrameAsync, bs, surface_work, surface_out, syncp);
}

}  // extern "C"
