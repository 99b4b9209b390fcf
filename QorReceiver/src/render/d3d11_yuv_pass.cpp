/*
 * Converts YUV420P or NV12 pictures on the GPU into a render target in the format given to Make.
 * The shaders are compiled once per process, and Make then creates them and a constant buffer on a
 * device. Draw first has Ready make plane textures and the target for the picture's size, then
 * uploads the planes and fills the constants from YuvCoefficients. It saves the context's bindings
 * in a SavedPipeline, binds its own, draws one triangle, and the host's bindings come back when
 * the saver leaves scope. Make must come before Draw, and Release drops every object.
 */
#include "render/d3d11_yuv_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shader_compiler.h"
#include "render/yuv_coefficients.h"
#include "tamrel_logger.h"

namespace {

// DXGI formats of the pass's textures.
constexpr UINT kR8 = 61, kR8G8 = 49;
constexpr UINT kPixelStage = 3;  // resources and samplers the pass binds: t0 to t2

// The constant buffer, as the shader's cbuffer lays it out (16-byte rows).
struct PassConstants {
  float block[4];   // luma, V to red, U to blue, U to green
  float blockG[4];  // V to green, luma offset
  int32_t layout[4];  // last chroma column and row, NV12
};
// D3D11 constant buffers need a byte width that is a multiple of 16, and Make sizes the buffer
// from this struct.
static_assert(sizeof(PassConstants) == 48, "cbuffer rows of 16 bytes");

// libswscale's block route into BGRA (render/yuv_coefficients.h) in floating
// point: every product and sum is a whole number single precision holds (to
// a unit in 2^24), each truncation a floor. A full-screen triangle from the
// vertex number alone, wound clockwise (the default rasterizer culls the
// other way).
const char kShaderSource[] = R"(
Texture2D<float> planeY : register(t0);
Texture2D<float2> planeU : register(t1);
Texture2D<float> planeV : register(t2);
cbuffer Conversion : register(b0) {
  float4 block;
  float4 blockG;
  int4 layout;
};
static const float kHigh = 1.0 / 65536.0;

float4 QorYuvVertex(uint id : SV_VertexID) : SV_Position {
  return float4(float(id & 2) * 2.0 - 1.0, float(id & 1) * 4.0 - 1.0, 0.0, 1.0);
}

float4 QorYuvPixel(float4 position : SV_Position) : SV_Target {
  int2 p = int2(position.xy);
  int2 c = min(p >> 1, layout.xy);
  float y = floor(planeY.Load(int3(p, 0)) * 255.0 + 0.5);
  float2 uv;
  if (layout.z != 0) {
    uv = floor(planeU.Load(int3(c, 0)) * 255.0 + 0.5);
    if ((p.y & 1) == 0) {
      float2 above = floor(planeU.Load(int3(c.x, max(c.y - 1, 0), 0)) * 255.0 + 0.5);
      uv = floor((uv + above + 1.0) * 0.5);
    }
  } else {
    uv = float2(floor(planeU.Load(int3(c, 0)).x * 255.0 + 0.5), floor(planeV.Load(int3(c, 0)) * 255.0 + 0.5));
  }
  float2 d = uv * 8.0 - 1024.0;
  float yy = floor((y * 8.0 - blockG.y) * block.x * kHigh);
  float3 rgb = float3(yy + floor(d.y * block.y * kHigh),
                      yy + floor(d.x * block.w * kHigh) + floor(d.y * blockG.x * kHigh),
                      yy + floor(d.x * block.z * kHigh));
  return float4(clamp(rgb, 0.0, 255.0) / 255.0, 1.0);
}
)";

// Both blobs of the pass, with ok set only when both compiled; Make reads them through Compiled().
struct Bytecode {
  std::vector<uint8_t> vertex;
  std::vector<uint8_t> pixel;
  bool ok = false;
};

#ifndef _WIN32
// The stand-in's model of QorYuvPixel: the same steps on the CPU.
void PixelModel(const qor_platform::ShaderModelCall& call) {
  // Constants too short to hold the layout leave the target untouched.
  if (!call.constants || call.constantBytes < sizeof(PassConstants)) return;
  PassConstants k;
  std::memcpy(&k, call.constants, sizeof k);
  QorYuvCoefficients c{};
  // The constants reach the GPU as floats holding whole numbers, so rounding gives back the
  // integer coefficients YuvToRgb expects.
  for (int i = 0; i < 4; ++i) c.block[i] = static_cast<int32_t>(std::lround(k.block[i]));
  c.block[4] = static_cast<int32_t>(std::lround(k.blockG[0]));
  c.block[5] = static_cast<int32_t>(std::lround(k.blockG[1]));
  const qor_platform::ShaderPlane& y = call.planes[0];
  const qor_platform::ShaderPlane& u = call.planes[1];
  const qor_platform::ShaderPlane& v = call.planes[2];
  const bool nv12 = k.layout[2] != 0;
  // Gives 0 for any coordinate outside the plane or a channel the plane lacks, as an out-of-range
  // Load does in D3D11.
  auto at = [](const qor_platform::ShaderPlane& plane, int x, int row, int channel) -> int {
    if (!plane.rows || x < 0 || row < 0 || x >= plane.width || row >= plane.height || channel >= plane.bytesPerPixel)
      return 0;
    return plane.rows[static_cast<size_t>(row) * plane.pitch + static_cast<size_t>(x) * plane.bytesPerPixel + channel];
  };
  for (int row = 0; row < call.height; ++row) {
    uint8_t* out = call.target + static_cast<size_t>(row) * call.targetPitch;
    for (int x = 0; x < call.width; ++x) {
      // Chroma coordinates are halved and clamped to the last chroma column and row. For a width
      // of 5, cw is 2 and layout[0] is 1, so x = 4 gives 2, clamped to 1.
      const int cx = std::min(x >> 1, k.layout[0]), cy = std::min(row >> 1, k.layout[1]);
      int cu, cv;
      if (nv12) {
        cu = at(u, cx, cy, 0);
        cv = at(u, cx, cy, 1);
        // On even rows, NV12 chroma is averaged with the chroma row above, rounding up: (100 + 103
        // + 1) >> 1 = 102. On row 0 the row above clamps to row 0 itself.
        if ((row & 1) == 0) {
          cu = (cu + at(u, cx, std::max(cy - 1, 0), 0) + 1) >> 1;
          cv = (cv + at(u, cx, std::max(cy - 1, 0), 1) + 1) >> 1;
        }
      } else {
        cu = at(u, cx, cy, 0);
        cv = at(v, cx, cy, 0);
      }
      uint8_t rgb[3];
      YuvToRgb(c, QorYuvRoute::kBlock, at(y, x, row, 0), cu, cv, rgb);
      // rgb[2] is written first, so the bytes go out as B, G, R, then an opaque alpha of 255.
      out[x * 4 + 0] = rgb[2];
      out[x * 4 + 1] = rgb[1];
      out[x * 4 + 2] = rgb[0];
      out[x * 4 + 3] = 255;
    }
  }
}
#endif

// The shaders' bytecode, compiled once per process.
const Bytecode& Compiled() {
  // A function-local static is set up once, even when called from several threads, and a failed
  // compile stays cached: later Make calls return false without trying again.
  static const Bytecode compiled = [] {
    Bytecode b;
#ifndef _WIN32
    // Registered before compiling so that compiling QorYuvPixel finds the CPU model.
    qor_platform::RegisterShaderModel("QorYuvPixel", PixelModel);
#endif
    std::string error;
    // The pixel shader is compiled only when the vertex shader compiled, and error keeps the
    // failing compile's message.
    b.ok = qor_platform::CompileShader(kShaderSource, "QorYuvVertex", "vs_4_0", &b.vertex, &error) &&
           qor_platform::CompileShader(kShaderSource, "QorYuvPixel", "ps_4_0", &b.pixel, &error);
    if (!b.ok)
      TAMREL_LOG(TAMREL_LOG_WARNING, "QorD3d11YuvPass::Make", "conversion shader not compiled (%s): pictures are "
                 "converted on the CPU", error.c_str());
    return b;
  }();
  return compiled;
}

// Releases and nulls the pointer, so calling it twice or on null does nothing.
template <typename T>
void ReleaseOne(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// The host's pipeline bindings the pass changes, taken when made and put
// back (each getter's reference given back) when it goes.
class SavedPipeline {
 public:
  // D3D11's getters add a reference to each object they return; the destructor gives these back
  // after setting the objects again.
  explicit SavedPipeline(ID3D11DeviceContext* context) : m_context(context) {
    context->IAGetInputLayout(&m_layout);
    context->IAGetPrimitiveTopology(&m_topology);
    context->VSGetShader(&m_vs, nullptr, nullptr);
    context->PSGetShader(&m_ps, nullptr, nullptr);
    context->GSGetShader(&m_gs, nullptr, nullptr);
    context->HSGetShader(&m_hs, nullptr, nullptr);
    context->DSGetShader(&m_ds, nullptr, nullptr);
    context->PSGetShaderResources(0, kPixelStage, m_resources);
    context->PSGetConstantBuffers(0, 1, &m_constants);
    context->OMGetRenderTargets(1, &m_target, &m_depth);
    context->OMGetBlendState(&m_blend, m_blendFactor, &m_sampleMask);
    context->OMGetDepthStencilState(&m_depthState, &m_stencilRef);
    context->RSGetState(&m_rasterizer);
    // The count is an in/out value: the array's capacity on input, the number of bound viewports
    // on output.
    m_viewportCount = kMaxViewports;
    context->RSGetViewports(&m_viewportCount, m_viewports);
  }
  // Each binding is set back before our reference is released, so the context holds its own
  // reference first.
  ~SavedPipeline() {
    m_context->IASetInputLayout(m_layout);
    m_context->IASetPrimitiveTopology(m_topology);
    m_context->VSSetShader(m_vs, nullptr, 0);
    m_context->PSSetShader(m_ps, nullptr, 0);
    m_context->GSSetShader(m_gs, nullptr, 0);
    m_context->HSSetShader(m_hs, nullptr, 0);
    m_context->DSSetShader(m_ds, nullptr, 0);
    m_context->PSSetShaderResources(0, kPixelStage, m_resources);
    m_context->PSSetConstantBuffers(0, 1, &m_constants);
    // Only the first render target slot is saved and restored, matching the single target the pass
    // binds.
    m_context->OMSetRenderTargets(1, &m_target, m_depth);
    m_context->OMSetBlendState(m_blend, m_blendFactor, m_sampleMask);
    m_context->OMSetDepthStencilState(m_depthState, m_stencilRef);
    m_context->RSSetState(m_rasterizer);
    m_context->RSSetViewports(m_viewportCount, m_viewports);
    ReleaseOne(m_layout);
    ReleaseOne(m_vs);
    ReleaseOne(m_ps);
    ReleaseOne(m_gs);
    ReleaseOne(m_hs);
    ReleaseOne(m_ds);
    for (auto*& view : m_resources) ReleaseOne(view);
    ReleaseOne(m_constants);
    ReleaseOne(m_target);
    ReleaseOne(m_depth);
    ReleaseOne(m_blend);
    ReleaseOne(m_depthState);
    ReleaseOne(m_rasterizer);
  }
  SavedPipeline(const SavedPipeline&) = delete;
  SavedPipeline& operator=(const SavedPipeline&) = delete;

 private:
  static constexpr UINT kMaxViewports = 16;  // D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE
  ID3D11DeviceContext* m_context;
  ID3D11InputLayout* m_layout = nullptr;
  D3D11_PRIMITIVE_TOPOLOGY m_topology{};
  ID3D11VertexShader* m_vs = nullptr;
  ID3D11PixelShader* m_ps = nullptr;
  ID3D11GeometryShader* m_gs = nullptr;
  ID3D11HullShader* m_hs = nullptr;
  ID3D11DomainShader* m_ds = nullptr;
  ID3D11ShaderResourceView* m_resources[kPixelStage] = {nullptr, nullptr, nullptr};
  ID3D11Buffer* m_constants = nullptr;
  ID3D11RenderTargetView* m_target = nullptr;
  ID3D11DepthStencilView* m_depth = nullptr;
  ID3D11BlendState* m_blend = nullptr;
  FLOAT m_blendFactor[4] = {1, 1, 1, 1};
  UINT m_sampleMask = 0xffffffffu;
  ID3D11DepthStencilState* m_depthState = nullptr;
  UINT m_stencilRef = 0;
  ID3D11RasterizerState* m_rasterizer = nullptr;
  UINT m_viewportCount = 0;
  D3D11_VIEWPORT m_viewports[kMaxViewports] = {};
};

}  // namespace

// Release comes first, so remaking on another device drops the old objects. The device is stored
// without a reference of its own, so it must outlive the pass.
bool QorD3d11YuvPass::Make(ID3D11Device* device, UINT targetFormat) {
  static const char kFunc[] = "QorD3d11YuvPass::Make";
  Release();
  const Bytecode& code = Compiled();
  if (!code.ok || !device) return false;
  m_device = device;
  m_targetFormat = targetFormat;
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = sizeof(PassConstants);
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  // Each object is created only if the previous one succeeded, so hr holds the first failure.
  HRESULT hr = device->CreateVertexShader(code.vertex.data(), code.vertex.size(), nullptr, &m_vertexShader);
  if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code.pixel.data(), code.pixel.size(), nullptr, &m_pixelShader);
  if (SUCCEEDED(hr)) hr = device->CreateBuffer(&desc, nullptr, &m_constants);
  // Release clears partly made objects and m_device, leaving the pass as if never made.
  if (FAILED(hr) || !m_vertexShader || !m_pixelShader || !m_constants) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "conversion shader not made (0x%08x): pictures are converted on the CPU",
               static_cast<unsigned>(hr));
    Release();
    return false;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pictures are converted by a shader");
  return true;
}

// Zeroing the size together with releasing m_target makes the next Ready rebuild.
void QorD3d11YuvPass::ReleaseTextures() {
  for (auto*& view : m_views) ReleaseOne(view);
  for (auto*& plane : m_planes) ReleaseOne(plane);
  ReleaseOne(m_targetView);
  ReleaseOne(m_target);
  m_width = m_height = 0;
}

void QorD3d11YuvPass::Release() {
  ReleaseTextures();
  ReleaseOne(m_constants);
  ReleaseOne(m_pixelShader);
  ReleaseOne(m_vertexShader);
  m_device = nullptr;
}

// Keeps the textures when size and layout are unchanged; any change rebuilds all of them.
bool QorD3d11YuvPass::Ready(int width, int height, bool nv12) {
  if (m_target && m_width == width && m_height == height && m_nv12 == nv12) return true;
  ReleaseTextures();
  auto make = [&](int w, int h, UINT format, UINT bind, ID3D11Texture2D** texture) {
    D3D11_TEXTURE2D_DESC desc{};
    // A zero dimension would be rejected by CreateTexture2D, so each dimension is at least 1.
    desc.Width = static_cast<UINT>(std::max(w, 1));
    desc.Height = static_cast<UINT>(std::max(h, 1));
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = static_cast<decltype(desc.Format)>(format);
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bind;
    return SUCCEEDED(m_device->CreateTexture2D(&desc, nullptr, texture)) && *texture;
  };
  // Chroma sizes are floor halves. A width of 1281 gives cw = 640, and the last luma column reads
  // chroma column 639 through the shader's clamp.
  const int cw = width / 2, ch = height / 2;
  // NV12's interleaved UV takes one two-channel texture and m_planes[2] is not made. The target
  // takes the host's format so the GPU can copy from it.
  bool ok = make(width, height, kR8, D3D11_BIND_SHADER_RESOURCE, &m_planes[0]) &&
            make(cw, ch, nv12 ? kR8G8 : kR8, D3D11_BIND_SHADER_RESOURCE, &m_planes[1]) &&
            (nv12 || make(cw, ch, kR8, D3D11_BIND_SHADER_RESOURCE, &m_planes[2])) &&
            make(width, height, m_targetFormat, D3D11_BIND_RENDER_TARGET, &m_target);
  // Views are made only for planes that exist; for NV12, m_views[2] stays null and t2 is bound
  // empty.
  for (int i = 0; i < 3 && ok; ++i)
    if (m_planes[i]) ok = SUCCEEDED(m_device->CreateShaderResourceView(m_planes[i], nullptr, &m_views[i]));
  ok = ok && SUCCEEDED(m_device->CreateRenderTargetView(m_target, nullptr, &m_targetView));
  if (!ok) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "QorD3d11YuvPass::Draw", "plane textures or render target not made: %dx%d", width,
               height);
    ReleaseTextures();
    return false;
  }
  m_width = width;
  m_height = height;
  m_nv12 = nv12;
  return true;
}

// Returns false with nothing drawn for input it rejects or textures it cannot make. On true, the
// converted picture is queued into Target(), at the picture's size.
bool QorD3d11YuvPass::Draw(ID3D11DeviceContext* context, const QorPicture& picture) {
  const bool nv12 = picture.format == QOR_FRAME_NV12;
  // Widths and heights below 2 are rejected, so cw - 1 and ch - 1 below are never negative.
  if (!Made() || !context || (!nv12 && picture.format != QOR_FRAME_YUV420P) || !picture.planes[0] ||
      !picture.planes[1] || (!nv12 && !picture.planes[2]) || picture.width < 2 || picture.height < 2)
    return false;
  if (!Ready(picture.width, picture.height, nv12)) return false;
  const int cw = picture.width / 2, ch = picture.height / 2;
  // The planes at the decoder's own row strides.
  context->UpdateSubresource(m_planes[0], 0, nullptr, picture.planes[0], static_cast<UINT>(picture.strides[0]), 0);
  context->UpdateSubresource(m_planes[1], 0, nullptr, picture.planes[1], static_cast<UINT>(picture.strides[1]), 0);
  if (!nv12)
    context->UpdateSubresource(m_planes[2], 0, nullptr, picture.planes[2], static_cast<UINT>(picture.strides[2]), 0);
  const QorYuvCoefficients c = YuvCoefficients(picture.colorMatrix, picture.fullRange);
  PassConstants constants{};
  for (int i = 0; i < 4; ++i) constants.block[i] = static_cast<float>(c.block[i]);
  constants.blockG[0] = static_cast<float>(c.block[4]);
  constants.blockG[1] = static_cast<float>(c.block[5]);
  // Last chroma column and row: 1920x1080 gives 959 and 539.
  constants.layout[0] = cw - 1;
  constants.layout[1] = ch - 1;
  constants.layout[2] = nv12 ? 1 : 0;
  // The buffer has DEFAULT usage, so UpdateSubresource fills it; pitches are ignored for buffers.
  context->UpdateSubresource(m_constants, 0, nullptr, &constants, 0, 0);

  // Lives until Draw returns, so the host's bindings are restored right after the draw is queued.
  SavedPipeline saved(context);
  // There is no input layout and no vertex buffer: the vertex shader builds positions from
  // SV_VertexID alone.
  context->IASetInputLayout(nullptr);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(m_vertexShader, nullptr, 0);
  context->PSSetShader(m_pixelShader, nullptr, 0);
  context->GSSetShader(nullptr, nullptr, 0);
  context->HSSetShader(nullptr, nullptr, 0);
  context->DSSetShader(nullptr, nullptr, 0);
  context->PSSetShaderResources(0, kPixelStage, m_views);
  context->PSSetConstantBuffers(0, 1, &m_constants);
  context->OMSetRenderTargets(1, &m_targetView, nullptr);
  // Null states select D3D11's defaults: no blending and the default rasterizer. No depth view is
  // bound.
  context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);
  context->OMSetDepthStencilState(nullptr, 0);
  context->RSSetState(nullptr);
  // The viewport matches the target, so each pixel's SV_Position truncates to its own texel index.
  const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<FLOAT>(picture.width), static_cast<FLOAT>(picture.height),
                                0.0f, 1.0f};
  context->RSSetViewports(1, &viewport);
  // Three vertices form one triangle covering the whole viewport, so every target pixel is shaded
  // once.
  context->Draw(3, 0);
  return true;
}
