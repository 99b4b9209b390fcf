// The player core DLL under Windows: a file and an RTMP stream (nginx and
// the publishing ffmpeg run on the host, started through the host bridge)
// played to their end through the MediaPlayer_* exports, the sound heard
// through SDL's disk driver; and the texture road drawing into real
// Direct3D 11 and Direct3D 9 textures (Wine's, over Mesa), read back and held
// to ffmpeg's own conversion.
#include <gtest/gtest.h>
#include <windows.h>
#include <d3d11.h>
#include <d3d9.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "QorReceiver/media_player.h"
#include "QorReceiver/receive_stream.h"
#include "demux_harness.h"
#include "device_capture.h"
#include "platform/process.h"
#include "pictures.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using namespace std::chrono_literals;

// 3 s of 25 fps video with 2 s of AAC.
std::string ClipWithSound() {
  return qortest::MediaFixture(
      "win_player_av.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=2", "-t", "3", "-c:v", "libx264", "-g",
                            "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
}

TEST(WindowsPlayer, FilePlaysToItsEndAndIsHeard) {
  const std::string clip = ClipWithSound();
  qortest::TempDir dir("win_play");
  const std::string capture = dir / "played.raw";
  qorworkers::SoundToDisk(capture);
  demuxtest::Host host;
  ASSERT_TRUE(host.Create("file://" + clip));
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60000));
  std::vector<int64_t> shown;
  for (const demuxtest::ShownFrame& frame : host.Frames()) shown.push_back(frame.pts);
  EXPECT_EQ(shown, demuxtest::ProbeVideoFramePts(clip)) << "every frame, in order, with its time";
  EXPECT_TRUE(host.Stop());
  EXPECT_TRUE(qorworkers::HoldsTheClipsSound(capture, clip, "1"));
}

// A file URL is UTF-8: a file in a folder whose name the ANSI code page
// cannot hold ("游戏 Jürgen") plays all the same.
TEST(WindowsPlayer, FileInAFolderOutsideTheCodePagePlays) {
  const std::string clip = ClipWithSound();
  qortest::TempDir dir("win_play_wide");
  const std::string path = dir / "\xE6\xB8\xB8\xE6\x88\x8F J\xC3\xBCrgen\\\xE5\x85\xA8\xE6\x99\xAF.mp4";
  std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
  std::filesystem::copy_file(clip, std::filesystem::u8path(path));
  qorworkers::SoundToDisk(dir / "played.raw");
  demuxtest::Host host;
  ASSERT_TRUE(host.Create("file://" + path));
  ASSERT_TRUE(host.WaitCode(QOR_CODE_PLAY_FINISHED, 60000));
  EXPECT_EQ(host.Frames().size(), demuxtest::ProbeVideoFramePts(clip).size());
  EXPECT_TRUE(host.Stop());
}

// Whether the capture (48 kHz stereo 16-bit) holds at least a quarter of a
// second of the clip's 440 Hz tone, told by the left channel's zero
// crossings. A live player starts its sound once video shows, with a few
// packets only, and paces it against the stream's clock, so its samples are
// not those of a plain decode. Silence the device wrote when it ran dry is
// left out.
::testing::AssertionResult HeardTheTone(const std::string& capture) {
  const std::string bytes = qorworkers::WithoutUnderruns(qortest::ReadFile(capture), 0);
  std::vector<int16_t> left;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    left.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  size_t first = 0, last = left.size();
  while (first < last && left[first] == 0) ++first;
  while (last > first && left[last - 1] == 0) --last;
  const double seconds = static_cast<double>(last - first) / 48000.0;
  if (seconds < 0.25) return ::testing::AssertionFailure() << seconds << " s of sound reached the device";
  int crossings = 0;
  for (size_t i = first + 1; i < last; ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  const double hz = crossings / 2.0 / seconds;
  if (hz < 430 || hz > 450) return ::testing::AssertionFailure() << "the sound is not the tone: " << hz << " Hz";
  return ::testing::AssertionSuccess();
}

TEST(WindowsPlayer, RtmpStreamPlaysToItsEndAndIsHeard) {
  // Sound as long as the pictures: a live player starts its sound only once
  // pictures show, however late that is on a loaded machine.
  const std::string clip = qortest::MediaFixture(
      "win_player_live.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000:duration=5", "-t", "5", "-c:v", "libx264", "-g",
                              "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
  qortest::TempDir dir("win_rtmp");
  const std::string capture = dir / "played.raw";
  qorworkers::SoundToDisk(capture);
  qortest::NginxServer nginx;
  ASSERT_TRUE(nginx.Start(dir.Path())) << nginx.ErrorLog();
  // The player subscribes first (nginx holds it until the stream comes), so
  // it gets the clip from its start; the clip is then sent once, in real
  // time.
  demuxtest::Host host;
  ASSERT_TRUE(host.Create(nginx.RtmpUrl("win")));
  qortest::Child publisher;
  ASSERT_TRUE(publisher.Start({"ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                               nginx.RtmpUrl("win")},
                              dir / "publish.log"));
  // The clip's last half second is shown.
  const int64_t lastPts = demuxtest::ProbeVideoFramePts(clip).back();
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        std::vector<demuxtest::ShownFrame> frames = host.Frames();
        return !frames.empty() && frames.back().pts >= lastPts - 500000;
      },
      60s, 10ms))
      << host.FrameCount() << " frames; publisher: " << qortest::ReadFile(dir / "publish.log");
  EXPECT_EQ(publisher.Wait(60000), 0);
  EXPECT_EQ(host.CodeCount(QOR_CODE_PLAY_FINISHED), 0) << "a live stream does not finish";
  EXPECT_TRUE(host.Stop());
  EXPECT_TRUE(HeardTheTone(capture));
}

// ---- the texture road into real Direct3D textures

// Plays the still clip of `c` on the texture road into `texture` (renderer
// code `code`) until `drawn` sees the picture, then stops.
void PlayIntoTexture(const texture_test::PictureCase& c, void* texture, int code, const std::function<bool()>& drawn) {
  qor_platform::SetEnvironment("SDL_AUDIODRIVER", "dummy");
  const std::string url = "file://" + texture_test::StillClip(c);
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QORReceiveStream_SetVideoTextureForDisplay(texture, code), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return QORReceiveStream_UpdateVideoImage() == 0 && drawn(); }, 30s, 0ms));
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
}

class WindowsTextureRoad : public ::testing::TestWithParam<texture_test::PictureCase> {};

// The usages a host's Direct3D 11 texture may have: DEFAULT (updated with
// UpdateSubresource), DYNAMIC and STAGING with CPU write (mapped, written at
// the pitch Wine's driver gives).
struct D3d11Usage {
  const char* name;
  D3D11_USAGE usage;
  UINT cpuAccess;
  UINT bindFlags;
};

void PrintTo(const D3d11Usage& u, std::ostream* os) { *os << u.name; }

class WindowsD3d11TextureRoad : public ::testing::TestWithParam<std::tuple<D3d11Usage, texture_test::PictureCase>> {};

TEST_P(WindowsD3d11TextureRoad, Direct3D11TextureHoldsTheDecodedPicture) {
  const D3d11Usage& u = std::get<0>(GetParam());
  const texture_test::PictureCase& c = std::get<1>(GetParam());
  const std::vector<uint8_t> want = texture_test::StillClipReference(c, true);
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ASSERT_TRUE(SUCCEEDED(::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                            D3D11_SDK_VERSION, &device, nullptr, &context)));
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = c.width;
  desc.Height = c.height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = u.usage;
  desc.BindFlags = u.bindFlags;
  desc.CPUAccessFlags = u.cpuAccess;
  ID3D11Texture2D* texture = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &texture)));
  D3D11_TEXTURE2D_DESC stagingDesc = desc;
  stagingDesc.Usage = D3D11_USAGE_STAGING;
  stagingDesc.BindFlags = 0;
  stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&stagingDesc, nullptr, &staging)));
  // The texture read back through the staging copy, rows packed.
  auto readBack = [&] {
    context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    std::vector<uint8_t> pixels;
    if (FAILED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) return pixels;
    for (int y = 0; y < c.height; ++y) {
      const auto* row = static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch;
      pixels.insert(pixels.end(), row, row + c.width * 4);
    }
    context->Unmap(staging, 0);
    return pixels;
  };
  PlayIntoTexture(c, static_cast<void*>(texture), 2, [&] {
    std::vector<uint8_t> pixels = readBack();
    return !pixels.empty() && pixels.back() == 255;  // the last pixel's alpha: the picture is in
  });
  const std::vector<uint8_t> got = readBack();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(texture_test::ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, want, c.width, c.height), "");
  staging->Release();
  // The player's release thread gives back the device reference it took:
  // ours is then the last one.
  texture->Release();
  context->Release();
  EXPECT_TRUE(qortest::WaitUntil([&] {
    device->AddRef();
    return device->Release() == 1;
  }, 10s));
  device->Release();
}

TEST_P(WindowsTextureRoad, Direct3D9TextureHoldsTheDecodedPicture) {
  const texture_test::PictureCase& c = GetParam();
  const std::vector<uint8_t> want = texture_test::StillClipReference(c, true);
  IDirect3D9* d3d = ::Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  HWND window = ::CreateWindowExA(0, "STATIC", "d3d9", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr, nullptr,
                                  nullptr);
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.hDeviceWindow = window;
  IDirect3DDevice9* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                          D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED, &pp,
                                          &device)));
  // A managed texture: the host's copy is lockable, as the renderer needs.
  IDirect3DTexture9* texture = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateTexture(c.width, c.height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture,
                                              nullptr)));
  auto readBack = [&] {
    std::vector<uint8_t> pixels;
    D3DLOCKED_RECT locked{};
    if (FAILED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return pixels;
    for (int y = 0; y < c.height; ++y) {
      const auto* row = static_cast<const uint8_t*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch;
      pixels.insert(pixels.end(), row, row + c.width * 4);
    }
    texture->UnlockRect(0);
    return pixels;
  };
  PlayIntoTexture(c, static_cast<void*>(texture), 1, [&] {
    std::vector<uint8_t> pixels = readBack();
    return !pixels.empty() && pixels.back() == 255;
  });
  const std::vector<uint8_t> got = readBack();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(texture_test::ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, want, c.width, c.height), "");
  texture->Release();
  device->Release();
  d3d->Release();
  ::DestroyWindow(window);
}

// Colour at 322x182 (rows whose width is no multiple of 8 or 16, chroma
// planes of odd width), and grey at odd sizes.
INSTANTIATE_TEST_SUITE_P(Windows, WindowsTextureRoad,
                         ::testing::Values(texture_test::PictureCases()[1], texture_test::PictureCases()[2]),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowsD3d11TextureRoad,
    ::testing::Combine(::testing::Values(D3d11Usage{"Default", D3D11_USAGE_DEFAULT, 0, D3D11_BIND_SHADER_RESOURCE},
                                         D3d11Usage{"Dynamic", D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE,
                                                    D3D11_BIND_SHADER_RESOURCE},
                                         D3d11Usage{"Staging", D3D11_USAGE_STAGING,
                                                    D3D11_CPU_ACCESS_WRITE | D3D11_CPU_ACCESS_READ, 0}),
                       ::testing::Values(texture_test::PictureCases()[1], texture_test::PictureCases()[2])),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Pictures the DEFAULT texture gets in several UpdateSubresource boxes, one
// per band: a height no multiple of the band, and odd sizes (grey).
INSTANTIATE_TEST_SUITE_P(
    WindowsBands, WindowsD3d11TextureRoad,
    ::testing::Combine(::testing::Values(D3d11Usage{"Default", D3D11_USAGE_DEFAULT, 0, D3D11_BIND_SHADER_RESOURCE}),
                       ::testing::Values(texture_test::CaseNamed("Planar1282x722"),
                                         texture_test::CaseNamed("PlanarMono1281x721"))),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
