// The sub-stream textures on a real OpenGL core context (Mesa's headless
// EGL): Y, U and V read back after upload against the ffmpeg command line's
// yuv420p output of the same frames, the textures made before the first
// frame, the host's own textures (before and after ours, and handed over
// while the render thread makes ours), pictures that change size, and the
// engine's unpack state.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decode_video.h"
#include "media_packets.h"
#include "platform/headless_gl.h"
#include "opengl/gl_functions.h"
#include "plugin/plugin_state.h"
#include "qortest/wait.h"
#include "video_clips.h"

namespace {

using tidewire::UploadMode;

// Every texture callback the decoders made, in order.
std::mutex g_callbackLock;
struct Reported {
  int index, width, height;
  uint64_t y, u, v;
};
std::vector<Reported> g_reported;

void RecordTextures(int index, int width, int height, int, uint64_t y, uint64_t u, uint64_t v) {
  std::lock_guard<std::mutex> lock(g_callbackLock);
  g_reported.push_back({index, width, height, y, u, v});
}

class TidewireTextures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &error);
    ASSERT_TRUE(m_gl) << error;
    ASSERT_TRUE(LoadGlFunctions());
    // Names a decoder of an earlier test listed belong to its context, not
    // to this one's (where the same numbers name this test's textures).
    tidewire::ForgetTexturesAwaitingDeletion();
    std::lock_guard<std::mutex> lock(g_callbackLock);
    g_reported.clear();
  }

  static std::vector<uint8_t> ReadTexture(GLuint texture, int* width = nullptr, int* height = nullptr) {
    GLint w = 0, h = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    if (width) *width = w;
    if (height) *height = h;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

  static GLuint HostTexture(int w, int h) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    return name;
  }

  // Render events until the decoder has a frame, then one upload; its pts.
  static int64_t UploadNext(DecodeVideo& decoder) {
    int64_t pts = -1;
    EXPECT_TRUE(qortest::WaitUntil(
        [&] {
          if (!decoder.hasDecodeFrame()) return false;
          pts = decoder.updateTexture(-1000);
          return pts >= 0;
        },
        std::chrono::seconds(90)));
    return pts;
  }

  static Reported Callback() {
    EXPECT_TRUE(qortest::WaitUntil([] {
      std::lock_guard<std::mutex> lock(g_callbackLock);
      return !g_reported.empty();
    }, std::chrono::seconds(30)));
    std::lock_guard<std::mutex> lock(g_callbackLock);
    return g_reported.empty() ? Reported{} : g_reported.front();
  }

  std::unique_ptr<qor_platform::HeadlessGl> m_gl;
};

struct ReadbackCase {
  const char* name;
  int width, height;
  UploadMode mode;
};
void PrintTo(const ReadbackCase& c, std::ostream* os) { *os << c.name; }

class TidewireTextureReadback : public TidewireTextures, public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(TidewireTextureReadback, PlanesEqualFfmpegYuv420p) {
  const ReadbackCase& c = GetParam();
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string path = twtest::VideoClip("tw_up_" + size + ".ts", size, 8);
  twtest::Packets clip = twtest::Demux(path, "video");
  const std::string raw = twtest::FfmpegRaw(path, {"-frames:v", "3", "-f", "rawvideo", "-pix_fmt", "yuv420p"});
  const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
  const size_t frameSize = static_cast<size_t>(c.width) * c.height + 2 * static_cast<size_t>(cw) * ch;
  ASSERT_GE(raw.size(), 3 * frameSize);

  DecodeVideo decoder(0, c.width, c.height, false, {}, &RecordTextures);
  decoder.setUploadMode(c.mode);
  for (const NaluInfo& item : clip.items) decoder.addNaluInfo(twtest::Copy(item));
  decoder.hasDecodeFrame();  // the first render event makes the textures
  Reported textures = Callback();
  ASSERT_NE(textures.y, 0u);
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_GE(UploadNext(decoder), 0);
    const uint8_t* want = reinterpret_cast<const uint8_t*>(raw.data()) + frame * frameSize;
    int w = 0, h = 0;
    std::vector<uint8_t> y = ReadTexture(static_cast<GLuint>(textures.y), &w, &h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), want)) << "Y of frame " << frame;
    std::vector<uint8_t> u = ReadTexture(static_cast<GLuint>(textures.u), &w, &h);
    ASSERT_EQ(w, cw);
    ASSERT_EQ(h, ch);
    EXPECT_TRUE(std::equal(u.begin(), u.end(), want + c.width * c.height)) << "U of frame " << frame;
    std::vector<uint8_t> v = ReadTexture(static_cast<GLuint>(textures.v));
    EXPECT_TRUE(std::equal(v.begin(), v.end(), want + c.width * c.height + cw * ch)) << "V of frame " << frame;
  }
  EXPECT_TRUE(decoder.takeNewFrameFlag());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

const ReadbackCase kReadbacks[] = {
    {"Odd1002x566RowLength", 1002, 566, UploadMode::kRowLength},
    {"Odd1002x566Packed", 1002, 566, UploadMode::kPackedCopy},
    {"Hd1920x1080RowLength", 1920, 1080, UploadMode::kRowLength},
    {"Hd1920x1080Packed", 1920, 1080, UploadMode::kPackedCopy},
    {"Camera3648x2280RowLength", 3648, 2280, UploadMode::kRowLength},
    {"Camera3648x2280Packed", 3648, 2280, UploadMode::kPackedCopy},
};
INSTANTIATE_TEST_SUITE_P(Sizes, TidewireTextureReadback, ::testing::ValuesIn(kReadbacks),
                         [](const ::testing::TestParamInfo<ReadbackCase>& info) { return info.param.name; });

TEST(TidewireTextureLayout, OddSizesAsFfmpegPacksThem) {
  const int sizes[][2] = {{1002, 566}, {1001, 565}, {3, 3}, {1, 1}, {3648, 2280}, {1920, 1081}};
  for (const auto& s : sizes) {
    int planes[4] = {};
    ptrdiff_t lines[4] = {};
    ASSERT_GE(av_image_fill_linesizes(reinterpret_cast<int*>(planes), AV_PIX_FMT_YUV420P, s[0]), 0);
    for (int i = 0; i < 4; ++i) lines[i] = planes[i];
    size_t sizesOut[4] = {};
    ASSERT_GE(av_image_fill_plane_sizes(sizesOut, AV_PIX_FMT_YUV420P, s[1], lines), 0);
    tidewire::PackedYuvLayout layout = tidewire::PackedYuv420Layout(s[0], s[1]);
    EXPECT_EQ(layout.chromaWidth, planes[1]);
    EXPECT_EQ(static_cast<size_t>(layout.uOffset), sizesOut[0]);
    EXPECT_EQ(static_cast<size_t>(layout.vOffset), sizesOut[0] + sizesOut[1]);
    EXPECT_EQ(layout.totalSize, av_image_get_buffer_size(AV_PIX_FMT_YUV420P, s[0], s[1], 1));
  }
}

TEST_F(TidewireTextures, MadeGreyBeforeTheFirstFrame) {
  // No packet: the textures come with the first render event, and the
  // decode thread reports them once they are all there.
  DecodeVideo decoder(2, 1002, 566, false, {}, &RecordTextures);
  EXPECT_FALSE(decoder.hasDecodeFrame());
  Reported textures = Callback();
  EXPECT_EQ(textures.index, 2);
  EXPECT_EQ(textures.width, 1002);
  EXPECT_EQ(textures.height, 566);
  ASSERT_NE(textures.u, 0u);
  ASSERT_NE(textures.v, 0u);
  int w = 0, h = 0;
  std::vector<uint8_t> u = ReadTexture(static_cast<GLuint>(textures.u), &w, &h);
  EXPECT_EQ(w, 501);
  EXPECT_EQ(h, 283);
  EXPECT_EQ(u, std::vector<uint8_t>(501 * 283, 128));
  EXPECT_EQ(ReadTexture(static_cast<GLuint>(textures.v)), std::vector<uint8_t>(501 * 283, 128));
  ReadTexture(static_cast<GLuint>(textures.y), &w, &h);
  EXPECT_EQ(w, 1002);
  EXPECT_EQ(h, 566);
}

TEST_F(TidewireTextures, HostTexturesBeforeTheFirstEvent) {
  const std::string path = twtest::VideoClip("tw_up_320x240.ts", "320x240", 8);
  twtest::Packets clip = twtest::Demux(path, "video");
  GLuint y = HostTexture(320, 240), u = HostTexture(160, 120), v = HostTexture(160, 120);
  {
    DecodeVideo decoder(0, 320, 240, false, {}, &RecordTextures);
    decoder.setTextureIds(y, u, v);
    for (const NaluInfo& item : clip.items) decoder.addNaluInfo(twtest::Copy(item));
    Reported reported = Callback();
    EXPECT_EQ(reported.y, y);
    EXPECT_EQ(reported.u, u);
    EXPECT_EQ(reported.v, v);
    ASSERT_GE(UploadNext(decoder), 0);
    std::vector<uint8_t> luma = ReadTexture(y);
    EXPECT_NE(luma, std::vector<uint8_t>(luma.size(), 0));  // the frame landed in the host's texture
    // Nothing of ours was made: the next name is the one after the host's.
    GLuint probe = 0;
    glGenTextures(1, &probe);
    EXPECT_EQ(probe, v + 1);
    glDeleteTextures(1, &probe);
  }
  // The decoder took the host's textures over: listed on destruction, gone
  // at the next render event.
  std::vector<uint32_t> listed = tidewire::TexturesAwaitingDeletion();
  EXPECT_EQ(listed, (std::vector<uint32_t>{y, u, v}));
  tidewire::DrainTexturesAwaitingDeletion();
  EXPECT_FALSE(glIsTexture(y));
  EXPECT_TRUE(tidewire::TexturesAwaitingDeletion().empty());
}

TEST_F(TidewireTextures, HostTexturesReplaceOursWithoutLeaking) {
  DecodeVideo decoder(0, 320, 240, false, {}, &RecordTextures);
  decoder.hasDecodeFrame();  // ours are made
  Reported ours = Callback();
  ASSERT_TRUE(glIsTexture(static_cast<GLuint>(ours.y)));
  GLuint y = HostTexture(320, 240), u = HostTexture(160, 120), v = HostTexture(160, 120);
  decoder.setTextureIds(y, u, v);
  decoder.hasDecodeFrame();  // ours go at the next render event
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(ours.y)));
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(ours.u)));
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(ours.v)));
  EXPECT_TRUE(glIsTexture(y));
}

TEST_F(TidewireTextures, HostHandsTexturesWhileTheRenderThreadMakesOurs) {
  // A script thread hands the host's textures over while render events run:
  // whichever comes first, the host's end up in use, ours never outlive the
  // next event, and the decode thread only ever reports a complete triple.
  for (int round = 0; round < 20; ++round) {
    g_reported.clear();
    GLuint y = HostTexture(64, 64), u = HostTexture(32, 32), v = HostTexture(32, 32);
    {
      DecodeVideo decoder(0, 64, 64, false, {}, &RecordTextures);
      std::atomic<bool> handed{false};
      std::thread host([&] {
        decoder.setTextureIds(y, u, v);
        handed = true;
      });
      while (!handed) decoder.hasDecodeFrame();
      decoder.hasDecodeFrame();
      host.join();
      Reported reported = Callback();
      EXPECT_TRUE((reported.y == y && reported.u == u && reported.v == v) ||
                  (reported.y && reported.u && reported.v && reported.y != y && reported.u != u && reported.v != v))
          << "round " << round << ": reported " << reported.y << "/" << reported.u << "/" << reported.v << ", host's "
          << y << "/" << u << "/" << v;
    }
    tidewire::DrainTexturesAwaitingDeletion();
    // Every texture of the round is gone: the host's (taken over) and ours.
    GLuint probe = 0;
    glGenTextures(1, &probe);
    for (GLuint name = 1; name < probe; ++name) EXPECT_FALSE(glIsTexture(name)) << "texture " << name << " left";
    glDeleteTextures(1, &probe);
  }
}

// Feeds `clip` with pts from `firstPts` on, 40 ms apart.
void Feed(DecodeVideo& decoder, const twtest::Packets& clip, int64_t firstPts) {
  for (size_t i = 0; i < clip.items.size(); ++i) {
    NaluPtr item = twtest::Copy(clip.items[i]);
    item->pts = firstPts + static_cast<int64_t>(i) * 40;
    decoder.addNaluInfo(std::move(item));
  }
}

TEST_F(TidewireTextures, PicturesOfAnotherSizeGetTexturesOfTheirSize) {
  const twtest::Packets small = twtest::Demux(twtest::VideoClip("tw_up_320x240.ts", "320x240", 8), "video");
  const twtest::Packets large = twtest::Demux(twtest::VideoClip("tw_up_640x360.ts", "640x360", 8), "video");
  auto reported = [] {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    return g_reported;
  };
  DecodeVideo decoder(0, 320, 240, false, {}, &RecordTextures);
  Feed(decoder, small, 1000);
  ASSERT_GE(UploadNext(decoder), 0);
  int w = 0, h = 0;
  EXPECT_FALSE(decoder.takeSizeChange(&w, &h));
  const Reported first = Callback();

  // The stream goes on at 640x360: new textures of that size, reported.
  Feed(decoder, large, 2000);
  int64_t pts = -1;
  ASSERT_TRUE(qortest::WaitUntil([&] {
    decoder.hasDecodeFrame();
    const int64_t shown = decoder.updateTexture(-1000);
    if (shown >= 2000) pts = shown;
    return pts >= 0 && reported().size() == 2;
  }, std::chrono::seconds(90)));
  const Reported second = reported()[1];
  EXPECT_EQ(second.width, 640);
  EXPECT_EQ(second.height, 360);
  EXPECT_NE(second.y, first.y);
  ReadTexture(static_cast<GLuint>(second.y), &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  ReadTexture(static_cast<GLuint>(second.u), &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  ASSERT_TRUE(decoder.takeSizeChange(&w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  EXPECT_FALSE(decoder.takeSizeChange(&w, &h));  // once
  EXPECT_EQ(decoder.width(), 640);
  // The host may still draw the old textures until it has switched.
  EXPECT_TRUE(glIsTexture(static_cast<GLuint>(first.y)));

  // And back: the first textures go, the second stay until the next change.
  Feed(decoder, small, 3000);
  ASSERT_TRUE(qortest::WaitUntil([&] {
    decoder.hasDecodeFrame();
    decoder.updateTexture(-1000);
    return reported().size() == 3;
  }, std::chrono::seconds(90)));
  decoder.hasDecodeFrame();
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(first.y)));
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(first.v)));
  EXPECT_TRUE(glIsTexture(static_cast<GLuint>(second.y)));
  EXPECT_EQ(reported()[2].width, 320);
}

TEST_F(TidewireTextures, HostTexturesOfTheOldSizeAreNotUploadedInto) {
  const twtest::Packets large = twtest::Demux(twtest::VideoClip("tw_up_640x360.ts", "640x360", 8), "video");
  GLuint y = HostTexture(320, 240), u = HostTexture(160, 120), v = HostTexture(160, 120);
  const std::vector<uint8_t> before(320 * 240, 0);
  DecodeVideo decoder(0, 320, 240, false, {}, &RecordTextures);
  decoder.setTextureIds(y, u, v);
  Feed(decoder, large, 1000);
  // The host hears the new size with its own textures, which stay as they
  // were: nothing lands top-left in them.
  ASSERT_TRUE(qortest::WaitUntil([&] {
    decoder.hasDecodeFrame();
    decoder.updateTexture(-1000);
    std::lock_guard<std::mutex> lock(g_callbackLock);
    return g_reported.size() == 2;
  }, std::chrono::seconds(90)));
  {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    EXPECT_EQ(g_reported[1].width, 640);
    EXPECT_EQ(g_reported[1].y, y);
  }
  glBindTexture(GL_TEXTURE_2D, y);
  std::vector<uint8_t> zero(320 * 240, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 320, 240, GL_RED, GL_UNSIGNED_BYTE, zero.data());
  UploadNext(decoder);  // due and taken from its slot, but not uploaded
  EXPECT_EQ(ReadTexture(y), zero);
  // Textures of the new size from the host: the frames go there.
  GLuint y2 = HostTexture(640, 360), u2 = HostTexture(320, 180), v2 = HostTexture(320, 180);
  decoder.setTextureIds(y2, u2, v2);
  Feed(decoder, large, 5000);
  ASSERT_GE(UploadNext(decoder), 0);
  const std::vector<uint8_t> luma = ReadTexture(y2);
  EXPECT_NE(luma, std::vector<uint8_t>(luma.size(), 0));
}

TEST_F(TidewireTextures, EngineUnpackStateIsRestored) {
  const std::string path = twtest::VideoClip("tw_up_1002x566.ts", "1002x566", 8);
  twtest::Packets clip = twtest::Demux(path, "video");
  const std::string raw = twtest::FfmpegRaw(path, {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
  // The engine's state: 8-byte alignment, a row length, a texture bound
  // and a pixel-unpack buffer left bound.
  GLuint engineTexture = HostTexture(4, 4);
  glBindTexture(GL_TEXTURE_2D, engineTexture);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 64, nullptr, GL_STREAM_DRAW);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);

  DecodeVideo decoder(0, 1002, 566, false, {}, &RecordTextures);
  for (const NaluInfo& item : clip.items) decoder.addNaluInfo(twtest::Copy(item));
  ASSERT_GE(UploadNext(decoder), 0);

  GLint value = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 8);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
  EXPECT_EQ(value, 3);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
  EXPECT_EQ(static_cast<GLuint>(value), buffer);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
  EXPECT_EQ(static_cast<GLuint>(value), engineTexture);

  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  Reported textures = Callback();
  std::vector<uint8_t> u = ReadTexture(static_cast<GLuint>(textures.u));
  EXPECT_TRUE(std::equal(u.begin(), u.end(), reinterpret_cast<const uint8_t*>(raw.data()) + 1002 * 566));
}

}  // namespace
