#include "render/render_common.h"

#include <cstring>

#include "core/qor_records.h"
#include "tamrel_logger.h"

int RefuseAndroidTextureId(const char* function) {
  TAMREL_LOG(TAMREL_LOG_ERROR, function, "unexpected call: this function is only valid on android");
  return -1;
}

void ClearOutsidePicture(uint8_t* rows, size_t pitch, int width, int height, UINT textureWidth, UINT textureHeight) {
  const size_t pictureBytes = static_cast<size_t>(width) * 4;
  const size_t textureBytes = static_cast<size_t>(textureWidth) * 4;
  if (textureBytes > pictureBytes) {
    for (int y = 0; y < height; ++y)
      std::memset(rows + static_cast<size_t>(y) * pitch + pictureBytes, 0, textureBytes - pictureBytes);
  }
  for (UINT y = static_cast<UINT>(height); y < textureHeight; ++y) std::memset(rows + y * pitch, 0, textureBytes);
}

bool IsSoftwareRasterizer(const char* renderer) {
  if (!renderer) return false;
  for (const char* name : {"llvmpipe", "softpipe", "SwiftShader", "Software Rasterizer", "Basic Render Driver",
                           "GDI Generic"})
    if (std::strstr(renderer, name)) return true;
  return false;
}

bool IsSoftwareAdapter(const QorAdapterFacts& facts) {
  constexpr uint32_t kMicrosoftVendor = 0x1414;
  return facts.softwareFlag || facts.vendorId == kMicrosoftVendor || IsSoftwareRasterizer(facts.description.c_str());
}

bool D3d11AdapterFacts(ID3D11Device* device, QorAdapterFacts* facts) {
  if (!device || !facts) return false;
  IDXGIDevice* dxgi = nullptr;
  if (FAILED(device->QueryInterface(qor_platform::IidDxgiDevice(), reinterpret_cast<void**>(&dxgi))) || !dxgi)
    return false;
  IDXGIAdapter* adapter = nullptr;
  const HRESULT got = dxgi->GetAdapter(&adapter);
  dxgi->Release();
  if (FAILED(got) || !adapter) return false;
  IDXGIAdapter1* adapter1 = nullptr;
  const HRESULT queried = adapter->QueryInterface(qor_platform::IidDxgiAdapter1(), reinterpret_cast<void**>(&adapter1));
  adapter->Release();
  if (FAILED(queried) || !adapter1) return false;
  DXGI_ADAPTER_DESC1 desc{};
  const HRESULT described = adapter1->GetDesc1(&desc);
  adapter1->Release();
  if (FAILED(described)) return false;
  facts->vendorId = desc.VendorId;
  facts->deviceId = desc.DeviceId;
  facts->softwareFlag = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
  facts->description.clear();
  // The description's ASCII, enough for the names looked for.
  for (size_t i = 0; i < sizeof desc.Description / sizeof desc.Description[0] && desc.Description[i]; ++i)
    facts->description += desc.Description[i] < 0x80 ? static_cast<char>(desc.Description[i]) : '?';
  return true;
}

bool D3d9AdapterFacts(IDirect3DDevice9* device, QorAdapterFacts* facts) {
  if (!device || !facts) return false;
  D3DDEVICE_CREATION_PARAMETERS parameters{};
  if (FAILED(device->GetCreationParameters(&parameters))) return false;
  IDirect3D9* d3d = nullptr;
  if (FAILED(device->GetDirect3D(&d3d)) || !d3d) return false;
  D3DADAPTER_IDENTIFIER9 identifier{};
  const HRESULT identified = d3d->GetAdapterIdentifier(parameters.AdapterOrdinal, 0, &identifier);
  d3d->Release();
  if (FAILED(identified)) return false;
  facts->vendorId = identifier.VendorId;
  facts->deviceId = identifier.DeviceId;
  facts->softwareFlag = parameters.DeviceType != D3DDEVTYPE_HAL;
  facts->description.assign(identifier.Description, strnlen(identifier.Description, sizeof identifier.Description));
  return true;
}

bool ReportShaderPassMade(const char* function, HRESULT hr, bool made) {
  if (FAILED(hr) || !made) {
    TAMREL_LOG(TAMREL_LOG_WARNING, function, "conversion shader not made (0x%08x): pictures are converted on the CPU",
               static_cast<unsigned>(hr));
    return false;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, function, "pictures are converted by a shader");
  return true;
}
