// The cost of one host texture update against what it cannot avoid.
//
//   qorreceiver_texture_bench [iterations]
//
// For each renderer (OpenGL through Mesa's headless EGL, the in-memory
// Direct3D 11 and 9 textures) and each picture (1920x1080 and 3840x1920,
// planar YUV 4:2:0 and NV12): the median time of one UpdateVideoImage of the
// player (take the frame from the show queue, convert, upload, give the
// frame back), beside the median of a bare sws_scale of the same conversion
// (same formats, bilinear, into an aligned buffer) and of a memcpy of the
// decoded frame and of the converted picture. The ratio is update / bare
// conversion. "convert" is the renderer's conversion alone (the shared
// converter into rows laid out as the renderer's), so update - convert is
// what the graphics API's upload call costs (OpenGL's glTexImage2D, Direct3D
// 11's UpdateSubresource: a copy of the converted picture).
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "platform/d3d_memory.h"
#include "platform/headless_gl.h"
#include "render/colorspace_converter.h"
#include "player/stream_player.h"
#include "tamrel_logger.h"

namespace {

double MedianMs(int iterations, const std::function<void()>& run) {
  for (int i = 0; i < 3; ++i) run();  // warm caches, converters and textures
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A player with no threads: the bench feeds its show queue and makes the
// host's update calls.
class BenchPlayer : public CQorStreamPlayer {
 public:
  BenchPlayer(int width, int height) {
    m_eState = QOR_RECEIVE_STATE_PLAYING;
    std::lock_guard<std::mutex> lock(m_streamInfoLock);
    m_videoStreamInfo.width = static_cast<uint32_t>(width);
    m_videoStreamInfo.height = static_cast<uint32_t>(height);
  }
  ~BenchPlayer() override { m_eState = QOR_RECEIVE_STATE_READY; }
  // Puts the frame (back) in the show queue.
  void Queue(QorFrame* frame) {
    if (QorFrame* back = m_freeRenderFrame.Pop()) frame = back;
    m_showRenderFrame.Push(frame);
  }
};

struct Picture {
  int width, height, format;  // QorFrameFormat
};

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
  std::printf("%-10s %-8s %-7s %9s %9s %7s %9s %7s %11s %12s\n", "picture", "format", "render", "update", "sws_scale",
              "ratio", "convert", "ratio", "memcpy yuv", "memcpy 32bpp");
  const Picture pictures[] = {{1920, 1080, QOR_FRAME_YUV420P}, {1920, 1080, QOR_FRAME_NV12},
                              {3840, 1920, QOR_FRAME_YUV420P}, {3840, 1920, QOR_FRAME_NV12}};
  for (const Picture& p : pictures) {
    const size_t yuvBytes = static_cast<size_t>(p.width) * p.height * 3 / 2;
    const size_t rgbBytes = static_cast<size_t>(p.width) * p.height * 4;
    QorFrame* frame = AllocFrame(p.format, p.width, p.height);
    for (size_t i = 0; i < yuvBytes; ++i) frame->data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

    // The floors: copying the decoded frame and the converted picture.
    std::vector<uint8_t> copy(rgbBytes);
    double memcpyYuv = MedianMs(iterations, [&] { std::memcpy(copy.data(), frame->data, yuvBytes); });
    std::vector<uint8_t> rgbSource(rgbBytes, 1);
    double memcpyRgb = MedianMs(iterations, [&] { std::memcpy(copy.data(), rgbSource.data(), rgbBytes); });

    const char* formatName = p.format == QOR_FRAME_NV12 ? "nv12" : "yuv420p";
    struct Renderer {
      const char* name;
      int code;
      AVPixelFormat order;
    };
    const Renderer renderers[] = {{"opengl", 17, AV_PIX_FMT_RGBA}, {"d3d11", 2, AV_PIX_FMT_BGRA},
                                  {"d3d9", 1, AV_PIX_FMT_BGRA}};
    for (const Renderer& r : renderers) {
      // The bare conversion, as ffmpeg would run it into its own aligned frame.
      AVPixelFormat src = p.format == QOR_FRAME_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
      SwsContext* sws = sws_getContext(p.width, p.height, src, p.width, p.height, r.order, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr);
      uint8_t* out = static_cast<uint8_t*>(av_malloc(rgbBytes + 64));
      const uint8_t* planes[4] = {frame->data, frame->data + static_cast<size_t>(p.width) * p.height, nullptr,
                                  nullptr};
      int strides[4] = {p.width, p.format == QOR_FRAME_NV12 ? p.width : p.width / 2, 0, 0};
      if (p.format != QOR_FRAME_NV12) {
        planes[2] = planes[1] + static_cast<size_t>(p.width / 2) * (p.height / 2);
        strides[2] = p.width / 2;
      }
      uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
      int dstStrides[4] = {p.width * 4, 0, 0, 0};
      double bare = MedianMs(iterations, [&] { sws_scale(sws, planes, strides, 0, p.height, dst, dstStrides); });
      sws_freeContext(sws);
      av_free(out);

      // The renderer's own conversion into rows of its staging layout.
      const int stride = r.code == 1 ? p.width * 4 : static_cast<int>(ColorspaceConverter::PaddedRowBytes(p.width));
      std::vector<uint8_t> staging(static_cast<size_t>(stride) * p.height);
      const QorPixelOrder order = r.code == 17 ? QorPixelOrder::kRgba : QorPixelOrder::kBgra;
      double convert = MedianMs(iterations, [&] {
        ConvertPicture(order, p.format, frame->data, p.width, p.height, staging.data(), stride);
      });

      // One update call of the player, the renderer bound to a host texture.
      qor_platform::MemoryD3D11Device device;
      qor_platform::MemoryD3D11Texture texture11(p.width, p.height, &device);
      qor_platform::MemoryD3D9Texture texture9(p.width, p.height, p.width * 4);
      GLuint glTexture = 0;
      void* texture = nullptr;
      if (r.code == 17) {
        glGenTextures(1, &glTexture);
        texture = reinterpret_cast<void*>(static_cast<uintptr_t>(glTexture));
      } else {
        texture = r.code == 2 ? static_cast<void*>(static_cast<ID3D11Texture2D*>(&texture11))
                              : static_cast<void*>(static_cast<IDirect3DTexture9*>(&texture9));
      }
      double update = -1;
      {
        BenchPlayer player(p.width, p.height);
        QorFrame* own = AllocFrame(p.format, p.width, p.height);
        std::memcpy(own->data, frame->data, yuvBytes);
        player.Queue(own);
        if (player.SetVideoTextureForDisplay(texture, r.code) == 0) {
          QorFrame* pending = nullptr;  // the frame is back in the pool after each call
          update = MedianMs(iterations, [&] {
            player.UpdateVideoImage();
            player.Queue(pending);
          });
          if (r.code == 17) glFinish();
        }
      }
      if (glTexture) glDeleteTextures(1, &glTexture);
      std::printf("%4dx%-5d %-8s %-7s %9.2f %9.2f %7.2f %9.2f %7.2f %11.2f %12.2f\n", p.width, p.height, formatName,
                  r.name, update, bare, update / bare, convert, convert / bare, memcpyYuv, memcpyRgb);
      std::fflush(stdout);
    }
    DeleteFrame(frame);
  }
  return 0;
}
