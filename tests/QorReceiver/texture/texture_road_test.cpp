// Whole plays on the texture road through the receive-stream exports, the
// test playing the host's graphics thread: a real OpenGL texture (Mesa's
// headless EGL) or an in-memory Direct3D one, the pictures drawn held to
// ffmpeg's conversion, a file with sound played to its end and heard through
// SDL's disk driver, and stops from the graphics thread and from the
// first-frame callback.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/receive_stream.h"
#include "device_capture.h"
#include "log_capture.h"
#include "pictures.h"
#include "platform/d3d_memory.h"
#include "platform/headless_gl.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using namespace std::chrono_literals;
using qortest_log::LogCapture;
using texture_test::ComparePixels;
using texture_test::PictureCase;

// The host's graphics thread: a current OpenGL context and one texture.
class GlHost {
 public:
  std::string Setup() {
    std::string error;
    m_gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 4, 5, &error);
    if (!m_gl) return "no OpenGL 4.5 context: " + error;
    glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    const uint8_t pixel[4] = {0, 0, 0, 0};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    glBindTexture(GL_TEXTURE_2D, 0);
    return "";
  }
  ~GlHost() {
    if (m_gl) glDeleteTextures(1, &m_texture);
  }
  void* Texture() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(m_texture)); }
  // The texture's width: 1 until the first picture was drawn.
  int Width() {
    glBindTexture(GL_TEXTURE_2D, m_texture);
    GLint width = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glBindTexture(GL_TEXTURE_2D, 0);
    return width;
  }
  std::vector<uint8_t> ReadBack(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
  }

 private:
  std::unique_ptr<qor_platform::HeadlessGl> m_gl;
  GLuint m_texture = 0;
};

// What the state callback reported, and on which thread.
struct States {
  std::mutex lock;
  std::vector<int> codes;
  std::thread::id firstFrameThread;
  static void Callback(void* user, int, int, int code) {
    auto* self = static_cast<States*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->codes.push_back(code);
    if (code == QOR_CODE_FIRST_FRAME) self->firstFrameThread = std::this_thread::get_id();
  }
  int Count(int code) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

// The file at `path` started on the receive-stream road, drawn into the
// host's OpenGL texture, its state reports kept in `states`.
::testing::AssertionResult StartIntoTexture(GlHost& host, States& states, const std::string& path) {
  std::string why = host.Setup();
  if (!why.empty()) return ::testing::AssertionFailure() << why;
  std::string url = "file://" + path;
  int r = QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, States::Callback, &states);
  if (r != 0) return ::testing::AssertionFailure() << "start: " << r;
  r = QORReceiveStream_SetVideoTextureForDisplay(host.Texture(), 17);
  if (r != 0) return ::testing::AssertionFailure() << "texture: " << r;
  return ::testing::AssertionSuccess();
}

std::vector<PictureCase> PlanarCases() {
  std::vector<PictureCase> planar;
  for (const PictureCase& c : texture_test::PictureCases())
    if (c.frameFormat == 0) planar.push_back(c);
  return planar;
}

class TextureRoadPixels : public ::testing::TestWithParam<PictureCase> {};

TEST_P(TextureRoadPixels, OpenGlTextureHoldsTheDecodedPicture) {
  const PictureCase& c = GetParam();
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = "file://" + texture_test::StillClip(c);
  std::vector<uint8_t> want = texture_test::StillClipReference(c, false);
  GlHost host;
  std::string why = host.Setup();
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QORReceiveStream_SetVideoTextureForDisplay(host.Texture(), 17), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return QORReceiveStream_UpdateVideoImage() == 0 && host.Width() == c.width; },
                                 20s, 0ms));
  std::vector<uint8_t> got = host.ReadBack(c.width, c.height);
  EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, want, c.width, c.height), "");
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, TextureRoadPixels, ::testing::ValuesIn(PlanarCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The Direct3D roads through the exports: the texture objects are the
// host's (here the in-memory stand-ins), the library only calls them.
TEST(TextureRoad, Direct3dTexturesHoldTheDecodedPicture) {
  const PictureCase& c = texture_test::PictureCases()[1];  // 322x182
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string url = "file://" + texture_test::StillClip(c);
  std::vector<uint8_t> want = texture_test::StillClipReference(c, true);
  for (int code : {2, 1}) {
    SCOPED_TRACE("renderer code " + std::to_string(code));
    qor_platform::MemoryD3D11Device device;
    qor_platform::MemoryD3D11Texture texture11(c.width, c.height, &device);
    qor_platform::MemoryD3D9Texture texture9(c.width, c.height, c.width * 4 + 64);
    void* texture = code == 2 ? static_cast<void*>(static_cast<ID3D11Texture2D*>(&texture11))
                              : static_cast<void*>(static_cast<IDirect3DTexture9*>(&texture9));
    auto row = [&](UINT y) { return code == 2 ? texture11.Row(y) : texture9.Row(y); };
    ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(QORReceiveStream_SetVideoTextureForDisplay(texture, code), 0);
    ASSERT_TRUE(qortest::WaitUntil(
        [&] { return QORReceiveStream_UpdateVideoImage() == 0 && row(c.height - 1)[(c.width - 1) * 4 + 3] == 255; },
        20s, 0ms));
    std::vector<uint8_t> got;
    for (int y = 0; y < c.height; ++y) got.insert(got.end(), row(y), row(y) + c.width * 4);
    EXPECT_EQ(ComparePixels(got.data(), static_cast<size_t>(c.width) * 4, want, c.width, c.height), "");
    EXPECT_EQ(QORReceiveStream_Stop(), 0);
    // The player is deleted by its release thread: wait until the device
    // reference it kept has come back.
    EXPECT_TRUE(qortest::WaitUntil([&] { return device.ExtraRefs() == 0; }, 10s));
    EXPECT_TRUE(texture9.GuardsIntact() && texture9.PaddingIntact() && texture11.GuardsIntact());
  }
}

// 3 s of video with 2 s of AAC, played on the texture road to its end: the
// host's graphics thread keeps drawing until play finished (101), the sound
// reaches the device, and the stop made from the graphics thread afterwards
// returns promptly.
TEST(TextureRoad, FileWithSoundPlaysToItsEndAndIsHeard) {
  std::string path = qortest::MediaFixture(
      "tex_av_48k.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=2", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
  qortest::TempDir dir("tex_av");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");
  GlHost host;
  States states;
  ASSERT_TRUE(StartIntoTexture(host, states, path));
  bool drawn = false;
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), 0);
        drawn = drawn || host.Width() == 192;
        return states.Count(QOR_CODE_PLAY_FINISHED) > 0;
      },
      30s, 0ms));
  EXPECT_TRUE(drawn);
  EXPECT_EQ(states.Count(QOR_CODE_FIRST_FRAME), 1);
  // At the end the player is paused: the update call answers at once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), 0);
  // The stop only ends threads that are idle at the end of play: it takes
  // milliseconds, and a loaded machine makes that at most a few hundred. One
  // that waited for the reader's time-out (10 s at least) takes twice this
  // bound.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(QORReceiveStream_Stop(), 0);
  EXPECT_LT(qortest::ElapsedMs(started), 5000) << "stop on the graphics thread after the end";

  EXPECT_TRUE(qorworkers::HoldsTheClipsSound(capture, path, "1"));
}

// A host drawing at 60 Hz plays a file at the file's own speed with all its
// sound: the render thread paces the frames and the update call only draws
// what is due. (The update call once took frames itself, as fast as the
// host called it: a 60 Hz host played files about three times too fast, and
// the end of play cut the sound short.) The lower bound is what matters: a
// loaded machine only makes the play longer.
TEST(TextureRoad, AHostAt60HzPlaysTheFileAtItsOwnSpeedWithAllItsSound) {
  constexpr double kSeconds = 5.0;
  std::string path = qortest::MediaFixture(
      "tex_av_5s_25fps.mp4", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "5", "-c:v", "libx264", "-pix_fmt",
                              "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
  qortest::TempDir dir("tex_speed");
  std::string capture = qorworkers::SoundToDisk(dir / "played.raw");
  GlHost host;
  States states;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartIntoTexture(host, states, path));
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), 0);
        return states.Count(QOR_CODE_PLAY_FINISHED) > 0;
      },
      std::chrono::seconds(static_cast<int>(kSeconds) + 60), 16ms));
  const double played = qortest::ElapsedMs(started) / 1000.0;
  EXPECT_GE(played, 0.9 * kSeconds) << "the file played faster than its own speed";
  EXPECT_EQ(states.Count(QOR_CODE_FIRST_FRAME), 1);
  EXPECT_EQ(QORReceiveStream_Stop(), 0);

  EXPECT_TRUE(qorworkers::HoldsTheClipsSound(capture, path, "1"));
  // Nearly all of the 5 s of 48 kHz stereo reached the device (the AAC
  // priming and the last partial period aside).
  const size_t heard = qorworkers::WithoutUnderruns(qortest::ReadFile(capture), 0).size();
  EXPECT_GE(heard, static_cast<size_t>(0.95 * kSeconds * 48000 * 4)) << "the sound was cut short";
}

// The host stops the player from the first-frame callback, which runs on
// its graphics thread inside the update call.
struct StopOnFirstFrame {
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> onUpdater{false};
  std::thread::id updater;
  static void Callback(void* user, int, int, int code) {
    auto* self = static_cast<StopOnFirstFrame*>(user);
    if (code != QOR_CODE_FIRST_FRAME) return;
    self->onUpdater = std::this_thread::get_id() == self->updater;
    QORReceiveStream_Stop();
    self->stopReturned = true;
  }
};

TEST(TextureRoad, StopFromTheFirstFrameCallbackReturns) {
  const PictureCase& c = texture_test::PictureCases()[0];
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  LogCapture log("tex_stop_in_callback");
  std::string url = "file://" + texture_test::StillClip(c);
  GlHost host;
  std::string why = host.Setup();
  ASSERT_TRUE(why.empty()) << why;
  StopOnFirstFrame probe;
  probe.updater = std::this_thread::get_id();
  ASSERT_EQ(QORReceiveStream_Start(url.c_str(), 5000, nullptr, nullptr, StopOnFirstFrame::Callback, &probe), 0);
  ASSERT_EQ(QORReceiveStream_SetVideoTextureForDisplay(host.Texture(), 17), 0);
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        QORReceiveStream_UpdateVideoImage();
        return probe.stopReturned.load();
      },
      20s, 0ms));
  EXPECT_TRUE(probe.onUpdater);
  EXPECT_EQ(QORReceiveStream_UpdateVideoImage(), -1) << "no player any more";
  EXPECT_TRUE(qortest::WaitUntil([&] { return log.Text().find("destroy player:") != std::string::npos; }, 10s));
}

}  // namespace
