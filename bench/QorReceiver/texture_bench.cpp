// The cost of one host texture update against what it cannot avoid.
//
//   qorreceiver_texture_bench [iterations]
//
// For each renderer (OpenGL through Mesa's headless EGL, converting in its
// shader and on the CPU; the in-memory
// Direct3D 11 texture as the usual DEFAULT texture, drawn through the
// renderer's own DYNAMIC texture and CopySubresourceRegion ("d3d11 default":
// the stand-in's copy is a memcpy where a GPU copies without the CPU), by the
// shader pass ("d3d11 model": the stand-in runs the pass's CPU model pixel by
// pixel, a check of the plumbing, not a time a GPU would take) and
// band by band with UpdateSubresource ("d3d11 def bands"), and as a DYNAMIC
// one that is mapped; the in-memory Direct3D 9 texture) and each picture
// (1920x1080, 3840x1920 and 7680x3840, planar YUV 4:2:0 and NV12): the median time of
// the renderer's update call (Draw:
// convert and upload one decoded frame; for OpenGL up to glFinish), beside the
// median of a bare sws_scale of the same conversion (same formats, bilinear,
// into an aligned buffer of tight rows), timed alternately in the same loop so
// that both see the same machine. The ratio is update / bare conversion.
// The renderers convert these pictures on two threads (the update call's and
// the renderer's helper); the bare conversion runs on one, as ffmpeg's does.
// "convert" is the shared converter alone, on one thread (into
// rows laid out as the renderer's), "memcpy 32bpp" a copy of the
// converted picture: what one more pass over it would cost, and "band copy"
// the picture's bytes copied into it from one cache-sized band: what an
// upload that copies from client memory (glTexSubImage2D, UpdateSubresource)
// adds at best when it reads the band while it is in the cache; "call" the
// update call alone (OpenGL's shader road returns before the GPU's work,
// which "update" holds up to glFinish).
// A second table times the banded road of OpenGL and of a DEFAULT Direct3D 11
// texture at band sizes from 16 KiB to 2 MiB, beside the bare conversion; a
// third the OpenGL road the renderer does not take: the conversion written
// into a pixel buffer object (mapped with the whole buffer invalidated; one
// buffer, or a ring of two mapped unsynchronized), then glTexSubImage2D from
// it, beside the renderer's banded Draw.
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "core/components.h"
#include "core/qor_records.h"
#include "platform/d3d_memory.h"
#include "platform/gl_proc.h"
#include "platform/headless_gl.h"
#include "render/colorspace_converter.h"
#include "render/d3d11_render.h"
#include "render/opengl_render.h"
#include "tamrel_logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Times each of `runs` once per round, in turn, for `iterations` rounds after
// three warm-up rounds (caches, converters, texture storage); medians in ms.
std::vector<double> AlternateMs(int iterations, const std::vector<std::function<void()>>& runs) {
  std::vector<std::vector<double>> ms(runs.size());
  for (int i = -3; i < iterations; ++i) {
    for (size_t k = 0; k < runs.size(); ++k) {
      auto start = Clock::now();
      runs[k]();
      double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i >= 0) ms[k].push_back(took);
    }
  }
  std::vector<double> medians;
  for (auto& m : ms) medians.push_back(Median(m));
  return medians;
}

struct Picture {
  int width, height, format;  // QorFrameFormat
};

// A bare libswscale conversion of one packed picture into 32-bit rows: the
// source planes of `frame` as the frame record lays them out, and `out`.
struct BareConversion {
  SwsContext* sws = nullptr;
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  uint8_t* dst[4] = {};
  int dstStrides[4] = {};

  BareConversion(const Picture& p, const uint8_t* frame, AVPixelFormat to, uint8_t* out) {
    const bool nv12 = p.format == QOR_FRAME_NV12;
    sws = sws_getContext(p.width, p.height, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, p.width, p.height, to,
                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    planes[0] = frame;
    planes[1] = frame + static_cast<size_t>(p.width) * p.height;
    strides[0] = p.width;
    strides[1] = nv12 ? p.width : p.width / 2;
    if (!nv12) {
      planes[2] = planes[1] + static_cast<size_t>(p.width / 2) * (p.height / 2);
      strides[2] = p.width / 2;
    }
    dst[0] = out;
    dstStrides[0] = p.width * 4;
  }
  ~BareConversion() { sws_freeContext(sws); }
  BareConversion(const BareConversion&) = delete;
  BareConversion& operator=(const BareConversion&) = delete;
  void Run(int height) const { sws_scale(sws, planes, strides, 0, height, dst, dstStrides); }
};

// One host texture of a renderer, made for a picture size.
struct HostTexture {
  qor_platform::MemoryD3D11Device device;
  std::unique_ptr<qor_platform::MemoryD3D11Texture> texture11;
  std::unique_ptr<qor_platform::MemoryD3D9Texture> texture9;
  GLuint gl = 0;
  ~HostTexture() {
    if (gl) glDeleteTextures(1, &gl);
  }
};

enum class Kind { kOpengl, kD3d11Default, kD3d11DefaultBands, kD3d11Dynamic, kD3d9 };

void* MakeTexture(Kind kind, int width, int height, HostTexture* host) {
  const UINT w = static_cast<UINT>(width), h = static_cast<UINT>(height);
  switch (kind) {
    case Kind::kOpengl:
      glGenTextures(1, &host->gl);
      return reinterpret_cast<void*>(static_cast<uintptr_t>(host->gl));
    case Kind::kD3d11Default:
    case Kind::kD3d11DefaultBands:
      host->device.FillDiscardedOfMade(false);
      host->texture11 = std::make_unique<qor_platform::MemoryD3D11Texture>(w, h, &host->device);
      return static_cast<ID3D11Texture2D*>(host->texture11.get());
    case Kind::kD3d11Dynamic:
      host->texture11 = std::make_unique<qor_platform::MemoryD3D11Texture>(w, h, &host->device, D3D11_USAGE_DYNAMIC,
                                                                           D3D11_CPU_ACCESS_WRITE);
      host->texture11->FillDiscarded(false);
      return static_cast<ID3D11Texture2D*>(host->texture11.get());
    case Kind::kD3d9:
      // Rows on a 256-byte step, as drivers lay them out.
      host->texture9 = std::make_unique<qor_platform::MemoryD3D9Texture>(w, h, (w * 4 + 255) / 256 * 256);
      return static_cast<IDirect3DTexture9*>(host->texture9.get());
  }
  return nullptr;
}

// The banded road of the renderers that copy from client memory (OpenGL's
// glTexSubImage2D, Direct3D 11's UpdateSubresource into a DEFAULT texture)
// at several band sizes, each beside the bare conversion in the same loop.
void BandSweep(int iterations, const Picture& p, const uint8_t* frame, bool opengl) {
  static const int64_t kBandKib[] = {16, 32, 64, 128, 256, 512, 2048};
  const size_t rgbBytes = static_cast<size_t>(p.width) * p.height * 4;
  uint8_t* out = static_cast<uint8_t*>(av_malloc(rgbBytes + 64));
  BareConversion bare(p, frame, opengl ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, out);
  HostTexture host;
  const UINT w = static_cast<UINT>(p.width), h = static_cast<UINT>(p.height);
  ID3D11DeviceContext* context = nullptr;
  if (opengl) {
    glGenTextures(1, &host.gl);
    glBindTexture(GL_TEXTURE_2D, host.gl);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  } else {
    host.texture11 = std::make_unique<qor_platform::MemoryD3D11Texture>(w, h, &host.device);
    host.device.GetImmediateContext(&context);
  }
  const QorPixelOrder order = opengl ? QorPixelOrder::kRgba : QorPixelOrder::kBgra;
  std::vector<std::function<void()>> runs = {[&] { bare.Run(p.height); }};
  for (int64_t kib : kBandKib) {
    runs.push_back([&, kib] {
      ConvertPictureInBands(
          order, p.format, frame, p.width, p.height,
          [&](int firstRow, int rows, uint8_t* pixels, int stride) {
            if (opengl) {
              glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
              glTexSubImage2D(GL_TEXTURE_2D, 0, 0, firstRow, p.width, rows, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
            } else {
              const D3D11_BOX box{0, static_cast<UINT>(firstRow), 0, w, static_cast<UINT>(firstRow + rows), 1};
              context->UpdateSubresource(host.texture11.get(), 0, &box, pixels, static_cast<UINT>(stride), 0);
            }
            return 0;
          },
          kib * 1024);
      if (opengl) glFinish();
    });
  }
  std::vector<double> ms = AlternateMs(iterations, runs);
  std::printf("%4dx%-5d %-8s %-14s %9.2f", p.width, p.height, p.format == QOR_FRAME_NV12 ? "nv12" : "yuv420p",
              opengl ? "opengl" : "d3d11 default", ms[0]);
  for (size_t i = 1; i < ms.size(); ++i)
    std::printf(" %6.2f %4.2f", ms[i], ms[i] / ms[0]);
  std::printf("\n");
  std::fflush(stdout);
  if (opengl) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (context) context->Release();
  av_free(out);
}

// OpenGL with a pixel unpack buffer: the conversion writes into the mapped
// buffer at the converter's padded row length, glTexSubImage2D reads it from
// there (up to glFinish); beside the renderer's own Draw and the bare
// conversion.
void PixelBufferRoad(int iterations, const Picture& p, const uint8_t* frame) {
  using GenBuffers = void (*)(GLsizei, GLuint*);
  using BindBuffer = void (*)(GLenum, GLuint);
  using BufferData = void (*)(GLenum, ptrdiff_t, const void*, GLenum);
  using MapBufferRange = void* (*)(GLenum, ptrdiff_t, ptrdiff_t, GLbitfield);
  using UnmapBuffer = GLboolean (*)(GLenum);
  using DeleteBuffers = void (*)(GLsizei, const GLuint*);
  auto genBuffers = reinterpret_cast<GenBuffers>(qor_platform::GlProcAddress("glGenBuffers"));
  auto bindBuffer = reinterpret_cast<BindBuffer>(qor_platform::GlProcAddress("glBindBuffer"));
  auto bufferData = reinterpret_cast<BufferData>(qor_platform::GlProcAddress("glBufferData"));
  auto mapBufferRange = reinterpret_cast<MapBufferRange>(qor_platform::GlProcAddress("glMapBufferRange"));
  auto unmapBuffer = reinterpret_cast<UnmapBuffer>(qor_platform::GlProcAddress("glUnmapBuffer"));
  auto deleteBuffers = reinterpret_cast<DeleteBuffers>(qor_platform::GlProcAddress("glDeleteBuffers"));
  if (!genBuffers || !bindBuffer || !bufferData || !mapBufferRange || !unmapBuffer || !deleteBuffers) return;
  constexpr GLenum kUnpack = 0x88EC, kStreamDraw = 0x88E0;
  constexpr GLbitfield kWrite = 0x0002, kInvalidateBuffer = 0x0008, kUnsynchronized = 0x0020;
  uint8_t* out = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(p.width) * p.height * 4 + 64));
  BareConversion bare(p, frame, AV_PIX_FMT_RGBA, out);
  HostTexture host;
  glGenTextures(1, &host.gl);
  glBindTexture(GL_TEXTURE_2D, host.gl);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  const int stride = static_cast<int>(ColorspaceConverter::PaddedRowBytes(p.width));
  const ptrdiff_t bytes = static_cast<ptrdiff_t>(stride) * p.height;
  GLuint buffers[2] = {0, 0};
  genBuffers(2, buffers);
  for (GLuint buffer : buffers) {
    bindBuffer(kUnpack, buffer);
    bufferData(kUnpack, bytes, nullptr, kStreamDraw);
  }
  bindBuffer(kUnpack, 0);
  std::unique_ptr<IQorVideoRender> render(CreateVideoRenderForType(17));
  render->Init(reinterpret_cast<void*>(static_cast<uintptr_t>(host.gl)), 17, p.width, p.height);
  int next = 0;
  auto throughBuffer = [&](GLuint buffer, GLbitfield access) {
    glBindTexture(GL_TEXTURE_2D, host.gl);
    bindBuffer(kUnpack, buffer);
    auto* mapped = static_cast<uint8_t*>(mapBufferRange(kUnpack, 0, bytes, access));
    if (mapped) ConvertPicture(QorPixelOrder::kRgba, p.format, frame, p.width, p.height, mapped, stride);
    unmapBuffer(kUnpack);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    bindBuffer(kUnpack, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glFinish();
  };
  std::vector<double> ms = AlternateMs(
      iterations, {[&] { bare.Run(p.height); },
                   [&] {
                     render->Draw(frame, p.format);
                     glFinish();
                   },
                   [&] { throughBuffer(buffers[0], kWrite | kInvalidateBuffer); },
                   [&] {
                     throughBuffer(buffers[next], kWrite | kInvalidateBuffer | kUnsynchronized);
                     next ^= 1;
                   }});
  std::printf("%4dx%-5d %-8s %9.2f %7.2f %4.2f %7.2f %4.2f %7.2f %4.2f\n", p.width, p.height,
              p.format == QOR_FRAME_NV12 ? "nv12" : "yuv420p", ms[0], ms[1], ms[1] / ms[0], ms[2], ms[2] / ms[0],
              ms[3], ms[3] / ms[0]);
  std::fflush(stdout);
  render->Close();
  deleteBuffers(2, buffers);
  av_free(out);
}

}  // namespace

int main(int argc, char** argv) {
  tamrel_logger_set_level(TAMREL_LOG_FATAL);
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  std::string error;
  auto gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
  if (!gl) {
    std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
    return 1;
  }
  std::printf("OpenGL: %s, %s; %d iterations, medians in ms\n", gl->Renderer().c_str(), gl->Version().c_str(),
              iterations);
  std::printf("%-10s %-8s %-14s %9s %9s %7s %9s %7s %12s %9s %9s\n", "picture", "format", "render", "update",
              "sws_scale", "ratio", "convert", "ratio", "memcpy 32bpp", "band copy", "call");
  const Picture pictures[] = {{1920, 1080, QOR_FRAME_YUV420P}, {1920, 1080, QOR_FRAME_NV12},
                              {3840, 1920, QOR_FRAME_YUV420P}, {3840, 1920, QOR_FRAME_NV12},
                              {7680, 3840, QOR_FRAME_YUV420P}};
  for (const Picture& p : pictures) {
    const size_t yuvBytes = static_cast<size_t>(p.width) * p.height * 3 / 2;
    const size_t rgbBytes = static_cast<size_t>(p.width) * p.height * 4;
    std::vector<uint8_t> frame(yuvBytes);
    for (size_t i = 0; i < yuvBytes; ++i) frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::vector<uint8_t> copy(rgbBytes), rgbSource(rgbBytes, 1);
    const size_t bandBytes = static_cast<size_t>(ColorspaceConverter::BandRows(p.width)) *
                             static_cast<size_t>(ColorspaceConverter::PaddedRowBytes(p.width));
    std::vector<uint8_t> band(bandBytes, 2);

    const char* formatName = p.format == QOR_FRAME_NV12 ? "nv12" : "yuv420p";
    struct Renderer {
      const char* name;
      Kind kind;
      int code;
    };
    // "opengl shader" converts in its shader (the GPU road, taken here on
    // the software rasterizer too), "opengl cpu" on the CPU (the road it
    // takes on a software rasterizer or where no shader can be made).
    const Renderer renderers[] = {{"opengl shader", Kind::kOpengl, 17},
                                  {"opengl cpu", Kind::kOpengl, 17},
                                  {"d3d11 default", Kind::kD3d11Default, 2},
                                  {"d3d11 model", Kind::kD3d11Default, 2},
                                  {"d3d11 def bands", Kind::kD3d11DefaultBands, 2},
                                  {"d3d11 dynamic", Kind::kD3d11Dynamic, 2},
                                  {"d3d9", Kind::kD3d9, 1}};
    for (const Renderer& r : renderers) {
      const bool rgba = r.kind == Kind::kOpengl;
      // The bare conversion, as ffmpeg would run it into its own aligned frame.
      uint8_t* out = static_cast<uint8_t*>(av_malloc(rgbBytes + 64));
      BareConversion conversion(p, frame.data(), rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, out);

      // The renderer's own conversion into rows of its layout.
      const int stride = static_cast<int>(ColorspaceConverter::PaddedRowBytes(p.width));
      std::vector<uint8_t> rows(static_cast<size_t>(stride) * p.height);
      const QorPixelOrder order = rgba ? QorPixelOrder::kRgba : QorPixelOrder::kBgra;

      HostTexture host;
      void* texture = MakeTexture(r.kind, p.width, p.height, &host);
      std::unique_ptr<IQorVideoRender> render(CreateVideoRenderForType(r.code));
      if (r.kind == Kind::kD3d11DefaultBands)
        static_cast<CQorD3d11Render*>(render.get())->ChooseDefaultRoad(CQorD3d11Render::DefaultRoad::kBands);
      if (std::strcmp(r.name, "opengl cpu") == 0) static_cast<CQorOpenglCoreRender*>(render.get())->UseGpu(false);
      if (std::strcmp(r.name, "opengl shader") == 0)
        static_cast<CQorOpenglCoreRender*>(render.get())->UseGpuOnSoftwareRasterizer();
      if (std::strcmp(r.name, "d3d11 default") == 0)
        static_cast<CQorD3d11Render*>(render.get())->ChooseDefaultRoad(CQorD3d11Render::DefaultRoad::kCopy);
      double update = -1, bare = -1, convert = -1, memcpyRgb = -1, bandCopy = -1, call = -1;
      if (render && render->Init(texture, r.code, p.width, p.height) == 0) {
        std::vector<double> ms = AlternateMs(
            iterations,
            {[&] { conversion.Run(p.height); },
             [&] {
               render->Draw(frame.data(), p.format);
               if (rgba) glFinish();
             },
             [&] { ConvertPicture(order, p.format, frame.data(), p.width, p.height, rows.data(), stride); },
             [&] { std::memcpy(copy.data(), rgbSource.data(), rgbBytes); },
             [&] {
               for (size_t at = 0; at < rgbBytes; at += bandBytes)
                 std::memcpy(copy.data() + at, band.data(), std::min(bandBytes, rgbBytes - at));
             },
             // The update call alone (OpenGL: what the host's graphics
             // thread waits for in the call; the GPU's work comes after).
             [&] { render->Draw(frame.data(), p.format); },
             [&] {
               if (rgba) glFinish();
             }});
        bare = ms[0];
        update = ms[1];
        convert = ms[2];
        memcpyRgb = ms[3];
        bandCopy = ms[4];
        call = ms[5];
        render->Close();
      }
      av_free(out);
      std::printf("%4dx%-5d %-8s %-14s %9.2f %9.2f %7.2f %9.2f %7.2f %12.2f %9.2f %9.2f\n", p.width, p.height,
                  formatName, r.name, update, bare, update / bare, convert, convert / bare, memcpyRgb, bandCopy, call);
      std::fflush(stdout);
    }
  }
  // Band sizes of the banded road, in KiB: update ms and ratio to sws_scale.
  std::printf("\nband sizes (KiB): update ms, ratio to sws_scale\n%-10s %-8s %-14s %9s", "picture", "format",
              "render", "sws_scale");
  for (const char* kib : {"16", "32", "64", "128", "256", "512", "2048"}) std::printf(" %11s", kib);
  std::printf("\n");
  for (const Picture& p : pictures) {
    if (p.width > 3840) continue;  // the sweeps stay at the sizes they were made for
    const size_t yuvBytes = static_cast<size_t>(p.width) * p.height * 3 / 2;
    std::vector<uint8_t> frame(yuvBytes);
    for (size_t i = 0; i < yuvBytes; ++i) frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    for (bool opengl : {true, false}) BandSweep(iterations, p, frame.data(), opengl);
  }
  std::printf("\nOpenGL through a pixel buffer object: ms, ratio to sws_scale\n%-10s %-8s %9s %12s %12s %12s\n",
              "picture", "format", "sws_scale", "Draw", "pbo", "pbo ring");
  for (const Picture& p : pictures) {
    if (p.width > 3840) continue;
    const size_t yuvBytes = static_cast<size_t>(p.width) * p.height * 3 / 2;
    std::vector<uint8_t> frame(yuvBytes);
    for (size_t i = 0; i < yuvBytes; ++i) frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    PixelBufferRoad(iterations, p, frame.data());
  }
  return 0;
}
