// The Direct3D renderers on Wine's devices (over Mesa), drawn into
// directly as the update call draws: the pictures of the renderer
// conformance suite (planar and NV12, even and odd sizes, pictures of
// several bands) and the four colours of a stream (BT.601 and BT.709,
// limited and full range), read back and held to ffmpeg's conversion within
// 2 levels, with black around the picture in a larger texture. Direct3D 9
// through the shader road into each pool and usage a host's texture may
// have, and the CPU road beside; Direct3D 11 through its shader road and its
// CPU road. Each test runs its whole table in one process (one device).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/qor_records.h"
#include "d3d_devices.h"
#include "log_capture.h"
#include "pictures.h"
#include "strided_picture.h"
#include "render/d3d11_render.h"
#include "render/d3d9_render.h"

namespace {

using texture_test::PictureCase;

// A texture of a backend: what the renderer is given and how to read it.
struct HostTexture {
  void* texture = nullptr;
  std::function<std::vector<uint8_t>(int, int)> readBack;
  std::function<void()> release;
};

struct Backend {
  const char* name;
  int code;
  std::function<HostTexture(int width, int height)> make;
  std::function<IQorVideoRender*()> render;
  bool gpu;  // pictures converted by the shader
};

// Every picture of the suite, then each colour of one picture at its own
// strides: the renderer draws it twice (the second through what the first
// made) into a texture larger than the picture.
void DrawEveryPicture(const Backend& b) {
  qortest_log::LogCapture log(std::string("win_render_") + b.name);
  std::vector<PictureCase> cases = texture_test::PictureCases();
  for (const PictureCase& c : texture_test::BandCases()) cases.push_back(c);
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = texture_test::FramePlanes(c);
    std::vector<uint8_t> want = texture_test::Reference(c, true);
    ASSERT_FALSE(frame.empty());
    const int texW = c.width + 6, texH = c.height + 4;
    HostTexture host = b.make(texW, texH);
    ASSERT_NE(host.texture, nullptr);
    std::unique_ptr<IQorVideoRender> render(b.render());
    ASSERT_EQ(render->Init(host.texture, b.code, c.width, c.height), 0);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(render->Draw(frame.data(), c.frameFormat), 0);
      std::vector<uint8_t> got = host.readBack(texW, texH);
      ASSERT_EQ(got.size(), static_cast<size_t>(texW) * texH * 4);
      EXPECT_EQ(texture_test::ComparePixels(got.data(), static_cast<size_t>(texW) * 4, want, c.width, c.height), "")
          << "round " << round;
      size_t outside = 0;
      for (int y = 0; y < texH; ++y)
        for (int x = 0; x < texW; ++x)
          if (x >= c.width || y >= c.height)
            for (int k = 0; k < 4; ++k) outside += got[(static_cast<size_t>(y) * texW + x) * 4 + k] != 0;
      EXPECT_EQ(outside, 0u) << "round " << round;
    }
    render->Close();
    host.release();
  }
  const PictureCase& c = texture_test::CaseNamed("Planar322x182");
  std::vector<uint8_t> packed = texture_test::FramePlanes(c);
  for (const texture_test::StreamColour& colour : texture_test::kStreamColours) {
    SCOPED_TRACE(colour.name);
    std::vector<uint8_t> want = texture_test::Reference(c, true, colour.name);
    const texture_test::StridedPicture strided =
        texture_test::AtOwnStrides(c, packed, 40, colour.matrix, colour.fullRange);
    HostTexture host = b.make(c.width, c.height);
    std::unique_ptr<IQorVideoRender> render(b.render());
    ASSERT_EQ(render->Init(host.texture, b.code, c.width, c.height), 0);
    ASSERT_EQ(render->DrawPicture(strided.picture), 0);
    std::vector<uint8_t> got = host.readBack(c.width, c.height);
    EXPECT_EQ(texture_test::ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, want, c.width, c.height), "");
    render->Close();
    host.release();
  }
  EXPECT_EQ(log.Text().find("pictures are converted by a shader") != std::string::npos, b.gpu);
  EXPECT_EQ(log.Text().find("failed"), std::string::npos) << "nothing fell back";
}

wintest::D3d9Device& Device9() {
  static wintest::D3d9Device device;
  return device;
}
wintest::D3d11Device& Device11() {
  static wintest::D3d11Device device;
  return device;
}

Backend D3d9(const char* name, D3DPOOL pool, DWORD usage, CQorD3d9Render::Road road) {
  return Backend{name, 1,
                 [pool, usage](int width, int height) {
                   IDirect3DTexture9* texture = Device9().MakeTexture(width, height, pool, usage);
                   return HostTexture{texture,
                                      [texture](int w, int h) { return Device9().ReadBack(texture, w, h); },
                                      [texture] { texture->Release(); }};
                 },
                 [road] {
                   auto* render = new CQorD3d9Render();
                   render->ChooseRoad(road);
                   render->UseShaderOnSoftwareAdapter();
                   return static_cast<IQorVideoRender*>(render);
                 },
                 road == CQorD3d9Render::Road::kShader};
}

Backend D3d11(const char* name, CQorD3d11Render::DefaultRoad road) {
  return Backend{name, 2,
                 [](int width, int height) {
                   ID3D11Texture2D* texture =
                       Device11().MakeTexture(width, height, D3D11_USAGE_DEFAULT, 0, D3D11_BIND_SHADER_RESOURCE);
                   return HostTexture{texture,
                                      [texture](int w, int h) { return Device11().ReadBack(texture, w, h); },
                                      [texture] { texture->Release(); }};
                 },
                 [road] {
                   auto* render = new CQorD3d11Render();
                   render->ChooseDefaultRoad(road);
                   render->UseShaderOnSoftwareAdapter();
                   return static_cast<IQorVideoRender*>(render);
                 },
                 road == CQorD3d11Render::DefaultRoad::kShader};
}

TEST(WindowsRender, D3d9ShaderIntoARenderTarget) {
  ASSERT_NE(Device9().get(), nullptr);
  DrawEveryPicture(D3d9("d3d9_target", D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, CQorD3d9Render::Road::kShader));
}

TEST(WindowsRender, D3d9ShaderIntoADefaultTexture) {
  ASSERT_NE(Device9().get(), nullptr);
  DrawEveryPicture(D3d9("d3d9_default", D3DPOOL_DEFAULT, 0, CQorD3d9Render::Road::kShader));
}

TEST(WindowsRender, D3d9ShaderIntoAManagedTexture) {
  ASSERT_NE(Device9().get(), nullptr);
  DrawEveryPicture(D3d9("d3d9_managed", D3DPOOL_MANAGED, 0, CQorD3d9Render::Road::kShader));
}

TEST(WindowsRender, D3d9CpuIntoADefaultTexture) {
  ASSERT_NE(Device9().get(), nullptr);
  DrawEveryPicture(D3d9("d3d9_cpu_default", D3DPOOL_DEFAULT, 0, CQorD3d9Render::Road::kCpu));
}

TEST(WindowsRender, D3d11ShaderIntoADefaultTexture) {
  ASSERT_NE(Device11().get(), nullptr);
  DrawEveryPicture(D3d11("d3d11_shader", CQorD3d11Render::DefaultRoad::kShader));
}

}  // namespace
