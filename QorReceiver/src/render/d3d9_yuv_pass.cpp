#include "render/d3d9_yuv_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/d3d9_shader_code.h"
#include "render/d3d9_objects.h"
#include "render/render_common.h"
#include "render/yuv_coefficients.h"
#include "render/yuv_pass_model.h"
#include "tamrel_logger.h"

namespace {

using namespace qor_platform::d3d9code;

// The name the pixel shaders' tokens carry for the Linux stand-in.
constexpr char kModelName[] = "QorYuvPixel9";

// Pixel-shader constants the draw sets (c0 to c3), as float4 rows:
//   c0  luma, V to red, U to blue, U to green, each / 65536
//   c1  V to green / 65536, luma offset
//   c2  1 / luma width, 1 / luma height, 1 / chroma width, 1 / chroma height
//   c3  last chroma column, last chroma row, NV12 (the model reads it)
constexpr UINT kConstantRows = 4;
constexpr DWORD kStages = 3;  // samplers s0 to s2

Dst R(uint32_t n, const char* mask = "xyzw", bool saturate = false) { return Dst{Reg::kTemp, n, mask, saturate}; }
Src r(uint32_t n, const char* swizzle = "xyzw", bool negate = false) { return Src{Reg::kTemp, n, swizzle, negate}; }
Src c(uint32_t n, const char* swizzle = "xyzw", bool negate = false) { return Src{Reg::kConst, n, swizzle, negate}; }
Src s(uint32_t n) { return Src{Reg::kSampler, n}; }

// floor(x) of the masked components of r`n`, with r`scratch` as room:
// x - frc(x). (A source swizzle is positional: component i of the result
// takes the swizzle's i-th letter, so the same register's components go
// with the identity swizzle whatever the mask.)
void Floor(ShaderWriter& w, uint32_t n, uint32_t scratch, const char* mask) {
  w.Op(kFrc, R(scratch, mask), {r(n)});
  w.Op(kAdd, R(n, mask), {r(n), r(scratch, "xyzw", true)});
}

// vs_3_0: the position as it comes (a triangle that covers the viewport).
std::vector<uint32_t> VertexTokens() {
  ShaderWriter w(kVertexShader30);
  w.DclUsage(Dst{Reg::kInput, 0}, 0 /* D3DDECLUSAGE_POSITION */, 0);
  w.DclUsage(Dst{Reg::kOutput, 0}, 0, 0);
  w.Op(kMov, Dst{Reg::kOutput, 0}, {Src{Reg::kInput, 0}});
  return w.Finish();
}

// ps_3_0: libswscale's block route into BGRA (yuv_coefficients.h) in
// floating point, as the Direct3D 11 pass's QorYuvPixel: each product a
// whole number single precision holds to a unit in 2^24, each truncation a
// floor (x - frc(x)). Samples are whole 8-bit values: floor(v x 255 + 0.5).
std::vector<uint32_t> PixelTokens(bool nv12) {
  ShaderWriter w(kPixelShader30);
  w.Comment(kModelComment, kModelName);
  w.DclUsage(Dst{Reg::kMisc, 0, "xy"}, 0, 0);  // vPos
  for (uint32_t i = 0; i < (nv12 ? 2u : 3u); ++i) w.DclSampler2d(i);
  w.Def(4, 0.5f, 0.25f, 255.0f, 1.0f / 255.0f);
  w.Def(5, 8.0f, -1024.0f, 0.0f, 1.0f);
  // The pixel p (r0.xy): vPos is its top-left corner or its centre,
  // depending on the runtime; both floor to p after a quarter.
  w.Op(kAdd, R(0, "xy"), {Src{Reg::kMisc, 0, "xy"}, c(4, "yy")});
  Floor(w, 0, 1, "xy");
  // Its chroma sample (r1.xy): min(floor(p / 2), last).
  w.Op(kMul, R(1, "xy"), {r(0, "xy"), c(4, "xx")});
  Floor(w, 1, 2, "xy");
  w.Op(kMin, R(1, "xy"), {r(1, "xy"), c(3, "xy")});
  // Texel centres: luma at (p + 0.5) / size (r2), chroma likewise (r4).
  w.Op(kMov, R(2), {c(5, "zzzw")});
  w.Op(kAdd, R(2, "xy"), {r(0, "xy"), c(4, "xx")});
  w.Op(kMul, R(2, "xy"), {r(2, "xy"), c(2, "xy")});
  w.Op(kTexld, R(3), {r(2), s(0)});
  w.Op(kMov, R(4), {c(5, "zzzw")});
  w.Op(kAdd, R(4, "xy"), {r(1, "xy"), c(4, "xx")});
  w.Op(kMul, R(4, "xy"), {r(4, "xy"), c(2, "zw")});
  // r7 = (y, u, v, 0) as whole values.
  if (!nv12) {
    w.Op(kTexld, R(5), {r(4), s(1)});
    w.Op(kTexld, R(6), {r(4), s(2)});
    w.Op(kMov, R(7, "x"), {r(3, "x")});
    w.Op(kMov, R(7, "y"), {r(5, "x")});
    w.Op(kMov, R(7, "z"), {r(6, "x")});
  } else {
    // A8L8: U in L (x), V in A (w). On an even row, the rounded mean with
    // the chroma row above (clamped to the plane), as libswscale's NV12.
    w.Op(kTexld, R(5), {r(4), s(1)});
    w.Op(kMov, R(9), {c(5, "zzzw")});
    w.Op(kAdd, R(9, "y"), {r(1, "y"), c(5, "w", true)});
    w.Op(kMax, R(9, "y"), {r(9, "y"), c(5, "z")});
    w.Op(kMov, R(9, "x"), {r(1, "x")});
    w.Op(kAdd, R(9, "xy"), {r(9, "xy"), c(4, "xx")});
    w.Op(kMul, R(9, "xy"), {r(9, "xy"), c(2, "zw")});
    w.Op(kTexld, R(6), {r(9), s(1)});
    w.Op(kMov, R(7, "x"), {r(3, "x")});
    w.Op(kMov, R(7, "y"), {r(5, "x")});
    w.Op(kMov, R(7, "z"), {r(5, "w")});
  }
  w.Op(kMov, R(7, "w"), {c(5, "z")});
  w.Op(kMad, R(7), {r(7), c(4, "zzzz"), c(4, "xxxx")});
  Floor(w, 7, 8, "xyzw");
  if (nv12) {
    w.Op(kMov, R(10), {c(5, "zzzz")});
    w.Op(kMov, R(10, "y"), {r(6, "x")});
    w.Op(kMov, R(10, "z"), {r(6, "w")});
    w.Op(kMad, R(10, "yz"), {r(10), c(4, "zz"), c(4, "xx")});
    Floor(w, 10, 11, "yz");
    w.Op(kAdd, R(10, "yz"), {r(10), r(7)});
    w.Op(kAdd, R(10, "yz"), {r(10), c(5, "ww")});
    w.Op(kMul, R(10, "yz"), {r(10), c(4, "xx")});
    Floor(w, 10, 11, "yz");
    // Row parity: frc(p.y / 2) is 0 on an even row, 0.5 on an odd one.
    w.Op(kMul, R(11, "x"), {r(0, "y"), c(4, "x")});
    w.Op(kFrc, R(11, "x"), {r(11, "x")});
    w.Op(kCmp, R(7, "yz"), {r(11, "xx", true), r(10), r(7)});
  }
  // d = uv x 8 - 1024 (r9.yz); y x 8 - offset (r9.x).
  w.Op(kMad, R(9, "yz"), {r(7), c(5, "xx"), c(5, "yy")});
  w.Op(kMad, R(9, "x"), {r(7, "x"), c(5, "x"), c(1, "y", true)});
  // The products, each floored: luma, V to red, U to blue, U to green (r10);
  // V to green (r11.x).
  w.Op(kMul, R(10, "x"), {r(9, "x"), c(0, "x")});
  w.Op(kMul, R(10, "y"), {r(9, "z"), c(0, "y")});
  w.Op(kMul, R(10, "z"), {r(9, "y"), c(0, "z")});
  w.Op(kMul, R(10, "w"), {r(9, "y"), c(0, "w")});
  w.Op(kMul, R(11, "x"), {r(9, "z"), c(1, "x")});
  Floor(w, 10, 12, "xyzw");
  Floor(w, 11, 12, "x");
  w.Op(kAdd, R(13, "x"), {r(10, "x"), r(10, "y")});
  w.Op(kAdd, R(13, "y"), {r(10, "x"), r(10, "w")});
  w.Op(kAdd, R(13, "y"), {r(13, "y"), r(11, "x")});
  w.Op(kAdd, R(13, "z"), {r(10, "x"), r(10, "z")});
  w.Op(kMul, R(13, "xyz", true), {r(13, "xyz"), c(4, "wwww")});
  w.Op(kMov, R(13, "w"), {c(5, "w")});
  w.Op(kMov, Dst{Reg::kColorOut, 0}, {r(13)});
  return w.Finish();
}

#ifndef _WIN32
// The stand-in's model of the pixel shaders: the same steps on the CPU.
void PixelModel(const qor_platform::ShaderModelCall& call) {
  float k[kConstantRows * 4];
  if (!call.constants || call.constantBytes < sizeof k) return;
  std::memcpy(k, call.constants, sizeof k);
  QorYuvCoefficients coefficients{};
  for (int i = 0; i < 4; ++i) coefficients.block[i] = static_cast<int32_t>(std::lround(k[i] * 65536.0f));
  coefficients.block[4] = static_cast<int32_t>(std::lround(k[4] * 65536.0f));
  coefficients.block[5] = static_cast<int32_t>(std::lround(k[5]));
  RunYuvPassModel(coefficients, static_cast<int>(std::lround(k[12])), static_cast<int>(std::lround(k[13])),
                  k[14] != 0.0f, call);
}
#endif

struct Programs {
  std::vector<uint32_t> vertex, planar, nv12;
};
const Programs& Tokens() {
  static const Programs programs = [] {
#ifndef _WIN32
    qor_platform::RegisterShaderModel(kModelName, PixelModel);
#endif
    return Programs{VertexTokens(), PixelTokens(false), PixelTokens(true)};
  }();
  return programs;
}

// The render states the draw sets, and the values it sets them to.
struct StateValue {
  D3DRENDERSTATETYPE state;
  DWORD value;
};
const StateValue kDrawStates[] = {
    {D3DRS_ZENABLE, D3DZB_FALSE},
    {D3DRS_ZWRITEENABLE, 0},
    {D3DRS_ALPHATESTENABLE, 0},
    {D3DRS_ALPHABLENDENABLE, 0},
    {D3DRS_SEPARATEALPHABLENDENABLE, 0},
    {D3DRS_STENCILENABLE, 0},
    {D3DRS_TWOSIDEDSTENCILMODE, 0},
    {D3DRS_CULLMODE, D3DCULL_NONE},
    {D3DRS_FILLMODE, D3DFILL_SOLID},
    {D3DRS_SCISSORTESTENABLE, 0},
    {D3DRS_COLORWRITEENABLE, 0xF},
    {D3DRS_SRGBWRITEENABLE, 0},
    {D3DRS_CLIPPLANEENABLE, 0},
    {D3DRS_FOGENABLE, 0},
    {D3DRS_MULTISAMPLEANTIALIAS, 0},
};
constexpr size_t kDrawStateCount = sizeof kDrawStates / sizeof kDrawStates[0];

// The sampler states of stages 0 to 2 and the values the draw sets.
struct SamplerValue {
  D3DSAMPLERSTATETYPE type;
  DWORD value;
};
const SamplerValue kSamplerStates[] = {
    {D3DSAMP_MINFILTER, D3DTEXF_POINT}, {D3DSAMP_MAGFILTER, D3DTEXF_POINT}, {D3DSAMP_MIPFILTER, D3DTEXF_NONE},
    {D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP}, {D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP}, {D3DSAMP_SRGBTEXTURE, 0},
    {D3DSAMP_MAXMIPLEVEL, 0},
};
constexpr size_t kSamplerStateCount = sizeof kSamplerStates / sizeof kSamplerStates[0];

// The host's device state the draw changes, taken when made and put back
// (each getter's reference given back) when it goes.
class SavedState {
 public:
  SavedState(IDirect3DDevice9* device, DWORD targets) : m_device(device), m_targetCount(std::min<DWORD>(targets, 4)) {
    for (DWORD i = 0; i < m_targetCount; ++i)
      if (FAILED(device->GetRenderTarget(i, &m_targets[i]))) m_targets[i] = nullptr;
    if (FAILED(device->GetDepthStencilSurface(&m_depth))) m_depth = nullptr;
    device->GetViewport(&m_viewport);
    device->GetVertexShader(&m_vs);
    device->GetPixelShader(&m_ps);
    device->GetVertexDeclaration(&m_declaration);
    device->GetFVF(&m_fvf);
    device->GetStreamSource(0, &m_stream, &m_streamOffset, &m_streamStride);
    device->GetStreamSourceFreq(0, &m_streamFrequency);
    device->GetPixelShaderConstantF(0, m_constants, kConstantRows);
    for (DWORD stage = 0; stage < kStages; ++stage) {
      device->GetTexture(stage, &m_textures[stage]);
      for (size_t i = 0; i < kSamplerStateCount; ++i)
        device->GetSamplerState(stage, kSamplerStates[i].type, &m_samplers[stage][i]);
    }
    for (size_t i = 0; i < kDrawStateCount; ++i) device->GetRenderState(kDrawStates[i].state, &m_states[i]);
  }
  ~SavedState() {
    // Render target 0 first: setting it resets the viewport.
    if (m_targets[0]) m_device->SetRenderTarget(0, m_targets[0]);
    for (DWORD i = 1; i < m_targetCount; ++i) m_device->SetRenderTarget(i, m_targets[i]);
    m_device->SetDepthStencilSurface(m_depth);
    m_device->SetViewport(&m_viewport);
    m_device->SetVertexShader(m_vs);
    m_device->SetPixelShader(m_ps);
    m_device->SetVertexDeclaration(m_declaration);
    if (m_fvf) m_device->SetFVF(m_fvf);
    m_device->SetStreamSource(0, m_stream, m_streamOffset, m_streamStride);
    m_device->SetStreamSourceFreq(0, m_streamFrequency);
    m_device->SetPixelShaderConstantF(0, m_constants, kConstantRows);
    for (DWORD stage = 0; stage < kStages; ++stage) {
      m_device->SetTexture(stage, m_textures[stage]);
      for (size_t i = 0; i < kSamplerStateCount; ++i)
        m_device->SetSamplerState(stage, kSamplerStates[i].type, m_samplers[stage][i]);
    }
    for (size_t i = 0; i < kDrawStateCount; ++i) m_device->SetRenderState(kDrawStates[i].state, m_states[i]);
    for (auto*& target : m_targets) ReleaseComObject(target);
    ReleaseComObject(m_depth);
    ReleaseComObject(m_vs);
    ReleaseComObject(m_ps);
    ReleaseComObject(m_declaration);
    ReleaseComObject(m_stream);
    for (auto*& texture : m_textures) ReleaseComObject(texture);
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  IDirect3DDevice9* m_device;
  DWORD m_targetCount;
  IDirect3DSurface9* m_targets[4] = {};
  IDirect3DSurface9* m_depth = nullptr;
  D3DVIEWPORT9 m_viewport{};
  IDirect3DVertexShader9* m_vs = nullptr;
  IDirect3DPixelShader9* m_ps = nullptr;
  IDirect3DVertexDeclaration9* m_declaration = nullptr;
  DWORD m_fvf = 0;
  IDirect3DVertexBuffer9* m_stream = nullptr;
  UINT m_streamOffset = 0, m_streamStride = 0, m_streamFrequency = 1;
  float m_constants[kConstantRows * 4] = {};
  IDirect3DBaseTexture9* m_textures[kStages] = {};
  DWORD m_samplers[kStages][kSamplerStateCount] = {};
  DWORD m_states[kDrawStateCount] = {};
};

}  // namespace

bool QorD3d9YuvPass::Make(IDirect3DDevice9* device, UINT width, UINT height, D3DFORMAT format) {
  static const char kFunc[] = "QorD3d9YuvPass::Make";
  Release();
  if (!device || width == 0 || height == 0 || (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)) return false;
  D3DCAPS9 caps{};
  if (FAILED(device->GetDeviceCaps(&caps)) || (caps.PixelShaderVersion & 0xFFFFu) < 0x0300u ||
      (caps.VertexShaderVersion & 0xFFFFu) < 0x0300u || caps.MaxTextureWidth < width ||
      caps.MaxTextureHeight < height) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "no shader model 3.0 (vs %08x, ps %08x) or a texture of %ux%u: pictures are "
               "converted on the CPU", static_cast<unsigned>(caps.VertexShaderVersion),
               static_cast<unsigned>(caps.PixelShaderVersion), width, height);
    return false;
  }
  m_device = device;
  m_targetWidth = width;
  m_targetHeight = height;
  m_targetFormat = format;
  m_maxTargets = std::max<DWORD>(caps.NumSimultaneousRTs, 1);
  const Programs& tokens = Tokens();
  static const D3DVERTEXELEMENT9 kElements[] = {
      {0, 0, D3DDECLTYPE_FLOAT4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0}, D3DDECL_END()};
  HRESULT hr = device->CreateVertexShader(reinterpret_cast<const DWORD*>(tokens.vertex.data()), &m_vertexShader);
  if (SUCCEEDED(hr))
    hr = device->CreatePixelShader(reinterpret_cast<const DWORD*>(tokens.planar.data()), &m_pixelPlanar);
  if (SUCCEEDED(hr)) hr = device->CreatePixelShader(reinterpret_cast<const DWORD*>(tokens.nv12.data()), &m_pixelNv12);
  if (SUCCEEDED(hr)) hr = device->CreateVertexDeclaration(kElements, &m_declaration);
  // The render target only once every shader object is there.
  const bool made = SUCCEEDED(hr) && m_vertexShader && m_pixelPlanar && m_pixelNv12 && m_declaration && MakeTarget();
  if (ReportShaderPassMade(kFunc, hr, made)) return true;
  Release();
  return false;
}

bool QorD3d9YuvPass::MakeTarget() {
  if (m_targetSurface) return true;
  if (FAILED(m_device->CreateTexture(m_targetWidth, m_targetHeight, 1, D3DUSAGE_RENDERTARGET, m_targetFormat,
                                     D3DPOOL_DEFAULT, &m_target, nullptr)) ||
      !m_target || FAILED(m_target->GetSurfaceLevel(0, &m_targetSurface)) || !m_targetSurface) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "QorD3d9YuvPass::Draw", "render target of %ux%u not made", m_targetWidth,
               m_targetHeight);
    ReleaseTarget();
    return false;
  }
  // Black (zero, as the CPU road leaves it) where no picture is drawn.
  m_device->ColorFill(m_targetSurface, nullptr, 0);
  return true;
}

void QorD3d9YuvPass::ReleaseTarget() {
  ReleaseComObject(m_targetSurface);
  ReleaseComObject(m_target);
}

void QorD3d9YuvPass::ReleasePlanes() {
  for (auto*& plane : m_planes) ReleaseComObject(plane);
  m_width = m_height = 0;
}

void QorD3d9YuvPass::Release() {
  ReleasePlanes();
  ReleaseTarget();
  ReleaseComObject(m_declaration);
  ReleaseComObject(m_pixelNv12);
  ReleaseComObject(m_pixelPlanar);
  ReleaseComObject(m_vertexShader);
  m_device = nullptr;
  m_dynamicPlanes = false;
  m_lost = false;
}

void QorD3d9YuvPass::Surrender(D3d9ObjectsOfThread* objects) {
  for (IUnknown* object : std::initializer_list<IUnknown*>{m_planes[0], m_planes[1], m_planes[2], m_targetSurface, m_target,
                                                          m_declaration, m_pixelNv12, m_pixelPlanar, m_vertexShader})
    objects->Add(object);
  m_planes[0] = m_planes[1] = m_planes[2] = nullptr;
  m_targetSurface = nullptr;
  m_target = nullptr;
  m_declaration = nullptr;
  m_pixelNv12 = m_pixelPlanar = nullptr;
  m_vertexShader = nullptr;
  Release();
}

bool QorD3d9YuvPass::Ready(int width, int height, bool nv12) {
  if (!MakeTarget()) return false;
  if (m_planes[0] && m_width == width && m_height == height && m_nv12 == nv12) return true;
  ReleasePlanes();
  auto make = [&](int w, int h, D3DFORMAT format, IDirect3DTexture9** texture) {
    const UINT tw = static_cast<UINT>(std::max(w, 1)), th = static_cast<UINT>(std::max(h, 1));
    if (!m_dynamicPlanes &&
        SUCCEEDED(m_device->CreateTexture(tw, th, 1, 0, format, D3DPOOL_MANAGED, texture, nullptr)) && *texture)
      return true;
    // A device that has no MANAGED pool (Direct3D 9Ex).
    m_dynamicPlanes = true;
    return SUCCEEDED(m_device->CreateTexture(tw, th, 1, D3DUSAGE_DYNAMIC, format, D3DPOOL_DEFAULT, texture,
                                             nullptr)) &&
           *texture;
  };
  const int cw = width / 2, ch = height / 2;
  const bool ok = make(width, height, D3DFMT_L8, &m_planes[0]) &&
                  make(cw, ch, nv12 ? D3DFMT_A8L8 : D3DFMT_L8, &m_planes[1]) &&
                  (nv12 || make(cw, ch, D3DFMT_L8, &m_planes[2]));
  if (!ok) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "QorD3d9YuvPass::Draw", "plane textures not made: %dx%d", width, height);
    ReleasePlanes();
    return false;
  }
  m_width = width;
  m_height = height;
  m_nv12 = nv12;
  return true;
}

bool QorD3d9YuvPass::Upload(IDirect3DTexture9* texture, const uint8_t* plane, int stride, int rowBytes, int rows) {
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, m_dynamicPlanes ? D3DLOCK_DISCARD : 0)) || !locked.pBits)
    return false;
  if (locked.Pitch < rowBytes) {
    texture->UnlockRect(0);
    return false;
  }
  auto* out = static_cast<uint8_t*>(locked.pBits);
  for (int y = 0; y < rows; ++y)
    std::memcpy(out + static_cast<size_t>(y) * locked.Pitch, plane + static_cast<size_t>(y) * stride,
                static_cast<size_t>(rowBytes));
  texture->UnlockRect(0);
  return true;
}

QorD3d9YuvPass::Result QorD3d9YuvPass::Draw(const QorPicture& picture) {
  static const char kFunc[] = "QorD3d9YuvPass::Draw";
  const bool nv12 = picture.format == QOR_FRAME_NV12;
  if (!Made() || (!nv12 && picture.format != QOR_FRAME_YUV420P) || !picture.planes[0] || !picture.planes[1] ||
      (!nv12 && !picture.planes[2]) || picture.width < 2 || picture.height < 2 ||
      static_cast<UINT>(picture.width) > m_targetWidth || static_cast<UINT>(picture.height) > m_targetHeight)
    return Result::kFailed;
  const HRESULT level = m_device->TestCooperativeLevel();
  if (FAILED(level)) {
    // The host cannot draw either; its Reset needs every DEFAULT resource
    // given back.
    if (!m_lost)
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "the device is lost (0x%08x): pictures wait for it",
                 static_cast<unsigned>(level));
    m_lost = true;
    ReleaseTarget();
    if (m_dynamicPlanes) ReleasePlanes();
    return Result::kDeviceLost;
  }
  m_lost = false;
  if (!Ready(picture.width, picture.height, nv12)) return Result::kFailed;
  const int cw = picture.width / 2, ch = picture.height / 2;
  if (!Upload(m_planes[0], picture.planes[0], picture.strides[0], picture.width, picture.height) ||
      !Upload(m_planes[1], picture.planes[1], picture.strides[1], nv12 ? cw * 2 : cw, ch) ||
      (!nv12 && !Upload(m_planes[2], picture.planes[2], picture.strides[2], cw, ch))) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "plane textures cannot be locked");
    return Result::kFailed;
  }
  const QorYuvCoefficients k = YuvCoefficients(picture.colorMatrix, picture.fullRange);
  const float constants[kConstantRows * 4] = {
      k.block[0] / 65536.0f, k.block[1] / 65536.0f, k.block[2] / 65536.0f, k.block[3] / 65536.0f,
      k.block[4] / 65536.0f, static_cast<float>(k.block[5]), 0.0f, 0.0f,
      1.0f / picture.width, 1.0f / picture.height, 1.0f / std::max(cw, 1), 1.0f / std::max(ch, 1),
      static_cast<float>(cw - 1), static_cast<float>(ch - 1), nv12 ? 1.0f : 0.0f, 0.0f};
  // A triangle over the whole viewport, in clip space.
  static const float kTriangle[3][4] = {{-1.0f, -1.0f, 0.0f, 1.0f}, {-1.0f, 3.0f, 0.0f, 1.0f}, {3.0f, -1.0f, 0.0f, 1.0f}};

  SavedState saved(m_device, m_maxTargets);
  m_device->SetRenderTarget(0, m_targetSurface);
  for (DWORD i = 1; i < std::min<DWORD>(m_maxTargets, 4); ++i) m_device->SetRenderTarget(i, nullptr);
  m_device->SetDepthStencilSurface(nullptr);
  const D3DVIEWPORT9 viewport{0, 0, static_cast<DWORD>(picture.width), static_cast<DWORD>(picture.height), 0.0f, 1.0f};
  m_device->SetViewport(&viewport);
  m_device->SetVertexShader(m_vertexShader);
  m_device->SetPixelShader(nv12 ? m_pixelNv12 : m_pixelPlanar);
  m_device->SetVertexDeclaration(m_declaration);
  m_device->SetStreamSourceFreq(0, 1);
  m_device->SetPixelShaderConstantF(0, constants, kConstantRows);
  for (DWORD stage = 0; stage < kStages; ++stage) {
    m_device->SetTexture(stage, m_planes[stage]);
    for (const SamplerValue& state : kSamplerStates) m_device->SetSamplerState(stage, state.type, state.value);
  }
  for (const StateValue& state : kDrawStates) m_device->SetRenderState(state.state, state.value);
  // Inside the host's scene when it has one open, else in one of our own.
  const bool ownScene = SUCCEEDED(m_device->BeginScene());
  const HRESULT drawn = m_device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kTriangle, sizeof kTriangle[0]);
  if (ownScene) m_device->EndScene();
  if (FAILED(drawn)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "the conversion draw failed: 0x%08x", static_cast<unsigned>(drawn));
    return Result::kFailed;
  }
  return Result::kDrawn;
}
