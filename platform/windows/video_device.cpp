// Windows form of the video-memory device layer: a Direct3D 11 device, or a
// Direct3D 9Ex device behind a DXVA2 device manager, whose video memory
// holds the Media SDK's decode surfaces, and the frame allocators that make
// those surfaces (NV12 textures the decoder writes; a lock maps a frame's
// pixels for the copy into an output slot).
//
// Threads: the session calls an allocator from the thread that is in a
// session call; the owner locks and unlocks from the decode thread. The
// Direct3D 11 device is made multithread-protected for that reason, and the
// Direct3D 9 one is created multithreaded.
#include <d3d11.h>
#include <d3d9.h>
#include <dxgi.h>
#include <dxva2api.h>
#include <windows.h>

#include <vector>

#include "platform/video_device.h"

namespace qor_platform {
namespace {

// Releases the COM object if set and nulls the pointer, so a second call, as in a destructor after
// a failed Init, is harmless.
template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// ---- Direct3D 11 ----

// One decode surface: a texture the decoder writes and a staging copy that
// a lock maps for reading.
struct D3D11Frame {
  // Created with the decoder bind flag when the request asks for a decoder target; the GPU writes
  // decoded pictures here.
  ID3D11Texture2D* texture = nullptr;
  // Same size and format but CPU-readable; Lock copies the texture here before mapping it.
  ID3D11Texture2D* staging = nullptr;
};

class D3D11Allocator final : public FrameAllocator {
 public:
  ~D3D11Allocator() override {
    SafeRelease(m_context);
    SafeRelease(m_device);
  }

  mfxStatus Init(mfxHDL deviceHandle) override {
    if (!deviceHandle) return MFX_ERR_NULL_PTR;
    m_device = static_cast<ID3D11Device*>(deviceHandle);
    // The device pointer comes from the caller, so the allocator takes its own reference for its
    // lifetime.
    m_device->AddRef();
    m_device->GetImmediateContext(&m_context);
    return m_context ? MFX_ERR_NONE : MFX_ERR_DEVICE_FAILED;
  }

  mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
    if (!request || !response) return MFX_ERR_NULL_PTR;
    if (!m_device) return MFX_ERR_NOT_INITIALIZED;
    // Only NV12 surfaces are made; any other format is refused before anything is allocated.
    if (request->Info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_UNSUPPORTED;
    const mfxU16 count = request->NumFrameSuggested;
    if (count == 0) return MFX_ERR_INVALID_VIDEO_PARAM;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = request->Info.Width;
    desc.Height = request->Info.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = (request->Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET) ? D3D11_BIND_DECODER : 0;
    D3D11_TEXTURE2D_DESC stagingDesc = desc;
    stagingDesc.Usage = D3D11_USAGE_STAGING;
    stagingDesc.BindFlags = 0;
    stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;

    // Value-initialised, so entries not yet filled are null and FreeFrames skips them after a
    // failure part way.
    auto* mids = new mfxMemId[count]();
    for (mfxU16 i = 0; i < count; ++i) {
      auto* frame = new D3D11Frame;
      mids[i] = frame;
      if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &frame->texture)) ||
          FAILED(m_device->CreateTexture2D(&stagingDesc, nullptr, &frame->staging))) {
        // On a failure at frame i, frames 0..i (including the half-made one) and the array are
        // released; the response stays untouched.
        FreeFrames(mids, count);
        return MFX_ERR_MEMORY_ALLOC;
      }
    }
    *response = mfxFrameAllocResponse{};
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
  }

  mfxStatus Lock(mfxMemId mid, mfxFrameData* data) override {
    auto* frame = static_cast<D3D11Frame*>(mid);
    if (!frame || !data || !m_context) return MFX_ERR_INVALID_HANDLE;
    // Copies the whole of subresource 0 from the decoder's texture into the staging texture on the
    // immediate context.
    m_context->CopySubresourceRegion(frame->staging, 0, 0, 0, 0, frame->texture, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    HRESULT hr;
    // The copy runs on the GPU: wait until the staging texture holds it.
    while ((hr = m_context->Map(frame->staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped)) ==
           DXGI_ERROR_WAS_STILL_DRAWING) {
      ::Sleep(0);
    }
    // Any Map failure other than still-drawing ends the lock with nothing mapped.
    if (FAILED(hr)) return MFX_ERR_LOCK_MEMORY;
    D3D11_TEXTURE2D_DESC desc;
    frame->staging->GetDesc(&desc);
    // Pitch is the row stride of the mapped staging texture, which can exceed the width.
    data->Pitch = static_cast<mfxU16>(mapped.RowPitch);
    data->Y = static_cast<mfxU8*>(mapped.pData);
    // NV12: the interleaved chroma rows follow the luma rows.
    data->UV = data->Y + static_cast<size_t>(mapped.RowPitch) * desc.Height;
    // Example: height 1080 and a row pitch of 2048 put UV at Y + 2048 * 1080 = Y + 2211840; U and
    // V share that plane, V one byte after U.
    data->U = data->UV;
    data->V = data->UV + 1;
    return MFX_ERR_NONE;
  }

  mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) override {
    auto* frame = static_cast<D3D11Frame*>(mid);
    if (!frame || !m_context) return MFX_ERR_INVALID_HANDLE;
    // Ends the mapping Lock made, then clears the pitch and plane pointers in data, since they
    // pointed into that mapping.
    m_context->Unmap(frame->staging, 0);
    if (data) {
      data->Pitch = 0;
      data->Y = data->UV = data->U = data->V = nullptr;
    }
    return MFX_ERR_NONE;
  }

  // The decoder's view of a surface: the texture and its subresource index.
  mfxStatus GetHDL(mfxMemId mid, mfxHDL* handle) override {
    auto* frame = static_cast<D3D11Frame*>(mid);
    if (!frame || !handle) return MFX_ERR_INVALID_HANDLE;
    // The handle storage is written as a pair, so the caller must provide room for two pointers; a
    // null second names subresource 0.
    auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
    pair->first = frame->texture;
    pair->second = nullptr;
    return MFX_ERR_NONE;
  }

  mfxStatus Free(mfxFrameAllocResponse* response) override {
    if (!response) return MFX_ERR_NULL_PTR;
    // Releases every frame and the array, then empties the response so a repeated Free finds
    // nothing to release.
    FreeFrames(response->mids, response->NumFrameActual);
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
  }

 private:
  static void FreeFrames(mfxMemId* mids, mfxU16 count) {
    if (!mids) return;
    for (mfxU16 i = 0; i < count; ++i) {
      auto* frame = static_cast<D3D11Frame*>(mids[i]);
      if (!frame) continue;
      SafeRelease(frame->staging);
      SafeRelease(frame->texture);
      delete frame;
    }
    delete[] mids;
  }

  ID3D11Device* m_device = nullptr;
  ID3D11DeviceContext* m_context = nullptr;
};

class D3D11VideoDevice final : public VideoDevice {
 public:
  ~D3D11VideoDevice() override {
    SafeRelease(m_context);
    SafeRelease(m_device);
  }

  // Window and view count are not used by this device; adapter is an index into the DXGI adapter
  // list.
  mfxStatus Init(void* /*window*/, int /*views*/, int adapter) override {
    IDXGIFactory1* factory = nullptr;
    if (FAILED(::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))))
      return MFX_ERR_DEVICE_FAILED;
    IDXGIAdapter1* chosen = nullptr;
    // An index with no adapter leaves chosen null, and the device is then made on the default
    // hardware adapter.
    factory->EnumAdapters1(static_cast<UINT>(adapter), &chosen);
    SafeRelease(factory);
    static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    // Video support where the driver has it; a device without it still
    // holds the surfaces.
    HRESULT hr = E_FAIL;
    for (UINT flags : {static_cast<UINT>(D3D11_CREATE_DEVICE_VIDEO_SUPPORT), 0u}) {
      // D3D11CreateDevice requires the UNKNOWN driver type when an adapter is given and HARDWARE
      // when none is.
      hr = ::D3D11CreateDevice(chosen, chosen ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, flags,
                               kLevels, ARRAYSIZE(kLevels), D3D11_SDK_VERSION, &m_device, nullptr, &m_context);
      if (SUCCEEDED(hr)) break;
    }
    SafeRelease(chosen);
    if (FAILED(hr)) return MFX_ERR_DEVICE_FAILED;
    // The session and the decode thread reach the device from two threads.
    ID3D10Multithread* multithread = nullptr;
    if (SUCCEEDED(m_device->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&multithread)))) {
      // Makes the runtime serialise calls on the immediate context; a device without this
      // interface is used as it is.
      multithread->SetMultithreadProtected(TRUE);
      multithread->Release();
    }
    return MFX_ERR_NONE;
  }

  mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override {
    if (!handle) return MFX_ERR_NULL_PTR;
    // Only the Direct3D 11 device is offered, handed out without an extra reference;
    // D3D11Allocator::Init takes its own.
    if (type != MFX_HANDLE_D3D11_DEVICE || !m_device) return MFX_ERR_UNSUPPORTED;
    *handle = m_device;
    return MFX_ERR_NONE;
  }

  // The allocator comes back uninitialised: Init with the device handle from GetHandle must run
  // before Alloc, which otherwise answers MFX_ERR_NOT_INITIALIZED.
  std::unique_ptr<FrameAllocator> CreateAllocator() override { return std::make_unique<D3D11Allocator>(); }

 private:
  ID3D11Device* m_device = nullptr;
  ID3D11DeviceContext* m_context = nullptr;
};

// ---- Direct3D 9 ----

constexpr D3DFORMAT kD3dFmtNv12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

class D3D9Allocator final : public FrameAllocator {
 public:
  // The video service is released and the device handle closed before the manager reference goes;
  // each step is skipped if Init never got that far.
  ~D3D9Allocator() override {
    SafeRelease(m_service);
    if (m_manager && m_deviceHandle) m_manager->CloseDeviceHandle(m_deviceHandle);
    SafeRelease(m_manager);
  }

  mfxStatus Init(mfxHDL deviceHandle) override {
    if (!deviceHandle) return MFX_ERR_NULL_PTR;
    m_manager = static_cast<IDirect3DDeviceManager9*>(deviceHandle);
    m_manager->AddRef();
    // The device handle ties this allocator to the manager's current device; the destructor closes
    // it.
    if (FAILED(m_manager->OpenDeviceHandle(&m_deviceHandle))) return MFX_ERR_DEVICE_FAILED;
    if (FAILED(m_manager->GetVideoService(m_deviceHandle, IID_IDirectXVideoDecoderService,
                                          reinterpret_cast<void**>(&m_service))))
      return MFX_ERR_DEVICE_FAILED;
    return MFX_ERR_NONE;
  }

  mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
    if (!request || !response) return MFX_ERR_NULL_PTR;
    if (!m_service) return MFX_ERR_NOT_INITIALIZED;
    if (request->Info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_UNSUPPORTED;
    const mfxU16 count = request->NumFrameSuggested;
    if (count == 0) return MFX_ERR_INVALID_VIDEO_PARAM;
    // Filled by CreateSurface with one pointer per surface, each carrying a reference that Free
    // releases.
    std::vector<IDirect3DSurface9*> surfaces(count, nullptr);
    const DWORD target = (request->Type & MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET) ? DXVA2_VideoProcessorRenderTarget
                                                                              : DXVA2_VideoDecoderRenderTarget;
    // CreateSurface takes the number of back buffers, so count - 1 makes count surfaces: 8
    // suggested gives 7 back buffers and 8 surfaces.
    if (FAILED(m_service->CreateSurface(request->Info.Width, request->Info.Height, count - 1, kD3dFmtNv12,
                                        D3DPOOL_DEFAULT, 0, target, surfaces.data(), nullptr)))
      return MFX_ERR_MEMORY_ALLOC;
    auto* mids = new mfxMemId[count]();
    for (mfxU16 i = 0; i < count; ++i) mids[i] = surfaces[i];
    *response = mfxFrameAllocResponse{};
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
  }

  mfxStatus Lock(mfxMemId mid, mfxFrameData* data) override {
    auto* surface = static_cast<IDirect3DSurface9*>(mid);
    if (!surface || !data) return MFX_ERR_INVALID_HANDLE;
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc))) return MFX_ERR_LOCK_MEMORY;
    D3DLOCKED_RECT locked{};
    // Read-only lock, since frames are only copied out; NOSYSLOCK keeps the system-wide lock from
    // being held while the surface is locked.
    if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK | D3DLOCK_READONLY))) return MFX_ERR_LOCK_MEMORY;
    data->Pitch = static_cast<mfxU16>(locked.Pitch);
    data->Y = static_cast<mfxU8*>(locked.pBits);
    data->UV = data->Y + static_cast<size_t>(locked.Pitch) * desc.Height;
    data->U = data->UV;
    data->V = data->UV + 1;
    return MFX_ERR_NONE;
  }

  mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) override {
    auto* surface = static_cast<IDirect3DSurface9*>(mid);
    if (!surface) return MFX_ERR_INVALID_HANDLE;
    surface->UnlockRect();
    if (data) {
      data->Pitch = 0;
      data->Y = data->UV = data->U = data->V = nullptr;
    }
    return MFX_ERR_NONE;
  }

  mfxStatus GetHDL(mfxMemId mid, mfxHDL* handle) override {
    // The memory id already is the surface the decoder needs, so it is returned as it stands.
    if (!mid || !handle) return MFX_ERR_INVALID_HANDLE;
    *handle = mid;
    return MFX_ERR_NONE;
  }

  mfxStatus Free(mfxFrameAllocResponse* response) override {
    if (!response) return MFX_ERR_NULL_PTR;
    // Drops each surface's reference, then the id array Alloc made.
    if (response->mids) {
      for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
        if (auto* surface = static_cast<IDirect3DSurface9*>(response->mids[i])) surface->Release();
      }
      delete[] response->mids;
    }
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
  }

 private:
  IDirect3DDeviceManager9* m_manager = nullptr;
  HANDLE m_deviceHandle = nullptr;
  IDirectXVideoDecoderService* m_service = nullptr;
};

class D3D9VideoDevice final : public VideoDevice {
 public:
  ~D3D9VideoDevice() override {
    SafeRelease(m_manager);
    SafeRelease(m_device);
    SafeRelease(m_d3d);
  }

  // views is not used; a null window falls back to the desktop window, which the device needs as
  // its focus window.
  mfxStatus Init(void* window, int /*views*/, int adapter) override {
    if (FAILED(::Direct3DCreate9Ex(D3D_SDK_VERSION, &m_d3d))) return MFX_ERR_DEVICE_FAILED;
    HWND hwnd = static_cast<HWND>(window);
    if (!hwnd) hwnd = ::GetDesktopWindow();
    D3DPRESENT_PARAMETERS pp{};
    pp.Windowed = TRUE;
    pp.hDeviceWindow = hwnd;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.BackBufferFormat = D3DFMT_UNKNOWN;
    pp.BackBufferCount = 1;
    // A windowed swap chain with a 1 x 1 back buffer keeps the device's own render target as small
    // as possible.
    pp.BackBufferWidth = 1;
    pp.BackBufferHeight = 1;
    pp.Flags = D3DPRESENTFLAG_VIDEO;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    // FPU_PRESERVE keeps Direct3D from changing the caller's floating-point precision.
    if (FAILED(m_d3d->CreateDeviceEx(static_cast<UINT>(adapter), D3DDEVTYPE_HAL, hwnd,
                                     D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED |
                                         D3DCREATE_FPU_PRESERVE,
                                     &pp, nullptr, &m_device)))
      return MFX_ERR_DEVICE_FAILED;
    // The manager hands out a reset token that binds a device to it; ResetDevice then makes this
    // device the one the manager serves.
    if (FAILED(::DXVA2CreateDirect3DDeviceManager9(&m_resetToken, &m_manager))) return MFX_ERR_DEVICE_FAILED;
    if (FAILED(m_manager->ResetDevice(m_device, m_resetToken))) return MFX_ERR_DEVICE_FAILED;
    return MFX_ERR_NONE;
  }

  mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override {
    if (!handle) return MFX_ERR_NULL_PTR;
    // Only the device manager is offered; D3D9Allocator::Init takes its own reference and opens a
    // device handle on it.
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER || !m_manager) return MFX_ERR_UNSUPPORTED;
    *handle = m_manager;
    return MFX_ERR_NONE;
  }

  std::unique_ptr<FrameAllocator> CreateAllocator() override { return std::make_unique<D3D9Allocator>(); }

 private:
  IDirect3D9Ex* m_d3d = nullptr;
  IDirect3DDevice9Ex* m_device = nullptr;
  IDirect3DDeviceManager9* m_manager = nullptr;
  UINT m_resetToken = 0;
};

}  // namespace

// Any kind other than kDirect3D11 gets the Direct3D 9 device; the device comes back uninitialised.
std::unique_ptr<VideoDevice> PlatformVideoDevice(VideoMemoryKind kind) {
  if (kind == VideoMemoryKind::kDirect3D11) return std::make_unique<D3D11VideoDevice>();
  return std::make_unique<D3D9VideoDevice>();
}

// Returns the window that covers screen point (0, 0), or null when none does.
void* WindowAtScreenOrigin() {
  POINT origin{0, 0};
  return ::WindowFromPoint(origin);
}

}  // namespace qor_platform
