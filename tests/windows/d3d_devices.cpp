/*
 * Creates a Direct3D 9 device on a small window of its own and a hardware Direct3D 11 device,
 * makes single-level 32-bit textures on them, waits for the GPU with event queries, and reads
 * level 0 back as packed 4-byte pixels. A failed creation leaves the device pointer null, which
 * get() exposes. MakeTexture, Finish and ReadBack then use it without checking, so callers need a
 * device that was created.
 */
#include "d3d_devices.h"

#include <initializer_list>

namespace wintest {

D3d9Device::D3d9Device() {
  m_d3d = ::Direct3DCreate9(D3D_SDK_VERSION);
  m_window = ::CreateWindowExA(0, "STATIC", "d3d9", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr, nullptr,
                               nullptr);
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.hDeviceWindow = m_window;
  pp.EnableAutoDepthStencil = TRUE;
  pp.AutoDepthStencilFormat = D3DFMT_D24S8;
  // The result of CreateDevice is not checked; on failure m_device stays null.
  if (m_d3d)
    m_d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, m_window,
                        D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED, &pp, &m_device);
}

// The device is released before the IDirect3D9 that made it, and the window is destroyed last.
D3d9Device::~D3d9Device() {
  if (m_device) m_device->Release();
  if (m_d3d) m_d3d->Release();
  ::DestroyWindow(m_window);
}

IDirect3DTexture9* D3d9Device::MakeTexture(int width, int height, D3DPOOL pool, DWORD usage) {
  IDirect3DTexture9* texture = nullptr;
  if (FAILED(m_device->CreateTexture(width, height, 1, usage, D3DFMT_A8R8G8B8, pool, &texture, nullptr))) return nullptr;
  return texture;
}

void D3d9Device::Finish() {
  IDirect3DQuery9* query = nullptr;
  // If no event query can be made, this returns without waiting.
  if (FAILED(m_device->CreateQuery(D3DQUERYTYPE_EVENT, &query))) return;
  query->Issue(D3DISSUE_END);
  // GetData returns S_FALSE while the event is pending, and D3DGETDATA_FLUSH sends queued commands
  // to the GPU so the loop can end. Any other result, including an error, also ends the loop.
  while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
  }
  query->Release();
}

std::vector<uint8_t> D3d9Device::ReadBack(IDirect3DTexture9* texture, int width, int height) {
  std::vector<uint8_t> pixels;
  D3DSURFACE_DESC desc{};
  texture->GetLevelDesc(0, &desc);
  IDirect3DSurface9* level = nullptr;
  IDirect3DSurface9* target = nullptr;
  IDirect3DSurface9* system = nullptr;
  IDirect3DSurface9* readable = nullptr;
  texture->GetSurfaceLevel(0, &level);
  // Managed and system-memory surfaces can be locked directly. AddRef lets the release loop at the
  // end treat readable like every other pointer.
  if (desc.Pool == D3DPOOL_MANAGED || desc.Pool == D3DPOOL_SYSTEMMEM) {
    readable = level;
    readable->AddRef();
  } else if (SUCCEEDED(m_device->CreateRenderTarget(desc.Width, desc.Height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0,
                                                    FALSE, &target, nullptr)) &&
             SUCCEEDED(m_device->StretchRect(level, nullptr, target, nullptr, D3DTEXF_NONE)) &&
             SUCCEEDED(m_device->CreateOffscreenPlainSurface(desc.Width, desc.Height, D3DFMT_A8R8G8B8,
                                                             D3DPOOL_SYSTEMMEM, &system, nullptr)) &&
             SUCCEEDED(m_device->GetRenderTargetData(target, system))) {
    // Reached only for default-pool textures when every GPU copy step succeeded. If any step
    // fails, readable stays null and the result is empty.
    readable = system;
    readable->AddRef();
  }
  D3DLOCKED_RECT locked{};
  if (readable && SUCCEEDED(readable->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
    for (int y = 0; y < height; ++y) {
      // Rows are stepped by Pitch, which can exceed width × 4. Only width × 4 bytes of each row
      // are kept, so a width of 64 gives 256 bytes per row with no padding. width and height must
      // not exceed the texture's size.
      const auto* row = static_cast<const uint8_t*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch;
      pixels.insert(pixels.end(), row, row + width * 4);
    }
    readable->UnlockRect();
  }
  // Each non-null pointer is released once. readable holds its own reference, so it can alias
  // level or system without a double release.
  for (IUnknown* object : std::initializer_list<IUnknown*>{level, target, system, readable})
    if (object) object->Release();
  return pixels;
}

// Uses the default adapter, no flags and the default feature levels. On failure both pointers stay
// null.
D3d11Device::D3d11Device() {
  ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &m_device,
                      nullptr, &m_context);
}

// The context is released before the device that owns it.
D3d11Device::~D3d11Device() {
  if (m_context) m_context->Release();
  if (m_device) m_device->Release();
}

ID3D11Texture2D* D3d11Device::MakeTexture(int width, int height, D3D11_USAGE usage, UINT cpuAccess, UINT bindFlags) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  desc.BindFlags = bindFlags;
  desc.CPUAccessFlags = cpuAccess;
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &texture))) return nullptr;
  return texture;
}

// Ends an event query on the immediate context and spins while GetData reports S_FALSE. Flags of 0
// let GetData flush the queued commands.
void D3d11Device::Finish() {
  D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
  ID3D11Query* query = nullptr;
  if (FAILED(m_device->CreateQuery(&desc, &query))) return;
  m_context->End(query);
  BOOL done = FALSE;
  while (m_context->GetData(query, &done, sizeof done, 0) == S_FALSE) {
  }
  query->Release();
}

std::vector<uint8_t> D3d11Device::ReadBack(ID3D11Texture2D* texture, int width, int height) {
  std::vector<uint8_t> pixels;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // The source's description is turned into a CPU-readable staging texture, so the size and format
  // match as CopyResource needs. MiscFlags is cleared so no flags of the source carry over.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &staging))) return pixels;
  m_context->CopyResource(staging, texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map with D3D11_MAP_READ waits until the copy has finished before the rows are read.
  if (SUCCEEDED(m_context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
    for (int y = 0; y < height; ++y) {
      // Rows are stepped by RowPitch and only width × 4 bytes are copied, as in the Direct3D 9
      // read.
      const auto* row = static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch;
      pixels.insert(pixels.end(), row, row + width * 4);
    }
    m_context->Unmap(staging, 0);
  }
  staging->Release();
  return pixels;
}

}  // namespace wintest
