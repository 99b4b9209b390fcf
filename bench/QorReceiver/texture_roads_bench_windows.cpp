// The Direct3D renderers' roads side by side under Windows (Wine's Direct3D
// over Mesa): each road draws the same decoded picture into a texture of
// the kind it serves, on the host's thread as the update call does, and
// waits for the device to finish (an event query), so that work the GPU (or
// Wine's CPU rasterizer) does after the call returns is counted too.
//
//   windows_texture_roads_bench.exe [draws per road=20]   (run by tests/wine/wine_run.py)
//
// Roads: Direct3D 9 shader into a render-target texture (StretchRect), a
// DEFAULT one (GetRenderTargetData, UpdateSurface) and a MANAGED one
// (GetRenderTargetData, lock); its CPU road into a MANAGED texture (lock) and
// a DEFAULT one (system-memory surface, UpdateSurface); Direct3D 11 shader
// and CPU road (own DYNAMIC texture) into a DEFAULT texture. The roads take
// turns, one draw each per turn, so all see the same load. Printed per
// picture size: the median of the call and of the call with the device's
// work, in ms.
#include <windows.h>
#include <d3d11.h>
#include <d3d9.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/qor_records.h"
#include "d3d_devices.h"
#include "render/d3d11_render.h"
#include "render/d3d9_render.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorbench::Median;
using qorbench::Ms;

struct Road {
  std::string name;
  std::unique_ptr<IQorVideoRender> render;
  IUnknown* texture = nullptr;
  bool d3d9 = true;
  std::vector<double> calls, withDevice;
};

}  // namespace

int main(int argc, char** argv) {
  const int draws = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  wintest::D3d9Device device9;
  wintest::D3d11Device device11;
  if (!device9.get() || !device11.get()) {
    std::fprintf(stderr, "no Direct3D 9 or 11 device\n");
    return 1;
  }
  D3DADAPTER_IDENTIFIER9 id{};
  device9.Direct3D()->GetAdapterIdentifier(0, 0, &id);
  std::printf("Wine's Direct3D (adapter reported: %s); %d draws per road; medians in ms (call / with the device's "
              "work)\n",
              id.Description, draws);
  const int sizes[][2] = {{1920, 1080}, {3840, 1920}, {7680, 3840}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    std::vector<Road> roads;
    auto d3d9Road = [&](const char* name, D3DPOOL pool, DWORD usage, CQorD3d9Render::Road road) {
      Road r;
      r.name = name;
      auto* render = new CQorD3d9Render();
      render->ChooseRoad(road);
      render->UseShaderOnSoftwareAdapter();
      r.render.reset(render);
      r.texture = device9.MakeTexture(w, h, pool, usage);
      roads.push_back(std::move(r));
    };
    auto d3d11Road = [&](const char* name, CQorD3d11Render::DefaultRoad road) {
      Road r;
      r.name = name;
      r.d3d9 = false;
      auto* render = new CQorD3d11Render();
      render->ChooseDefaultRoad(road);
      render->UseShaderOnSoftwareAdapter();
      r.render.reset(render);
      r.texture = device11.MakeTexture(w, h, D3D11_USAGE_DEFAULT, 0, D3D11_BIND_SHADER_RESOURCE);
      roads.push_back(std::move(r));
    };
    d3d9Road("d3d9 shader, render target", D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, CQorD3d9Render::Road::kShader);
    d3d9Road("d3d9 shader, default", D3DPOOL_DEFAULT, 0, CQorD3d9Render::Road::kShader);
    d3d9Road("d3d9 shader, managed", D3DPOOL_MANAGED, 0, CQorD3d9Render::Road::kShader);
    d3d9Road("d3d9 cpu, managed", D3DPOOL_MANAGED, 0, CQorD3d9Render::Road::kCpu);
    d3d9Road("d3d9 cpu, default", D3DPOOL_DEFAULT, 0, CQorD3d9Render::Road::kCpu);
    d3d11Road("d3d11 shader, default", CQorD3d11Render::DefaultRoad::kShader);
    d3d11Road("d3d11 cpu, default", CQorD3d11Render::DefaultRoad::kCopy);
    for (Road& r : roads)
      if (!r.texture || r.render->Init(r.texture, r.d3d9 ? 1 : 2, w, h) != 0) r.render.reset();
    for (int round = 0; round < draws + 2; ++round) {
      for (Road& r : roads) {
        if (!r.render) continue;
        const auto start = Clock::now();
        r.render->Draw(frame.data(), QOR_FRAME_YUV420P);
        const auto returned = Clock::now();
        if (r.d3d9)
          device9.Finish();
        else
          device11.Finish();
        if (round < 2) continue;  // the first draws make the roads' objects
        r.calls.push_back(Ms(returned - start));
        r.withDevice.push_back(Ms(Clock::now() - start));
      }
    }
    std::printf("\n%dx%d\n", w, h);
    for (Road& r : roads) {
      if (!r.render) {
        std::printf("  %-28s not available\n", r.name.c_str());
      } else {
        std::printf("  %-28s %8.2f %8.2f\n", r.name.c_str(), Median(r.calls), Median(r.withDevice));
        r.render->Close();
      }
      if (r.texture) r.texture->Release();
    }
    std::fflush(stdout);
  }
  return 0;
}
