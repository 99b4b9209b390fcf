// The Direct3D 11 texture update under Windows (Wine's Direct3D 11 over
// Mesa), through the receive-stream exports as a host makes it.
//
//   windows_texture_bench.exe [seconds per case=8]   (run by tests/wine/wine_run.py)
//
// For 1920x1080 and 3840x1920 clips (planar YUV 4:2:0 from the FFmpeg
// decoder, the only one under Wine) drawn into a DEFAULT texture (through the
// renderer's own DYNAMIC texture and CopySubresourceRegion) and into a
// DYNAMIC one (mapped): the update calls
// that drew a picture are timed, each followed by a bare sws_scale of the same
// conversion (bilinear, to BGRA, into an aligned buffer), so that both see the
// same machine. Printed: the medians and their ratio. A call counts as drawing
// when it took more than a quarter of the bare conversion's median (the
// others find nothing due and return at once).
#include <windows.h>
#include <d3d11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "QorReceiver/receive_stream.h"
#include "bench_timing.h"
#include "d3d_devices.h"
#include "platform/process.h"
#include "qortest/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

using qorbench::Median;
using qorbench::Ms;

// A bare conversion of a width x height planar picture to BGRA.
class BareConversion {
 public:
  BareConversion(int width, int height)
      : m_width(width), m_height(height), m_frame(static_cast<size_t>(width) * height * 3 / 2) {
    for (size_t i = 0; i < m_frame.size(); ++i) m_frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    m_sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                           nullptr, nullptr);
    m_out = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(width) * height * 4 + 64));
  }
  ~BareConversion() {
    sws_freeContext(m_sws);
    av_free(m_out);
  }
  double RunMs() {
    const uint8_t* planes[4] = {m_frame.data(), m_frame.data() + static_cast<size_t>(m_width) * m_height, nullptr,
                                nullptr};
    planes[2] = planes[1] + static_cast<size_t>(m_width / 2) * (m_height / 2);
    const int strides[4] = {m_width, m_width / 2, m_width / 2, 0};
    uint8_t* dst[4] = {m_out, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {m_width * 4, 0, 0, 0};
    auto start = Clock::now();
    sws_scale(m_sws, planes, strides, 0, m_height, dst, dstStrides);
    return Ms(Clock::now() - start);
  }

 private:
  int m_width, m_height;
  std::vector<uint8_t> m_frame;
  SwsContext* m_sws = nullptr;
  uint8_t* m_out = nullptr;
};

struct Usage {
  const char* name;
  D3D11_USAGE usage;
  UINT cpuAccess;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
  qor_platform::SetEnvironment("SDL_AUDIODRIVER", "dummy");
  wintest::D3d11Device device;
  if (!device.get()) {
    std::fprintf(stderr, "no Direct3D 11 device\n");
    return 1;
  }
  std::printf("Direct3D 11 under Wine; %d s per case; medians in ms\n", seconds);
  std::printf("%-10s %-8s %6s %9s %9s %7s\n", "picture", "texture", "draws", "update", "sws_scale", "ratio");
  const int sizes[][2] = {{1920, 1080}, {3840, 1920}};
  const Usage usages[] = {{"default", D3D11_USAGE_DEFAULT, 0}, {"dynamic", D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    const std::string dims = std::to_string(w) + "x" + std::to_string(h);
    const std::string clip = qortest::MediaFixture(
        "texbench_" + dims + ".mp4", {"-f", "lavfi", "-i", "testsrc2=size=" + dims + ":rate=25", "-t", "20", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"});
    if (clip.empty()) return 1;
    const std::string url = "file://" + clip;
    BareConversion bare(w, h);
    std::vector<double> warm;
    for (int i = 0; i < 10; ++i) warm.push_back(bare.RunMs());
    const double drawingFloor = Median(warm) / 4;
    for (const Usage& u : usages) {
      ID3D11Texture2D* texture = device.MakeTexture(w, h, u.usage, u.cpuAccess, D3D11_BIND_SHADER_RESOURCE);
      if (!texture) {
        std::printf("%-10s %-8s texture not made\n", dims.c_str(), u.name);
        continue;
      }
      std::vector<double> updates, bares;
      if (QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr) == 0 &&
          QORReceiveStream_SetVideoTextureForDisplay(texture, 2) == 0) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
          auto start = Clock::now();
          QORReceiveStream_UpdateVideoImage();
          const double took = Ms(Clock::now() - start);
          if (took > drawingFloor) {
            updates.push_back(took);
            bares.push_back(bare.RunMs());
          } else {
            ::Sleep(1);
          }
        }
      }
      QORReceiveStream_Stop();
      texture->Release();
      const double update = Median(updates), conversion = Median(bares);
      std::printf("%-10s %-8s %6zu %9.2f %9.2f %7.2f\n", dims.c_str(), u.name, updates.size(), update, conversion,
                  update / conversion);
      std::fflush(stdout);
    }
  }
  return 0;
}
