// The texture renderers behind IQorVideoRender, one conformance suite run on
// every backend: real OpenGL through Mesa's headless EGL (read back with
// glGetTexImage) under the core and the OpenGL ES renderer codes, and the
// in-memory Direct3D 11 and 9 textures of platform/d3d_memory.h (read back
// from their backing store, with guard bytes around it and rows wider than
// the picture; Direct3D 11 as a DEFAULT texture that is updated and as
// DYNAMIC and STAGING ones that are mapped). Every pixel, the last column and
// row included, is held to ffmpeg's own bilinear conversion of the same
// planes, also when the picture size changes on the same texture.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/qor_records.h"
#include "log_capture.h"
#include "pictures.h"
#include "platform/d3d_memory.h"
#include "platform/gl_proc.h"
#include "platform/headless_gl.h"
#include "render/colorspace_converter.h"
#include "render/d3d11_render.h"
#include "render/d3d12_render.h"
#include "render/d3d9_render.h"
#include "render/opengl_render.h"
#include "render/parallel_bands.h"

namespace {

using qortest_log::LogCapture;
using texture_test::CaseNamed;
using texture_test::ComparePixels;
using texture_test::PictureCase;

// One kind of host texture: how to make it and how to read it back.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual int RendererCode() const = 0;
  virtual bool Bgra() const = 0;
  // Textures keep the size they were made with (Direct3D); OpenGL textures
  // take the picture's size on every draw.
  virtual bool FixedSize() const = 0;
  // Empty when the backend can run here, else why not.
  virtual std::string Setup() { return ""; }
  virtual void* MakeTexture(int width, int height) = 0;
  // The whole texture, rows of width x 4 bytes.
  virtual std::vector<uint8_t> ReadBack(int* width, int* height) = 0;
  // Empty when nothing was written outside the texture's pixels.
  virtual std::string Untouched() { return ""; }
  // The renderer for this backend, set up for the road it stands for.
  std::unique_ptr<IQorVideoRender> MakeRender() {
    std::unique_ptr<IQorVideoRender> render(CreateVideoRenderForType(RendererCode()));
    if (render) Configure(render.get());
    return render;
  }

 protected:
  virtual void Configure(IQorVideoRender*) {}
};

// `shader`: the renderer's shader road, here on Mesa's software rasterizer
// too (which otherwise takes the CPU road).
class GlBackend : public Backend {
 public:
  explicit GlBackend(int code = 17, bool shader = false) : m_code(code), m_shader(shader) {}
  int RendererCode() const override { return m_code; }
  bool Bgra() const override { return false; }
  bool FixedSize() const override { return false; }
  std::string Setup() override {
    std::string error;
    m_gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
    return m_gl ? "" : "no OpenGL 4.5 context: " + error;
  }
  ~GlBackend() override {
    if (m_gl && m_texture) glDeleteTextures(1, &m_texture);
  }
  void* MakeTexture(int width, int height) override {
    glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(m_texture));
  }
  std::vector<uint8_t> ReadBack(int* width, int* height) override {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, height);
    std::vector<uint8_t> pixels(static_cast<size_t>(*width) * *height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return pixels;
  }
  GLuint Name() const { return m_texture; }

 protected:
  void Configure(IQorVideoRender* render) override {
    if (m_shader) static_cast<CQorOpenglCoreRender*>(render)->UseGpuOnSoftwareRasterizer();
  }

 private:
  int m_code;
  bool m_shader;
  std::unique_ptr<qor_platform::HeadlessGl> m_gl;
  GLuint m_texture = 0;
};

// The pixels of an in-memory Direct3D texture, rows of width x 4 bytes.
template <typename Texture>
std::vector<uint8_t> TightRows(Texture& texture, int* width, int* height) {
  *width = static_cast<int>(texture.Width());
  *height = static_cast<int>(texture.Height());
  std::vector<uint8_t> pixels;
  for (UINT y = 0; y < texture.Height(); ++y) pixels.insert(pixels.end(), texture.Row(y), texture.Row(y) + *width * 4);
  return pixels;
}

class D3d11Backend : public Backend {
 public:
  // `ownTextures` false: the device makes no texture for the renderer, which
  // then updates a DEFAULT texture band by band.
  D3d11Backend(D3D11_USAGE usage, UINT cpuAccess, bool ownTextures = true,
               CQorD3d11Render::DefaultRoad road = CQorD3d11Render::DefaultRoad::kShader)
      : m_usage(usage), m_cpuAccess(cpuAccess), m_road(road) {
    m_device.FailCreates(!ownTextures);
  }
  int RendererCode() const override { return 2; }
  bool Bgra() const override { return true; }
  bool FixedSize() const override { return true; }
  void* MakeTexture(int width, int height) override {
    m_texture = std::make_unique<qor_platform::MemoryD3D11Texture>(width, height, &m_device, m_usage, m_cpuAccess);
    return static_cast<ID3D11Texture2D*>(m_texture.get());
  }
  std::vector<uint8_t> ReadBack(int* width, int* height) override { return TightRows(*m_texture, width, height); }
  std::string Untouched() override {
    if (!m_texture->GuardsIntact()) return "a guard byte around the texture changed";
    if (m_device.Misuses() != 0) return "UpdateSubresource, Map or Unmap was misused";
    if (m_texture->Mapped()) return "the texture was left mapped";
    return "";
  }
  qor_platform::MemoryD3D11Device& Device() { return m_device; }
  qor_platform::MemoryD3D11Texture& Texture() { return *m_texture; }

 protected:
  void Configure(IQorVideoRender* render) override {
    static_cast<CQorD3d11Render*>(render)->ChooseDefaultRoad(m_road);
  }

 private:
  D3D11_USAGE m_usage;
  UINT m_cpuAccess;
  CQorD3d11Render::DefaultRoad m_road;
  qor_platform::MemoryD3D11Device m_device;
  std::unique_ptr<qor_platform::MemoryD3D11Texture> m_texture;
};

// Rows `padding` bytes wider than the texture, as drivers lay them out.
class D3d9Backend : public Backend {
 public:
  explicit D3d9Backend(UINT padding) : m_padding(padding) {}
  int RendererCode() const override { return 1; }
  bool Bgra() const override { return true; }
  bool FixedSize() const override { return true; }
  void* MakeTexture(int width, int height) override {
    m_texture = std::make_unique<qor_platform::MemoryD3D9Texture>(width, height, width * 4 + m_padding);
    return static_cast<IDirect3DTexture9*>(m_texture.get());
  }
  std::vector<uint8_t> ReadBack(int* width, int* height) override { return TightRows(*m_texture, width, height); }
  std::string Untouched() override {
    if (!m_texture->GuardsIntact()) return "a guard byte around the texture changed";
    if (!m_texture->PaddingIntact()) return "the padding past a row's pixels changed";
    if (m_texture->Locked()) return "the texture was left locked";
    return "";
  }
  qor_platform::MemoryD3D9Texture& Texture() { return *m_texture; }

 private:
  UINT m_padding;
  std::unique_ptr<qor_platform::MemoryD3D9Texture> m_texture;
};

struct BackendCase {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
};

const std::vector<BackendCase>& Backends() {
  static const std::vector<BackendCase> backends = {
      // The shader road (GPU), and the CPU road Mesa's software rasterizer
      // takes by itself.
      {"OpenGl", [] { return std::unique_ptr<Backend>(new GlBackend(17, true)); }},
      {"OpenGlCpu", [] { return std::unique_ptr<Backend>(new GlBackend(17)); }},
      // The OpenGL ES codes: rows without a row length (ES 2, CPU road
      // only), and no asking the texture for its size.
      {"OpenGlEs2", [] { return std::unique_ptr<Backend>(new GlBackend(8)); }},
      {"OpenGlEs3", [] { return std::unique_ptr<Backend>(new GlBackend(11, true)); }},
      // Converted by the shader (the stand-in runs the pass's model) and
      // copied into the texture.
      {"D3d11", [] { return std::unique_ptr<Backend>(new D3d11Backend(D3D11_USAGE_DEFAULT, 0)); }},
      // Copied into from the renderer's own DYNAMIC texture, converted on the CPU.
      {"D3d11Copy",
       [] {
         return std::unique_ptr<Backend>(
             new D3d11Backend(D3D11_USAGE_DEFAULT, 0, true, CQorD3d11Render::DefaultRoad::kCopy));
       }},
      // Updated band by band with UpdateSubresource (no texture of its own).
      {"D3d11Bands", [] { return std::unique_ptr<Backend>(new D3d11Backend(D3D11_USAGE_DEFAULT, 0, false)); }},
      // Mapped: written in place at the mapped row pitch.
      {"D3d11Dynamic",
       [] { return std::unique_ptr<Backend>(new D3d11Backend(D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE)); }},
      {"D3d11Staging",
       [] {
         return std::unique_ptr<Backend>(
             new D3d11Backend(D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE | D3D11_CPU_ACCESS_READ));
       }},
      {"D3d9TightRows", [] { return std::unique_ptr<Backend>(new D3d9Backend(0)); }},
      {"D3d9PaddedRows", [] { return std::unique_ptr<Backend>(new D3d9Backend(36)); }},
      // Rows with room for the converter's block writes: converted in place.
      {"D3d9WideRows", [] { return std::unique_ptr<Backend>(new D3d9Backend(256)); }},
  };
  return backends;
}

std::vector<BackendCase> FixedSizeBackends() {
  std::vector<BackendCase> fixed;
  for (const BackendCase& c : Backends())
    if (c.make()->FixedSize()) fixed.push_back(c);
  return fixed;
}

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<IQorVideoRender> MakeRender(int rendererCode) {
  return std::unique_ptr<IQorVideoRender>(CreateVideoRenderForType(rendererCode));
}

// --- The conformance suite: every backend, every picture. ---

class RenderConformance : public ::testing::TestWithParam<std::tuple<BackendCase, PictureCase>> {
 protected:
  void SetUp() override {
    m_backend = std::get<0>(GetParam()).make();
    std::string why = m_backend->Setup();
    ASSERT_TRUE(why.empty()) << why;
  }
  const PictureCase& Picture() const { return std::get<1>(GetParam()); }
  std::unique_ptr<Backend> m_backend;
};

TEST_P(RenderConformance, EveryPixelMatchesFfmpegAndNothingElseIsWritten) {
  const PictureCase& c = Picture();
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  ASSERT_FALSE(frame.empty());
  std::vector<uint8_t> want = texture_test::Reference(c, m_backend->Bgra());
  auto render = m_backend->MakeRender();
  ASSERT_TRUE(render);
  void* texture = m_backend->MakeTexture(c.width, c.height);
  ASSERT_EQ(render->Init(texture, m_backend->RendererCode(), c.width, c.height), 0);
  // Twice: the second picture goes through the converter made by the first.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(render->Draw(frame.data(), c.frameFormat), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> got = m_backend->ReadBack(&w, &h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, want, c.width, c.height), "") << "round " << round;
    EXPECT_EQ(m_backend->Untouched(), "");
  }
  EXPECT_EQ(render->Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RenderConformance,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::ValuesIn(texture_test::PictureCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Pictures converted and uploaded in several bands: every band lands on its
// own rows, the last one shorter than the others or not.
INSTANTIATE_TEST_SUITE_P(Bands, RenderConformance,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::ValuesIn(texture_test::BandCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Textures that keep their own size (Direct3D; an OpenGL texture takes the
// picture's size on every draw).
class RenderFixedSize : public RenderConformance {};

TEST_P(RenderFixedSize, PictureGoesTopLeftInALargerTexture) {
  const PictureCase& c = Picture();
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  std::vector<uint8_t> want = texture_test::Reference(c, m_backend->Bgra());
  auto render = m_backend->MakeRender();
  const int texW = c.width + 13, texH = c.height + 8;
  ASSERT_EQ(render->Init(m_backend->MakeTexture(texW, texH), m_backend->RendererCode(), c.width, c.height), 0);
  ASSERT_EQ(render->Draw(frame.data(), c.frameFormat), 0);
  int w = 0, h = 0;
  std::vector<uint8_t> got = m_backend->ReadBack(&w, &h);
  ASSERT_EQ(w, texW);
  EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(texW) * 4, want, c.width, c.height), "");
  // The rest is black, also in a DYNAMIC Direct3D 11 texture whose map
  // handed out discarded memory.
  size_t nonZero = 0;
  for (int y = 0; y < texH; ++y)
    for (int x = 0; x < texW; ++x)
      if (x >= c.width || y >= c.height)
        for (int k = 0; k < 4; ++k) nonZero += got[(static_cast<size_t>(y) * texW + x) * 4 + k] != 0;
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(m_backend->Untouched(), "");
}

TEST_P(RenderFixedSize, TextureOneRowShortIsRefused) {
  const PictureCase& c = Picture();
  LogCapture log("short_texture");
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  auto render = m_backend->MakeRender();
  void* texture = m_backend->MakeTexture(c.width, c.height - 1);
  EXPECT_EQ(render->Init(texture, m_backend->RendererCode(), c.width, c.height), -1);
  EXPECT_EQ(render->Draw(frame.data(), c.frameFormat), -1);
  int w = 0, h = 0;
  std::vector<uint8_t> got = m_backend->ReadBack(&w, &h);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0), static_cast<long>(got.size())) << "nothing drawn";
  EXPECT_EQ(m_backend->Untouched(), "");
  EXPECT_NE(log.Text().find("is smaller than the picture"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, RenderFixedSize,
                         ::testing::Combine(::testing::ValuesIn(FixedSizeBackends()),
                                            ::testing::ValuesIn(texture_test::PictureCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// --- The picture size changes on the same texture. ---

// Bytes that are not zero in the width x height texture `pixels` (tight rows)
// outside its top-left pictureWidth x pictureHeight.
size_t NonZeroOutside(const std::vector<uint8_t>& pixels, int width, int height, int pictureWidth, int pictureHeight) {
  size_t nonZero = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (x >= pictureWidth || y >= pictureHeight)
        for (int k = 0; k < 4; ++k) nonZero += pixels[(static_cast<size_t>(y) * width + x) * 4 + k] != 0;
  return nonZero;
}

// Pictures of two sizes in turn on one host texture, as when a stream's size
// changes: the renderer bound again with the new size, then a new renderer on
// the texture the old one drew into. An OpenGL texture takes each picture's
// size; a Direct3D texture keeps its own (the larger picture's and a margin)
// and holds each picture at the top left with black around it, nothing of an
// earlier, larger picture left over.
// Also with pictures of several bands, whose heights are no multiple of the
// band and differ by less than one.
struct SizePair {
  const char* name;
  const char* large;
  const char* small;
};

void PrintTo(const SizePair& p, std::ostream* os) { *os << p.name; }

class RenderSizeChange : public ::testing::TestWithParam<std::tuple<BackendCase, SizePair>> {};

TEST_P(RenderSizeChange, TextureHoldsEachPictureAtItsOwnSize) {
  std::unique_ptr<Backend> backend = std::get<0>(GetParam()).make();
  ASSERT_EQ(backend->Setup(), "");
  const PictureCase& large = CaseNamed(std::get<1>(GetParam()).large);
  const PictureCase& small = CaseNamed(std::get<1>(GetParam()).small);
  const int code = backend->RendererCode();
  const int margin = backend->FixedSize() ? 6 : 0;
  void* texture = backend->MakeTexture(large.width + margin, large.height + margin);
  struct Step {
    const PictureCase* picture;
    bool newRender;
  };
  const Step steps[] = {{&large, true}, {&small, false}, {&large, false}, {&small, true}, {&large, true}};
  std::unique_ptr<IQorVideoRender> render;
  for (const Step& step : steps) {
    const PictureCase& c = *step.picture;
    SCOPED_TRACE(std::string(c.name) + (step.newRender ? ", new renderer" : ", same renderer"));
    if (!render || step.newRender) {
      if (render) render->Close();
      render = backend->MakeRender();
    }
    ASSERT_EQ(render->Init(texture, code, c.width, c.height), 0);
    std::vector<uint8_t> frame = texture_test::FramePlanes(c);
    std::vector<uint8_t> want = texture_test::Reference(c, backend->Bgra());
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(render->Draw(frame.data(), c.frameFormat), 0);
      int w = 0, h = 0;
      std::vector<uint8_t> got = backend->ReadBack(&w, &h);
      ASSERT_EQ(w, backend->FixedSize() ? large.width + margin : c.width) << "round " << round;
      ASSERT_EQ(h, backend->FixedSize() ? large.height + margin : c.height) << "round " << round;
      EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, want, c.width, c.height), "") << "round " << round;
      EXPECT_EQ(NonZeroOutside(got, w, h, c.width, c.height), 0u) << "round " << round;
      EXPECT_EQ(backend->Untouched(), "") << "round " << round;
    }
  }
  render->Close();
}

INSTANTIATE_TEST_SUITE_P(Backends, RenderSizeChange,
                         ::testing::Combine(::testing::ValuesIn(Backends()),
                                            ::testing::Values(SizePair{"Planar", "Planar322x182", "Planar320x180"},
                                                              SizePair{"Nv12", "Nv12_322x182", "Nv12_320x180"},
                                                              SizePair{"PlanarBands", "Planar1282x722",
                                                                       "Planar1280x720"},
                                                              SizePair{"Nv12Bands", "Nv12_1282x722",
                                                                       "Nv12_1280x720"})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// --- What every renderer shares. ---

class RenderCommon : public ::testing::TestWithParam<BackendCase> {};

TEST_P(RenderCommon, AndroidTextureIdIsRefused) {
  LogCapture log("android_id");
  auto backend = GetParam().make();
  auto render = backend->MakeRender();
  ASSERT_TRUE(render);
  EXPECT_EQ(render->GetAndroidGLES2_TextureID(), -1);
  EXPECT_NE(log.Text().find("unexpected call: this function is only valid on android"), std::string::npos);
}

TEST_P(RenderCommon, DrawBeforeInitDrawsNothing) {
  auto backend = GetParam().make();
  auto render = backend->MakeRender();
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  EXPECT_EQ(render->Draw(frame.data(), QOR_FRAME_YUV420P), -1);
  EXPECT_EQ(render->Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RenderCommon, ::testing::ValuesIn(Backends()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The maker. ---

struct MakerCase {
  int code;
  const char* kind;  // "" for none
};

TEST(RenderMaker, RendererCodesMakeTheirRenderer) {
  const MakerCase table[] = {{1, "d3d9"},   {2, "d3d11"},   {8, "opengl"}, {11, "opengl"}, {17, "opengl"},
                             {18, "d3d12"}, {0, ""},        {4, ""},       {16, ""},       {3, ""},
                             {-1, ""},      {12345, ""}};
  for (const MakerCase& c : table) {
    auto render = MakeRender(c.code);
    std::string kind = !render                                               ? ""
                       : dynamic_cast<CQorD3d9Render*>(render.get())        ? "d3d9"
                       : dynamic_cast<CQorD3d11Render*>(render.get())       ? "d3d11"
                       : dynamic_cast<CQorOpenglCoreRender*>(render.get())  ? "opengl"
                       : dynamic_cast<CQorD3d12Render*>(render.get())       ? "d3d12"
                                                                            : "other";
    EXPECT_EQ(kind, c.kind) << "code " << c.code;
  }
}

// --- Direct3D specifics. ---

struct WrongCodeCase {
  int renderer;
  int given;
  const char* line;
};

TEST(RenderDirect3d, ARendererRefusesAnotherApisTexture) {
  const WrongCodeCase table[] = {{1, 2, "d3d9 render only support d3d9 texture: 2"},
                                 {2, 1, "d3d11 render only support d3d11 texture: 1"},
                                 {2, 18, "d3d11 render only support d3d11 texture: 18"},
                                 {18, 2, "d3d12 render only support d3d12 texture: 2"}};
  for (const WrongCodeCase& c : table) {
    LogCapture log("wrong_code");
    qor_platform::MemoryD3D11Device device;
    qor_platform::MemoryD3D11Texture texture11(64, 32, &device);
    qor_platform::MemoryD3D9Texture texture9(64, 32, 256);
    void* texture = c.renderer == 1 ? static_cast<void*>(static_cast<IDirect3DTexture9*>(&texture9))
                                    : static_cast<void*>(static_cast<ID3D11Texture2D*>(&texture11));
    auto render = MakeRender(c.renderer);
    EXPECT_EQ(render->Init(texture, c.given, 64, 32), -1) << c.line;
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line;
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
    if (c.renderer != 18) EXPECT_EQ(render->Draw(frame.data(), QOR_FRAME_YUV420P), -1);
    EXPECT_EQ(device.ExtraRefs(), 0u);
  }
}

TEST(RenderDirect3d, D3d11TextureWithoutDeviceIsRefused) {
  LogCapture log("no_device");
  qor_platform::MemoryD3D11Texture texture(64, 32, nullptr);
  CQorD3d11Render render;
  EXPECT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 64, 32), -1);
  EXPECT_NE(log.Text().find("get d3d11 device failed"), std::string::npos);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), -1);
  EXPECT_EQ(texture.Updates(), 0);
}

// Both roads of a DEFAULT texture: through the renderer's own texture (made
// once per Init, released by the next Init and by Close) and band by band.
TEST(RenderDirect3d, D3d11GivesBackEveryReferenceItTakes) {
  for (bool ownTexture : {true, false}) {
    SCOPED_TRACE(ownTexture ? "own texture" : "bands");
    qor_platform::MemoryD3D11Device device;
    device.FailCreates(!ownTexture);
    qor_platform::MemoryD3D11Texture texture(64, 32, &device);
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
    {
      CQorD3d11Render render;
      render.ChooseDefaultRoad(CQorD3d11Render::DefaultRoad::kCopy);
      ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 64, 32), 0);
      ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 62, 30), 0);
      EXPECT_EQ(render.CopiesFromOwnTexture(), ownTexture);
      EXPECT_EQ(device.ExtraRefs(), 1u) << "the device is kept while the renderer lives";
      EXPECT_EQ(device.MadeAlive(), ownTexture ? 1 : 0) << "one own texture at a time";
      for (int i = 0; i < 3; ++i) ASSERT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
      EXPECT_EQ(device.ExtraContextRefs(), 0u) << "each draw gives the immediate context back";
      // The margins once (right of the picture, below it), then the picture.
      EXPECT_EQ(texture.Copies(), ownTexture ? 3 : 0);
      EXPECT_EQ(texture.Updates(), ownTexture ? 2 : 5);
      render.Close();
      EXPECT_EQ(device.MadeAlive(), 0);
    }
    EXPECT_EQ(device.ExtraRefs(), 0u);
    EXPECT_EQ(device.Made().size(), ownTexture ? 2u : 0u);
    EXPECT_EQ(device.Misuses(), 0);
  }
}

// The shader road of a DEFAULT texture: the pass's objects (shaders, constant
// buffer, plane textures and their views, render target) live while the
// renderer is bound and are given back by the next Init and by Close; every
// pipeline object the pass binds for its draw is put back as the host left
// it, with every reference the pass took from the context given back.
TEST(RenderDirect3d, D3d11ShaderRoadPutsTheHostsPipelineBackAndGivesBackItsObjects) {
  using qor_platform::MemoryD3D11Child;
  qor_platform::MemoryD3D11Device device;
  ID3D11DeviceContext* context = nullptr;
  device.GetImmediateContext(&context);
  // The host's pipeline, as in the middle of its frame.
  MemoryD3D11Child<ID3D11VertexShader> vs;
  MemoryD3D11Child<ID3D11PixelShader> ps;
  MemoryD3D11Child<ID3D11GeometryShader> gs;
  MemoryD3D11Child<ID3D11InputLayout> layout;
  MemoryD3D11Child<ID3D11BlendState> blend;
  MemoryD3D11Child<ID3D11DepthStencilState> depthState;
  MemoryD3D11Child<ID3D11RasterizerState> rasterizer;
  qor_platform::MemoryD3D11Texture hostTarget(16, 16, &device, D3D11_USAGE_DEFAULT, 0, 256, kDxgiFormatB8G8R8A8Unorm,
                                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
  ID3D11RenderTargetView* hostView = nullptr;
  ID3D11ShaderResourceView* hostResource = nullptr;
  ASSERT_EQ(device.CreateRenderTargetView(&hostTarget, nullptr, &hostView), S_OK);
  ASSERT_EQ(device.CreateShaderResourceView(&hostTarget, nullptr, &hostResource), S_OK);
  context->IASetInputLayout(&layout);
  context->VSSetShader(&vs, nullptr, 0);
  context->PSSetShader(&ps, nullptr, 0);
  context->GSSetShader(&gs, nullptr, 0);
  context->PSSetShaderResources(1, 1, &hostResource);
  context->OMSetRenderTargets(1, &hostView, nullptr);
  const FLOAT factor[4] = {0.5f, 0.25f, 1.0f, 0.0f};
  context->OMSetBlendState(&blend, factor, 0x0f);
  context->OMSetDepthStencilState(&depthState, 3);
  context->RSSetState(&rasterizer);
  const D3D11_VIEWPORT viewports[2] = {{1, 2, 10, 12, 0, 1}, {0, 0, 5, 5, 0.5f, 1}};
  context->RSSetViewports(2, viewports);

  const PictureCase& c = CaseNamed("Planar322x182");
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  qor_platform::MemoryD3D11Texture target(c.width, c.height, &device);
  {
    CQorD3d11Render render;
    ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&target), 2, c.width, c.height), 0);
    ASSERT_TRUE(render.ConvertsOnGpu());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
    EXPECT_EQ(device.Context().Draws(), 2);
    std::vector<uint8_t> got;
    for (UINT y = 0; y < target.Height(); ++y) got.insert(got.end(), target.Row(y), target.Row(y) + c.width * 4);
    EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, texture_test::Reference(c, true), c.width,
                            c.height),
              "");
    ID3D11InputLayout* gotLayout = nullptr;
    context->IAGetInputLayout(&gotLayout);
    EXPECT_EQ(gotLayout, &layout);
    ID3D11VertexShader* gotVs = nullptr;
    context->VSGetShader(&gotVs, nullptr, nullptr);
    EXPECT_EQ(gotVs, &vs);
    ID3D11PixelShader* gotPs = nullptr;
    context->PSGetShader(&gotPs, nullptr, nullptr);
    EXPECT_EQ(gotPs, &ps);
    ID3D11GeometryShader* gotGs = nullptr;
    context->GSGetShader(&gotGs, nullptr, nullptr);
    EXPECT_EQ(gotGs, &gs);
    ID3D11ShaderResourceView* gotResources[3] = {};
    context->PSGetShaderResources(0, 3, gotResources);
    EXPECT_EQ(gotResources[0], nullptr);
    EXPECT_EQ(gotResources[1], hostResource);
    EXPECT_EQ(gotResources[2], nullptr);
    ID3D11RenderTargetView* gotTarget = nullptr;
    context->OMGetRenderTargets(1, &gotTarget, nullptr);
    EXPECT_EQ(gotTarget, hostView);
    ID3D11BlendState* gotBlend = nullptr;
    FLOAT gotFactor[4] = {};
    UINT mask = 0;
    context->OMGetBlendState(&gotBlend, gotFactor, &mask);
    EXPECT_EQ(gotBlend, &blend);
    EXPECT_EQ(gotFactor[1], 0.25f);
    EXPECT_EQ(mask, 0x0fu);
    ID3D11DepthStencilState* gotDepth = nullptr;
    UINT ref = 0;
    context->OMGetDepthStencilState(&gotDepth, &ref);
    EXPECT_EQ(gotDepth, &depthState);
    EXPECT_EQ(ref, 3u);
    ID3D11RasterizerState* gotRasterizer = nullptr;
    context->RSGetState(&gotRasterizer);
    EXPECT_EQ(gotRasterizer, &rasterizer);
    UINT count = 4;
    D3D11_VIEWPORT gotViewports[4] = {};
    context->RSGetViewports(&count, gotViewports);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(gotViewports[0].Width, 10.0f);
    EXPECT_EQ(gotViewports[1].MinDepth, 0.5f);
    for (IUnknown* object : std::initializer_list<IUnknown*>{gotLayout, gotVs, gotPs, gotGs, gotResources[1],
                                                               gotTarget, gotBlend, gotDepth, gotRasterizer})
      object->Release();
    // Only this test's own references are out.
    EXPECT_EQ(vs.Refs(), 1u);
    EXPECT_EQ(blend.Refs(), 1u);
    // Another Init (another size) gives the pass's objects back and makes them anew.
    ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&target), 2, c.width - 2, c.height - 2), 0);
    ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
    render.Close();
  }
  EXPECT_EQ(device.ObjectsAlive(), 2) << "the host's two views only";
  EXPECT_EQ(device.MadeAlive(), 0);
  EXPECT_EQ(device.ExtraRefs(), 0u);
  context->Release();
  EXPECT_EQ(device.ExtraContextRefs(), 0u);
  EXPECT_EQ(device.Misuses(), 0);
}

// The renderer's own texture cannot be mapped (a lost device): that picture
// and the ones after it go band by band with UpdateSubresource, the failure
// logged once.
TEST(RenderDirect3d, D3d11OwnTextureThatFailsToMapLeavesTheBandsRoad) {
  LogCapture log("d3d11_own_map");
  qor_platform::MemoryD3D11Device device;
  qor_platform::MemoryD3D11Texture texture(64, 32, &device);
  CQorD3d11Render render;
  render.ChooseDefaultRoad(CQorD3d11Render::DefaultRoad::kCopy);
  ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 64, 32), 0);
  ASSERT_EQ(device.Made().size(), 1u);
  device.Made()[0]->FailMaps(true);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
    EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255) << "drawn, draw " << i;
  }
  EXPECT_FALSE(render.CopiesFromOwnTexture());
  EXPECT_EQ(device.MadeAlive(), 0);
  EXPECT_EQ(texture.Copies(), 0);
  EXPECT_EQ(texture.Updates(), 2);
  const std::string text = log.Text();
  const size_t first = text.find("map of the upload texture failed");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("map of the upload texture failed", first + 1), std::string::npos);
  EXPECT_EQ(device.Misuses(), 0);
  EXPECT_TRUE(texture.GuardsIntact());
}

// A 1920x1080 picture in a 1920x1088 texture (the decoders' 16-row
// alignment): the picture fills the top 1080 rows, the 8 below are black.
TEST(RenderDirect3d, D3d11RowsBelowThePictureAreBlack) {
  qor_platform::MemoryD3D11Device device;
  qor_platform::MemoryD3D11Texture texture(1920, 1088, &device);
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + 7);
  CQorD3d11Render render;
  ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 1920, 1080), 0);
  for (int format : {QOR_FRAME_NV12, QOR_FRAME_YUV420P}) {
    ASSERT_EQ(render.Draw(frame.data(), format), 0);
    size_t opaque = 0, coloured = 0;
    for (UINT y = 0; y < 1080; ++y)
      for (UINT x = 0; x < 1920; ++x) opaque += texture.Row(y)[x * 4 + 3] == 255;
    for (UINT y = 1080; y < 1088; ++y)
      for (UINT x = 0; x < 1920 * 4; ++x) coloured += texture.Row(y)[x] != 0;
    EXPECT_EQ(opaque, 1920u * 1080u) << "format " << format;
    EXPECT_EQ(coloured, 0u) << "format " << format;
  }
  EXPECT_TRUE(texture.GuardsIntact());
}

TEST(RenderDirect3d, D3d11FailedMapDrawsNothing) {
  LogCapture log("d3d11_map");
  qor_platform::MemoryD3D11Device device;
  qor_platform::MemoryD3D11Texture texture(64, 32, &device, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE);
  CQorD3d11Render render;
  ASSERT_EQ(render.Init(static_cast<ID3D11Texture2D*>(&texture), 2, 64, 32), 0);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 200);
  texture.FailMaps(true);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), -1);
  EXPECT_NE(log.Text().find("d3d11 map failed"), std::string::npos);
  EXPECT_EQ(texture.Row(0)[3], 0) << "nothing drawn";
  EXPECT_EQ(device.ExtraContextRefs(), 0u);
  texture.FailMaps(false);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
  EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255);
  EXPECT_FALSE(texture.Mapped());
  EXPECT_EQ(texture.Updates(), 0) << "a mappable texture is never given to UpdateSubresource";
  EXPECT_EQ(texture.Maps(), 1);
  render.Close();
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), -1) << "nothing is drawn after Close";
  EXPECT_EQ(texture.Maps(), 1);
  EXPECT_EQ(device.Misuses(), 0);
}

TEST(RenderDirect3d, D3d9FailedLockDrawsNothing) {
  qor_platform::MemoryD3D9Texture texture(64, 32, 64 * 4);
  CQorD3d9Render render;
  ASSERT_EQ(render.Init(static_cast<IDirect3DTexture9*>(&texture), 1, 64, 32), 0);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 200);
  texture.FailLocks(true);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), -1);
  EXPECT_EQ(texture.Row(0)[3], 0) << "nothing drawn";
  texture.FailLocks(false);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
  EXPECT_EQ(texture.Row(31)[63 * 4 + 3], 255);
  EXPECT_FALSE(texture.Locked());
}

TEST(RenderDirect3d, D3d9UnconvertedFormatIsLoggedAndUnlocked) {
  LogCapture log("d3d9_format");
  qor_platform::MemoryD3D9Texture texture(64, 32, 64 * 4);
  CQorD3d9Render render;
  ASSERT_EQ(render.Init(static_cast<IDirect3DTexture9*>(&texture), 1, 64, 32), 0);
  std::vector<uint8_t> frame(64 * 32 * 4, 200);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_RGBA), 0);
  EXPECT_NE(log.Text().find("can't support color space converting"), std::string::npos);
  EXPECT_FALSE(texture.Locked());
  EXPECT_EQ(texture.Row(0)[3], 0);
}

TEST(RenderDirect3d, D3d12AcceptsItsTextureAndDrawsNothing) {
  CQorD3d12Render render;
  int hostTexture = 0;
  EXPECT_EQ(render.Init(&hostTexture, 18, 64, 32), 0);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 200);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
  EXPECT_EQ(hostTexture, 0);
  EXPECT_EQ(render.Close(), 0);
}

// --- OpenGL specifics. ---

class RenderOpengl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = m_backend.Setup();
    ASSERT_TRUE(why.empty()) << why;
  }
  GlBackend m_backend;
};

TEST_F(RenderOpengl, HostUnpackStateAndBindingAreLeftAsTheyWere) {
  GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(64, 32)));
  GLuint hostTexture = 0;
  glGenTextures(1, &hostTexture);
  glBindTexture(GL_TEXTURE_2D, hostTexture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 2);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 3);
  CQorOpenglCoreRender render;
  ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, 66, 32), 0);
  std::vector<uint8_t> frame(66 * 32 * 3 / 2, 128);
  ASSERT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), 0);
  GLint value = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 1);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
  EXPECT_EQ(value, 7);
  glGetIntegerv(GL_UNPACK_SKIP_ROWS, &value);
  EXPECT_EQ(value, 2);
  glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &value);
  EXPECT_EQ(value, 3);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
  EXPECT_EQ(static_cast<GLuint>(value), hostTexture);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  int w = 0, h = 0;
  m_backend.ReadBack(&w, &h);
  EXPECT_EQ(w, 66);
  EXPECT_EQ(h, 32);
  glDeleteTextures(1, &hostTexture);
}

// A pixel unpack buffer the host left bound is neither read from nor
// unbound: the picture comes from the renderer's own rows, and the host's
// buffer is bound again afterwards (OpenGL core and ES 3 codes).
TEST_F(RenderOpengl, HostPixelUnpackBufferStaysBoundAndUnread) {
  using GenBuffers = void (*)(GLsizei, GLuint*);
  using BindBuffer = void (*)(GLenum, GLuint);
  using BufferData = void (*)(GLenum, ptrdiff_t, const void*, GLenum);
  using DeleteBuffers = void (*)(GLsizei, const GLuint*);
  auto genBuffers = reinterpret_cast<GenBuffers>(qor_platform::GlProcAddress("glGenBuffers"));
  auto bindBuffer = reinterpret_cast<BindBuffer>(qor_platform::GlProcAddress("glBindBuffer"));
  auto bufferData = reinterpret_cast<BufferData>(qor_platform::GlProcAddress("glBufferData"));
  auto deleteBuffers = reinterpret_cast<DeleteBuffers>(qor_platform::GlProcAddress("glDeleteBuffers"));
  ASSERT_TRUE(genBuffers && bindBuffer && bufferData && deleteBuffers);
  constexpr GLenum kPixelUnpackBuffer = 0x88EC, kPixelUnpackBufferBinding = 0x88EF, kStreamDraw = 0x88E0;
  for (const char* name : {"Planar1282x722", "Nv12_322x182"}) {
    for (int code : {17, 11}) {
     for (bool shader : {false, true}) {
      SCOPED_TRACE(std::string(name) + ", renderer code " + std::to_string(code) + (shader ? ", shader" : ", CPU"));
      const PictureCase& c = CaseNamed(name);
      std::vector<uint8_t> frame = texture_test::FramePlanes(c);
      GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(c.width, c.height)));
      // The host's buffer: large enough that offsets into it would be read.
      GLuint hostBuffer = 0;
      genBuffers(1, &hostBuffer);
      bindBuffer(kPixelUnpackBuffer, hostBuffer);
      std::vector<uint8_t> grey(static_cast<size_t>(c.width) * c.height * 8, 77);
      bufferData(kPixelUnpackBuffer, static_cast<ptrdiff_t>(grey.size()), grey.data(), kStreamDraw);
      CQorOpenglCoreRender render;
      if (shader) render.UseGpuOnSoftwareRasterizer();
      ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), code, c.width, c.height), 0);
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
        EXPECT_EQ(render.ConvertsOnGpu(), shader);
        GLint bound = 0;
        glGetIntegerv(kPixelUnpackBufferBinding, &bound);
        EXPECT_EQ(static_cast<GLuint>(bound), hostBuffer) << "round " << round;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "round " << round;
        bindBuffer(kPixelUnpackBuffer, 0);
        int w = 0, h = 0;
        std::vector<uint8_t> got = m_backend.ReadBack(&w, &h);
        bindBuffer(kPixelUnpackBuffer, hostBuffer);
        ASSERT_EQ(w, c.width);
        EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, texture_test::Reference(c, false), c.width,
                                c.height),
                  "")
            << "round " << round;
      }
      bindBuffer(kPixelUnpackBuffer, 0);
      deleteBuffers(1, &hostBuffer);
      render.Close();
      glDeleteTextures(1, &texture);
     }
    }
  }
}

// The host gives the texture another size between two pictures: the next
// picture specifies it anew, under every OpenGL renderer code when the texture
// became too small for the picture, under the core code (which asks the
// texture) also when it became larger.
TEST_F(RenderOpengl, TextureChangedByTheHostIsSpecifiedAgain) {
  const PictureCase& c = CaseNamed("Planar322x182");
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  std::vector<uint8_t> want = texture_test::Reference(c, false);
  struct Road {
    int code;
    bool shader;
  };
  for (const Road road : {Road{17, false}, Road{17, true}, Road{11, false}, Road{11, true}, Road{8, false}}) {
    const int code = road.code;
    SCOPED_TRACE("renderer code " + std::to_string(code) + (road.shader ? ", shader" : ", CPU"));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    CQorOpenglCoreRender render;
    if (road.shader) render.UseGpuOnSoftwareRasterizer();
    ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), code, c.width, c.height), 0);
    ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
    std::vector<int> hostSizes = {1};
    if (code == 17) hostSizes.push_back(512);
    for (int hostSize : hostSizes) {
      glBindTexture(GL_TEXTURE_2D, texture);
      std::vector<uint8_t> grey(static_cast<size_t>(hostSize) * hostSize * 4, 9);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hostSize, hostSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
      glBindTexture(GL_TEXTURE_2D, 0);
      ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
      glBindTexture(GL_TEXTURE_2D, texture);
      GLint w = 0, h = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
      ASSERT_EQ(w, c.width);
      ASSERT_EQ(h, c.height);
      std::vector<uint8_t> got(static_cast<size_t>(w) * h * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
      glBindTexture(GL_TEXTURE_2D, 0);
      EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, want, c.width, c.height), "");
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteTextures(1, &texture);
  }
}

// A texture whose storage the host made immutable (glTexStorage2D) at the
// picture's size cannot be specified anew, only written into.
TEST_F(RenderOpengl, ImmutableTextureOfThePictureSizeIsDrawn) {
  LogCapture log("immutable");
  using TexStorage2D = void (*)(GLenum, GLsizei, GLenum, GLsizei, GLsizei);
  auto texStorage2D = reinterpret_cast<TexStorage2D>(qor_platform::GlProcAddress("glTexStorage2D"));
  ASSERT_NE(texStorage2D, nullptr);
  const PictureCase& c = CaseNamed("Nv12_320x180");
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  texStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, c.width, c.height);
  glBindTexture(GL_TEXTURE_2D, 0);
  CQorOpenglCoreRender render;
  ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, c.width, c.height), 0);
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
  std::vector<uint8_t> got(static_cast<size_t>(c.width) * c.height * 4);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, texture_test::Reference(c, false), c.width,
                          c.height),
            "");
  EXPECT_EQ(log.Text().find("bitblt error"), std::string::npos) << log.Text();
  glDeleteTextures(1, &texture);
}

// The shader road draws in the host's context: everything it binds, enables
// or sets for its draw is put back as the host left it (a host in the middle
// of its own frame: its framebuffer, program, vertex array, the textures and
// samplers of the units the pass uses, the active unit, viewport, blending,
// depth, stencil, scissor, culling, sRGB writes, colour mask, unpack state).
TEST_F(RenderOpengl, ShaderRoadLeavesTheHostsStateAsItWas) {
  using GenFn = void (*)(GLsizei, GLuint*);
  using BindFn = void (*)(GLenum, GLuint);
  using BindOneFn = void (*)(GLuint);
  using ActiveFn = void (*)(GLenum);
  using CreateProgramFn = GLuint (*)();
  using FramebufferTexture2DFn = void (*)(GLenum, GLenum, GLenum, GLuint, GLint);
  auto genFramebuffers = reinterpret_cast<GenFn>(qor_platform::GlProcAddress("glGenFramebuffers"));
  auto bindFramebuffer = reinterpret_cast<BindFn>(qor_platform::GlProcAddress("glBindFramebuffer"));
  auto framebufferTexture2D =
      reinterpret_cast<FramebufferTexture2DFn>(qor_platform::GlProcAddress("glFramebufferTexture2D"));
  auto genVertexArrays = reinterpret_cast<GenFn>(qor_platform::GlProcAddress("glGenVertexArrays"));
  auto bindVertexArray = reinterpret_cast<BindOneFn>(qor_platform::GlProcAddress("glBindVertexArray"));
  auto genSamplers = reinterpret_cast<GenFn>(qor_platform::GlProcAddress("glGenSamplers"));
  auto bindSampler = reinterpret_cast<void (*)(GLuint, GLuint)>(qor_platform::GlProcAddress("glBindSampler"));
  auto activeTexture = reinterpret_cast<ActiveFn>(qor_platform::GlProcAddress("glActiveTexture"));
  auto createProgram = reinterpret_cast<CreateProgramFn>(qor_platform::GlProcAddress("glCreateProgram"));
  auto useProgram = reinterpret_cast<BindOneFn>(qor_platform::GlProcAddress("glUseProgram"));
  ASSERT_TRUE(genFramebuffers && bindFramebuffer && framebufferTexture2D && genVertexArrays && bindVertexArray &&
              genSamplers && bindSampler && activeTexture && createProgram && useProgram);
  constexpr GLenum kFramebuffer = 0x8D40, kDrawBinding = 0x8CA6, kReadBinding = 0x8CAA, kAttachment = 0x8CE0;
  constexpr GLenum kTexture0 = 0x84C0, kActive = 0x84E0, kProgram = 0x8B8D, kVao = 0x85B5, kSamplerBinding = 0x8919;
  constexpr GLenum kSrgb = 0x8DB9;

  const PictureCase& c = CaseNamed("Nv12_322x182");
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(c.width, c.height)));
  // The host's own objects, bound as in the middle of its frame.
  GLuint target = 0, framebuffer = 0, vao = 0, sampler = 0, units[3] = {0, 0, 0};
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  genFramebuffers(1, &framebuffer);
  bindFramebuffer(kFramebuffer, framebuffer);
  framebufferTexture2D(kFramebuffer, kAttachment, GL_TEXTURE_2D, target, 0);
  genVertexArrays(1, &vao);
  bindVertexArray(vao);
  genSamplers(1, &sampler);
  // A linked program of the host's (only a linked one can be in use).
  using CreateShaderFn = GLuint (*)(GLenum);
  using ShaderSourceFn = void (*)(GLuint, GLsizei, const char* const*, const GLint*);
  using AttachFn = void (*)(GLuint, GLuint);
  auto createShader = reinterpret_cast<CreateShaderFn>(qor_platform::GlProcAddress("glCreateShader"));
  auto shaderSource = reinterpret_cast<ShaderSourceFn>(qor_platform::GlProcAddress("glShaderSource"));
  auto compileShader = reinterpret_cast<BindOneFn>(qor_platform::GlProcAddress("glCompileShader"));
  auto attachShader = reinterpret_cast<AttachFn>(qor_platform::GlProcAddress("glAttachShader"));
  auto linkProgram = reinterpret_cast<BindOneFn>(qor_platform::GlProcAddress("glLinkProgram"));
  const GLuint program = createProgram();
  const char* sources[2] = {"#version 330 core\nvoid main() { gl_Position = vec4(0.0); }",
                            "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }"};
  for (int i = 0; i < 2; ++i) {
    const GLuint shader = createShader(i == 0 ? 0x8B31 : 0x8B30);  // vertex, fragment
    shaderSource(shader, 1, &sources[i], nullptr);
    compileShader(shader);
    attachShader(program, shader);
  }
  linkProgram(program);
  useProgram(program);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glGenTextures(3, units);
  for (int unit = 0; unit < 3; ++unit) {
    activeTexture(kTexture0 + unit);
    glBindTexture(GL_TEXTURE_2D, units[unit]);
  }
  bindSampler(1, sampler);
  activeTexture(kTexture0 + 2);
  glViewport(3, 4, 15, 9);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_CULL_FACE);
  glEnable(kSrgb);
  glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);

  CQorOpenglCoreRender render;
  render.UseGpuOnSoftwareRasterizer();
  ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, c.width, c.height), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(render.Draw(frame.data(), c.frameFormat), 0);
    ASSERT_TRUE(render.ConvertsOnGpu());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint value = 0;
    glGetIntegerv(kDrawBinding, &value);
    EXPECT_EQ(static_cast<GLuint>(value), framebuffer);
    glGetIntegerv(kReadBinding, &value);
    EXPECT_EQ(static_cast<GLuint>(value), framebuffer);
    glGetIntegerv(kProgram, &value);
    EXPECT_EQ(static_cast<GLuint>(value), program);
    glGetIntegerv(kVao, &value);
    EXPECT_EQ(static_cast<GLuint>(value), vao);
    glGetIntegerv(kActive, &value);
    EXPECT_EQ(static_cast<GLenum>(value), kTexture0 + 2);
    for (int unit = 0; unit < 3; ++unit) {
      activeTexture(kTexture0 + unit);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
      EXPECT_EQ(static_cast<GLuint>(value), units[unit]) << "unit " << unit;
      glGetIntegerv(kSamplerBinding, &value);
      EXPECT_EQ(static_cast<GLuint>(value), unit == 1 ? sampler : 0u) << "unit " << unit;
    }
    activeTexture(kTexture0 + 2);
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 3);
    EXPECT_EQ(viewport[1], 4);
    EXPECT_EQ(viewport[2], 15);
    EXPECT_EQ(viewport[3], 9);
    for (GLenum cap : {GLenum{GL_BLEND}, GLenum{GL_SCISSOR_TEST}, GLenum{GL_DEPTH_TEST}, GLenum{GL_CULL_FACE}, kSrgb})
      EXPECT_TRUE(glIsEnabled(cap)) << "capability 0x" << std::hex << cap;
    EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
    GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_TRUE(mask[0] && !mask[1] && mask[2] && !mask[3]);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 8);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
    EXPECT_EQ(value, 5);
  }
  // The picture is in the texture all the same.
  bindFramebuffer(kFramebuffer, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  int w = 0, h = 0;
  std::vector<uint8_t> got = m_backend.ReadBack(&w, &h);
  ASSERT_EQ(w, c.width);
  EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, texture_test::Reference(c, false), c.width,
                          c.height),
            "");
  render.Close();
}

// Pictures the decoder hands by reference: planes at their own row strides
// (wider than the picture, and the chroma planes apart from the luma), and
// the stream's colour (BT.709, full range), on both roads, against ffmpeg's
// conversion with the same matrix and range.
TEST_F(RenderOpengl, PlanesAtTheirOwnStridesAndTheStreamsColour) {
  const PictureCase& c = CaseNamed("Planar322x182");
  std::vector<uint8_t> packed = texture_test::FramePlanes(c);
  struct Colour {
    const char* name;
    int matrix;
    bool fullRange;
  };
  for (const Colour colour : {Colour{"bt601_tv", QOR_COLOR_BT601, false}, Colour{"bt709_tv", QOR_COLOR_BT709, false},
                              Colour{"bt601_pc", QOR_COLOR_BT601, true}, Colour{"bt709_pc", QOR_COLOR_BT709, true}}) {
    std::vector<uint8_t> want = texture_test::Reference(c, false, colour.name);
    ASSERT_FALSE(want.empty()) << colour.name;
    // The same planes copied into rows 40 bytes wider, each plane apart.
    const int lumaStride = c.width + 40, chromaStride = c.width / 2 + 40;
    std::vector<uint8_t> luma(static_cast<size_t>(lumaStride) * c.height, 0);
    std::vector<uint8_t> u(static_cast<size_t>(chromaStride) * (c.height / 2), 0), v(u.size(), 0);
    const QorPicture from = PackedPicture(packed.data(), c.frameFormat, c.width, c.height);
    for (int y = 0; y < c.height; ++y) std::memcpy(&luma[y * lumaStride], from.planes[0] + y * c.width, c.width);
    for (int y = 0; y < c.height / 2; ++y) {
      std::memcpy(&u[y * chromaStride], from.planes[1] + y * (c.width / 2), c.width / 2);
      std::memcpy(&v[y * chromaStride], from.planes[2] + y * (c.width / 2), c.width / 2);
    }
    QorPicture picture = from;
    picture.planes[0] = luma.data();
    picture.planes[1] = u.data();
    picture.planes[2] = v.data();
    picture.strides[0] = lumaStride;
    picture.strides[1] = picture.strides[2] = chromaStride;
    picture.colorMatrix = colour.matrix;
    picture.fullRange = colour.fullRange;
    for (bool shader : {false, true}) {
      SCOPED_TRACE(std::string(colour.name) + (shader ? ", shader" : ", CPU"));
      GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(c.width, c.height)));
      CQorOpenglCoreRender render;
      if (shader) render.UseGpuOnSoftwareRasterizer();
      ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, c.width, c.height), 0);
      ASSERT_EQ(render.DrawPicture(picture), 0);
      EXPECT_EQ(render.ConvertsOnGpu(), shader);
      int w = 0, h = 0;
      std::vector<uint8_t> got = m_backend.ReadBack(&w, &h);
      EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, want, c.width, c.height), "");
      render.Close();
    }
  }
}

TEST_F(RenderOpengl, TextureNameZeroDrawsNothing) {
  CQorOpenglCoreRender render;
  ASSERT_EQ(render.Init(nullptr, 17, 64, 32), 0);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  EXPECT_EQ(render.Draw(frame.data(), QOR_FRAME_YUV420P), -1);
}

TEST_F(RenderOpengl, RgbaFramesAreUploadedAsTheyAre) {
  GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(37, 5)));
  CQorOpenglCoreRender render;
  ASSERT_EQ(render.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, 37, 5), 0);
  std::vector<uint8_t> frame(37 * 5 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(render.Draw(frame.data(), QOR_FRAME_RGBA), 0);
  int w = 0, h = 0;
  EXPECT_EQ(m_backend.ReadBack(&w, &h), frame);
}

// The planar converter serves OpenGL (RGBA) and Direct3D (BGRA) alike: a
// renderer of the other kind at the same size must get its own byte order.
TEST_F(RenderOpengl, ConverterFollowsTheRenderersByteOrder) {
  const PictureCase& c = texture_test::PictureCases()[1];
  std::vector<uint8_t> frame = texture_test::FramePlanes(c);
  GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(m_backend.MakeTexture(c.width, c.height)));
  CQorOpenglCoreRender gl;
  ASSERT_EQ(gl.Init(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), 17, c.width, c.height), 0);
  qor_platform::MemoryD3D9Texture d3dTexture(c.width, c.height, c.width * 4);
  CQorD3d9Render d3d;
  ASSERT_EQ(d3d.Init(static_cast<IDirect3DTexture9*>(&d3dTexture), 1, c.width, c.height), 0);
  std::vector<uint8_t> rgba = texture_test::Reference(c, false);
  std::vector<uint8_t> bgra = texture_test::Reference(c, true);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(gl.Draw(frame.data(), c.frameFormat), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> got = m_backend.ReadBack(&w, &h);
    EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(w) * 4, rgba, c.width, c.height), "") << round;
    ASSERT_EQ(d3d.Draw(frame.data(), c.frameFormat), 0);
    EXPECT_EQ(ComparePixels(d3dTexture.Row(0), static_cast<size_t>(c.width) * 4, bgra, c.width, c.height), "")
        << round;
  }
}

// --- The converter. ---

TEST(RenderConverter, ImpossibleConversionIsLoggedAndTheNextPictureTriesAgain) {
  LogCapture log("converter");
  ColorspaceConverter converter;
  EXPECT_EQ(converter.Init(0, 0, QOR_SWS_YUV420P, QOR_SWS_RGBA), -1);
  EXPECT_NE(log.Text().find("sws_getContext failed: width=0, height=0, srcFormat=0, dstFormat=26"),
            std::string::npos);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  std::vector<uint8_t> out(64 * 32 * 4, 0);
  EXPECT_EQ(converter.ConvertFrame(frame.data(), out.data(), 64 * 4), -1);

  // The shared converter is dropped on failure and made again for the next picture.
  EXPECT_EQ(ConvertPicture(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame.data(), 0, 0, out.data(), 64 * 4), -1);
  EXPECT_EQ(ConvertPicture(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame.data(), 64, 32, out.data(), 64 * 4), 0);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(ConvertPicture(QorPixelOrder::kRgba, QOR_FRAME_RGBA, frame.data(), 64, 32, out.data(), 64 * 4), 1);
}

// Memory that ends right before a page nobody may touch: a read or write
// past its end stops the test with SIGSEGV.
class FencedBuffer {
 public:
  explicit FencedBuffer(size_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    m_length = (size + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_base = base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
    if (m_base) ::mprotect(m_base + m_length - page, page, PROT_NONE);
    m_data = m_base ? m_base + m_length - page - size : nullptr;
  }
  ~FencedBuffer() {
    if (m_base) ::munmap(m_base, m_length);
  }
  uint8_t* Data() { return m_data; }

 private:
  uint8_t* m_base = nullptr;
  uint8_t* m_data = nullptr;
  size_t m_length = 0;
};

// libswscale reads and writes whole blocks past a row's end; the frames end
// exactly at their last row, and so may the host's rows (tight rows end at
// the last pixel).
TEST(RenderConverter, NeitherReadsPastTheFrameNorWritesPastTheRows) {
  const int sizes[][2] = {{322, 182}, {321, 181}, {1918, 1080}, {64, 4}, {66, 2}, {3, 3}, {1, 1}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    for (int format : {QOR_FRAME_YUV420P, QOR_FRAME_NV12}) {
      for (QorPixelOrder order : {QorPixelOrder::kRgba, QorPixelOrder::kBgra}) {
        for (bool paddedRows : {false, true}) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " format " + std::to_string(format) +
                       (paddedRows ? " padded rows" : " tight rows"));
          const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
          FencedBuffer frame(frameBytes);
          ASSERT_NE(frame.Data(), nullptr);
          for (size_t i = 0; i < frameBytes; ++i) frame.Data()[i] = static_cast<uint8_t>(i * 7 + 3);
          const int stride = paddedRows ? static_cast<int>(ColorspaceConverter::PaddedRowBytes(w)) : w * 4;
          FencedBuffer out(static_cast<size_t>(stride) * h);
          ASSERT_EQ(ConvertPicture(order, format, frame.Data(), w, h, out.Data(), stride), 0);
          EXPECT_EQ(out.Data()[static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * 4 - 1], 255)
              << "the last pixel is opaque";
        }
      }
    }
  }
}

// The banded conversion gives every row once, top to bottom, each byte as
// the whole-picture conversion gives it: pictures of one band (narrow ones
// converted whole from the padded copy, short ones), of several bands with
// and without a shorter last band, and of bands at the minimum height. The
// frame ends right before a fenced page and holds noise, so that a row read
// from or written to the wrong place shows.
TEST(RenderConverter, BandsHoldTheWholePictureConversionRowForRow) {
  const int sizes[][2] = {{1282, 722}, {1281, 721}, {1280, 720}, {1920, 1080}, {4002, 37},
                          {127, 300},  {130, 49},   {322, 3},    {2, 2},       {1, 1}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    for (int format : {QOR_FRAME_YUV420P, QOR_FRAME_NV12}) {
      for (QorPixelOrder order : {QorPixelOrder::kRgba, QorPixelOrder::kBgra}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " format " + std::to_string(format) +
                     (order == QorPixelOrder::kRgba ? " rgba" : " bgra"));
        // The frame layout of the decoders: NV12 chroma rows are width bytes long.
        const size_t chromaBytes = format == QOR_FRAME_NV12 ? static_cast<size_t>(w) * (h / 2)
                                                            : 2 * static_cast<size_t>(w / 2) * (h / 2);
        const size_t frameBytes = static_cast<size_t>(w) * h + chromaBytes;
        FencedBuffer frame(frameBytes);
        ASSERT_NE(frame.Data(), nullptr);
        uint32_t noise = 2463534242u;
        for (size_t i = 0; i < frameBytes; ++i) {
          noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
          frame.Data()[i] = static_cast<uint8_t>(noise);
        }
        const size_t rowBytes = static_cast<size_t>(w) * 4;
        std::vector<uint8_t> whole(rowBytes * h);
        ASSERT_EQ(ConvertPicture(order, format, frame.Data(), w, h, whole.data(), static_cast<int>(rowBytes)), 0);
        std::vector<uint8_t> banded(rowBytes * h, 0);
        int nextRow = 0, bands = 0;
        std::string fault;
        const int r = ConvertPictureInBands(order, format, frame.Data(), w, h,
                                            [&](int firstRow, int rows, uint8_t* pixels, int stride) {
                                              ++bands;
                                              if (fault.empty() && (firstRow != nextRow || rows <= 0 ||
                                                                    firstRow + rows > h || stride < w * 4))
                                                fault = "band " + std::to_string(firstRow) + "+" +
                                                        std::to_string(rows) + " after row " +
                                                        std::to_string(nextRow);
                                              if (!fault.empty()) return 1;
                                              for (int y = 0; y < rows; ++y)
                                                std::memcpy(banded.data() + (firstRow + y) * rowBytes,
                                                            pixels + static_cast<size_t>(y) * stride, rowBytes);
                                              nextRow = firstRow + rows;
                                              return 0;
                                            });
        EXPECT_EQ(fault, "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(nextRow, h);
        // Bands of about BandRows rows (the last held-back chroma row moves
        // to the next band).
        const int bandRows = w < 128 || h < 4 ? h : ColorspaceConverter::BandRows(w);
        EXPECT_LE(bands, (h + bandRows - 1) / bandRows + 1);
        for (int y = 0; y < h && r == 0; ++y) {
          if (std::memcmp(banded.data() + y * rowBytes, whole.data() + y * rowBytes, rowBytes) != 0) {
            ADD_FAILURE() << "row " << y << " differs";
            break;
          }
        }
      }
    }
  }
}

// A sink that stops is called no more, and the conversion says so.
TEST(RenderConverter, ASinkThatStopsEndsTheBands) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 100);
  int calls = 0;
  EXPECT_EQ(ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame.data(), w, h,
                                  [&](int, int, uint8_t*, int) { return ++calls == 2 ? 1 : 0; }),
            -1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_RGBA, frame.data(), w, h,
                                  [&](int, int, uint8_t*, int) { return ++calls, 0; }),
            1);
  EXPECT_EQ(calls, 2);
}

// Which pictures are converted on two threads, and how they are cut: planar
// and NV12 pictures of at least 1280x720 with even sizes, in bands of
// BandRows rows (NV12: at least 64, with 4 rows of margin), the last two rows
// at least (and NV12's margin) left to the padded copy.
TEST(RenderParallelBands, PlanCutsLargeEvenPictures) {
  struct Row {
    const char* name;
    int format, width, height;
    int64_t bandBytes;
    int bands, bandRows, tailFirstRow, margin;
  };
  const int64_t band = ColorspaceConverter::kDefaultBandBytes;
  const Row rows[] = {
      {"Planar1080p", QOR_FRAME_YUV420P, 1920, 1080, band, 67, 16, 1072, 0},
      {"Planar4kAtTheMinimumBand", QOR_FRAME_YUV420P, 3840, 1920, band, 119, 16, 1904, 0},
      {"Planar720pAtTheLimit", QOR_FRAME_YUV420P, 1280, 720, band, 29, 24, 696, 0},
      {"LastRowsExactlyABand", QOR_FRAME_YUV420P, 1280, 722, band, 30, 24, 720, 0},
      {"Nv12_1080p", QOR_FRAME_NV12, 1920, 1080, band, 16, 64, 1024, 4},
      {"Nv12_4k", QOR_FRAME_NV12, 3840, 1920, band, 29, 64, 1856, 4},
      {"Nv12MarginPushesABandToTheTail", QOR_FRAME_NV12, 1280, 770, band, 11, 64, 704, 4},
      {"BelowTheLimit", QOR_FRAME_YUV420P, 1278, 720, band, 0, 0, 0, 0},
      {"Nv12BelowTheLimit", QOR_FRAME_NV12, 1278, 720, band, 0, 0, 0, 0},
      {"Rgba", QOR_FRAME_RGBA, 1920, 1080, band, 0, 0, 0, 0},
      {"OddWidth", QOR_FRAME_YUV420P, 1921, 1080, band, 0, 0, 0, 0},
      {"OddHeight", QOR_FRAME_NV12, 1920, 1081, band, 0, 0, 0, 0},
      {"OneBandOnly", QOR_FRAME_YUV420P, 1280, 720, 2 * 1024 * 1024, 0, 0, 0, 0},
      {"TwoBigBands", QOR_FRAME_YUV420P, 1280, 1440, 2 * 1024 * 1024, 3, 408, 1224, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QorBandPlan plan = ParallelBandPlan(row.format, row.width, row.height, row.bandBytes);
    EXPECT_EQ(plan.bands, row.bands);
    EXPECT_EQ(plan.bandRows, row.bandRows);
    EXPECT_EQ(plan.tailFirstRow, row.tailFirstRow);
    EXPECT_EQ(plan.margin, row.margin);
    if (plan.bands > 0) {
      // The last band's rows below it stay inside the frame, short of its last two rows.
      EXPECT_LE(plan.tailFirstRow + plan.margin, row.height - 2);
      EXPECT_LE(row.height - plan.tailFirstRow - plan.margin, plan.bandRows + 1);
    }
  }
}

// A frame of noise in the decoders' layout (planar or NV12), ending right
// before a fenced page.
std::unique_ptr<FencedBuffer> NoiseFrame(int format, int w, int h, uint32_t seed) {
  const size_t chroma = format == QOR_FRAME_NV12 ? static_cast<size_t>(w) * (h / 2)
                                                 : 2 * static_cast<size_t>(w / 2) * (h / 2);
  const size_t bytes = static_cast<size_t>(w) * h + chroma;
  auto frame = std::make_unique<FencedBuffer>(bytes);
  if (!frame->Data()) return nullptr;
  for (size_t i = 0; i < bytes; ++i) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    frame->Data()[i] = static_cast<uint8_t>(seed);
  }
  return frame;
}

// The two-thread conversion, banded and whole, gives every row once, each
// byte as the whole picture's conversion on one thread gives it, whichever
// thread converted the band (NV12 bands with their margins included); the
// whole road writes nothing past a row's pixels. Pictures are converted
// until the helper has taken part in one (on a busy machine it may start too
// late for the first ones).
TEST(RenderParallelBands, EveryRowOnceAsTheWholePictureConversionGivesIt) {
  struct Size {
    int format, w, h;
  };
  const Size sizes[] = {{QOR_FRAME_YUV420P, 1920, 1080}, {QOR_FRAME_YUV420P, 3840, 1920},
                        {QOR_FRAME_YUV420P, 1280, 720},  {QOR_FRAME_YUV420P, 1282, 722},
                        {QOR_FRAME_YUV420P, 1280, 1440}, {QOR_FRAME_NV12, 1920, 1080},
                        {QOR_FRAME_NV12, 3840, 1920},    {QOR_FRAME_NV12, 1280, 770},
                        {QOR_FRAME_NV12, 1282, 722}};
  QorParallelBands bands;
  for (const Size& size : sizes) {
    const int w = size.w, h = size.h;
    for (bool whole : {false, true}) {
      for (QorPixelOrder order : {QorPixelOrder::kRgba, QorPixelOrder::kBgra}) {
        SCOPED_TRACE(std::string(size.format == QOR_FRAME_NV12 ? "nv12 " : "planar ") + std::to_string(w) + "x" +
                     std::to_string(h) + (whole ? " whole" : " banded") +
                     (order == QorPixelOrder::kRgba ? " rgba" : " bgra"));
        ASSERT_GT(ParallelBandPlan(size.format, w, h).bands, 0);
        auto frame = NoiseFrame(size.format, w, h, 2463534242u + static_cast<uint32_t>(w + h));
        ASSERT_TRUE(frame);
        const size_t rowBytes = static_cast<size_t>(w) * 4;
        std::vector<uint8_t> want(rowBytes * h);
        ASSERT_EQ(ConvertPicture(order, size.format, frame->Data(), w, h, want.data(), static_cast<int>(rowBytes)), 0);
        // The whole road's rows are wider than the picture; what lies past it stays.
        const size_t stride = whole ? rowBytes + 68 : rowBytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int helped = 0, pictures = 0;
        while (helped == 0 && std::chrono::steady_clock::now() < deadline) {
          ++pictures;
          std::vector<uint8_t> got(stride * h, 0xA5);
          std::vector<int> seen(static_cast<size_t>(h), 0);
          std::string fault;
          int r;
          if (whole) {
            r = bands.ConvertPicture(order, size.format, frame->Data(), w, h, got.data(), static_cast<int>(stride));
            std::fill(seen.begin(), seen.end(), 1);
          } else {
            r = bands.ConvertPictureInBands(
                order, size.format, frame->Data(), w, h, [&](int firstRow, int rows, uint8_t* pixels, int rowStride) {
                  if (rows <= 0 || firstRow < 0 || firstRow + rows > h || rowStride < w * 4) {
                    fault = "band " + std::to_string(firstRow) + "+" + std::to_string(rows);
                    return 1;
                  }
                  for (int y = 0; y < rows; ++y) {
                    ++seen[static_cast<size_t>(firstRow + y)];
                    std::memcpy(got.data() + (firstRow + y) * stride, pixels + static_cast<size_t>(y) * rowStride,
                                rowBytes);
                  }
                  return 0;
                });
          }
          ASSERT_EQ(fault, "");
          ASSERT_EQ(r, 0);
          for (int y = 0; y < h; ++y) {
            ASSERT_EQ(seen[static_cast<size_t>(y)], 1) << "row " << y;
            ASSERT_EQ(std::memcmp(got.data() + y * stride, want.data() + y * rowBytes, rowBytes), 0)
                << "row " << y << " of picture " << pictures;
            for (size_t x = rowBytes; x < stride; ++x)
              ASSERT_EQ(got[y * stride + x], 0xA5) << "row " << y << " written past its pixels";
          }
          helped = bands.HelperBands();
        }
        EXPECT_GT(helped, 0) << "the helper took no band in " << pictures << " pictures";
      }
    }
  }
}

// A sink that stops is called no more, the conversion says so, and the
// frame may go the moment it returns: the helper reads nothing of it after
// that (the frame is unmapped at once, so a late read faults). The next
// picture, after a stop of the helper or not, converts in full.
TEST(RenderParallelBands, ASinkThatStopsEndsItAndTheFrameIsFreeAtOnce) {
  const int w = 1920, h = 1080;
  QorParallelBands bands;
  for (int stopAt : {1, 2, 5, 30, 66}) {
    SCOPED_TRACE("stop at band " + std::to_string(stopAt));
    int calls = 0, callsAfterStop = 0;
    {
      auto frame = NoiseFrame(QOR_FRAME_YUV420P, w, h, 88172645u);
      ASSERT_TRUE(frame);
      EXPECT_EQ(bands.ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame->Data(), w, h,
                                            [&](int, int, uint8_t*, int) {
                                              if (calls >= stopAt) ++callsAfterStop;
                                              return ++calls >= stopAt ? 1 : 0;
                                            }),
                -1);
    }
    EXPECT_EQ(calls, stopAt);
    EXPECT_EQ(callsAfterStop, 0);
    if (stopAt == 5) bands.Stop();
    auto frame = NoiseFrame(QOR_FRAME_YUV420P, w, h, 1u + static_cast<uint32_t>(stopAt));
    ASSERT_TRUE(frame);
    int rows = 0;
    EXPECT_EQ(bands.ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame->Data(), w, h,
                                          [&](int, int n, uint8_t*, int) { return rows += n, 0; }),
              0);
    EXPECT_EQ(rows, h);
  }
}

// Pictures that are not split go through the shared converter as before:
// small ones, odd sizes, and formats that are not converted.
TEST(RenderParallelBands, PicturesNotSplitTakeTheSharedConverter) {
  QorParallelBands bands;
  const int w = 1281, h = 721;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 2, 90);
  int rows = 0;
  EXPECT_EQ(bands.ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_YUV420P, frame.data(), w, h,
                                        [&](int, int n, uint8_t*, int) { return rows += n, 0; }),
            0);
  EXPECT_EQ(rows, h);
  EXPECT_EQ(bands.HelperBands(), 0);
  rows = 0;
  EXPECT_EQ(bands.ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_NV12, frame.data(), 1278, 720,
                                        [&](int, int n, uint8_t*, int) { return rows += n, 0; }),
            0);
  EXPECT_EQ(rows, 720);
  EXPECT_EQ(bands.HelperBands(), 0);
  std::vector<uint8_t> out(static_cast<size_t>(w) * 4 * h);
  EXPECT_EQ(bands.ConvertPicture(QorPixelOrder::kBgra, QOR_FRAME_YUV420P, frame.data(), w, h, out.data(), w * 4), 0);
  EXPECT_EQ(bands.HelperBands(), 0);
  EXPECT_EQ(bands.ConvertPictureInBands(QorPixelOrder::kRgba, QOR_FRAME_RGBA, frame.data(), 1280, 720,
                                        [&](int, int, uint8_t*, int) { return 0; }),
            1);
  EXPECT_EQ(bands.ConvertPicture(QorPixelOrder::kBgra, QOR_FRAME_RGBA, frame.data(), 1280, 720, out.data(), 1280 * 4),
            1);
}

}  // namespace
