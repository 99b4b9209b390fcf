// The plug-in's process-wide objects and the receiver's pure rules, linked
// in (the export layer compiled into this program): textures awaiting
// deletion drained by the render event with a real OpenGL context, the
// protocol codes of a URL, the input rate, the decoder entries.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include "Tidewire/tidewire.h"
#include "platform/headless_gl.h"
#include "opengl/gl_functions.h"
#include "plugin/plugin_state.h"
#include "receiver/decode_util.h"
#include "decoder/decode_video_base.h"
#include "receiver/video_decoder_slots.h"

namespace {

// Destroyed decoders leave their texture names in the list; the next update
// event deletes them, whether or not a receiver or decoder is left.
TEST(TidewirePlugin, UpdateEventDeletesListedTexturesWithoutADecoder) {
  std::string error;
  auto gl = qor_platform::HeadlessGl::Create(qor_platform::HeadlessGl::Profile::kCore, 3, 3, &error);
  ASSERT_TRUE(gl) << error;
  ASSERT_TRUE(LoadGlFunctions());
  GLuint names[3] = {0, 0, 0};
  Gl().GenTextures(3, names);
  for (GLuint name : names) {
    Gl().BindTexture(GL_TEXTURE_2D, name);
    Gl().TexImage2D(GL_TEXTURE_2D, 0, GL_RED, 4, 4, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_TRUE(glIsTexture(name));
  }
  Gl().BindTexture(GL_TEXTURE_2D, 0);
  tidewire::ListTexturesForDeletion(std::vector<uint32_t>(names, names + 3));
  UnityRenderingEvent event = GetRenderEventFunc();
  event(0);  // another id: nothing
  for (GLuint name : names) EXPECT_TRUE(glIsTexture(name));
  event(kUpdateTextureEvent);
  for (GLuint name : names) EXPECT_FALSE(glIsTexture(name));
  EXPECT_TRUE(tidewire::TexturesAwaitingDeletion().empty());
}

TEST(TidewirePlugin, ProtocolOfUrl) {
  const struct {
    const char* url;
    int code;
  } cases[] = {
      {"rtmp://10.0.0.1/live/cam", kProtocolRtmp},
      {"rtsp://10.0.0.1/cam", kProtocolRtsp},
      {"https://cdn.example/live.flv", kProtocolHttps},
      {"http://cdn.example/live.flv", kProtocolHttp},
      {"/media/clip.mp4", kProtocolRtmp},
      {"srt://10.0.0.1:9000", kProtocolRtmp},
      // Anywhere in the URL, in the order of the tests.
      {"http://proxy.example/rtmp://10.0.0.1/live", kProtocolRtmp},
      {"http://proxy.example/?u=https://x", kProtocolHttps},
  };
  for (const auto& c : cases) EXPECT_EQ(ProtocolOfUrl(c.url), c.code) << c.url;
}

TEST(TidewirePlugin, InputRate) {
  const struct {
    int64_t bytes, elapsedMs, rate;
  } cases[] = {
      {2000000, 1000, 2000000}, {2002000, 1001, 2000000}, {0, 1500, 0}, {1, 1001, 0}, {3000, 0, 0},
      {int64_t{1} << 40, 1001, static_cast<int64_t>((uint64_t{1} << 40) * 1000 / 1001)},
  };
  for (const auto& c : cases) EXPECT_EQ(InputRate(c.bytes, c.elapsedMs), c.rate) << c.bytes << "/" << c.elapsedMs;
}

class FakeDecoder : public DecodeVideoBase {
 public:
  explicit FakeDecoder(int* destroyed) : DecodeVideoBase(0, 16, 16, false, {}, nullptr), m_destroyed(destroyed) {}
  ~FakeDecoder() override { ++*m_destroyed; }
  void run() override {}
  int64_t updateTexture(int64_t) override { return -3; }
  bool hasDecodeFrame() override { return false; }
  void dropBuff() override {}
  bool isBufferEmpty() override { return true; }

 private:
  int* m_destroyed;
};

// The entries are sized once (at most four), each filled once; an index
// outside or a taken entry refuses the decoder.
TEST(TidewirePlugin, DecoderEntries) {
  int destroyed = 0;
  VideoDecoderSlots slots;
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(slots.at(0), nullptr);
  EXPECT_FALSE(slots.resize(0));
  EXPECT_TRUE(slots.resize(6));
  EXPECT_EQ(slots.size(), kMaxSubStreams);
  EXPECT_FALSE(slots.resize(2));
  EXPECT_TRUE(slots.publish(1, std::make_unique<FakeDecoder>(&destroyed)));
  EXPECT_FALSE(slots.publish(1, std::make_unique<FakeDecoder>(&destroyed)));
  EXPECT_FALSE(slots.publish(4, std::make_unique<FakeDecoder>(&destroyed)));
  EXPECT_FALSE(slots.publish(-1, std::make_unique<FakeDecoder>(&destroyed)));
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(slots.at(0), nullptr);
  EXPECT_NE(slots.at(1), nullptr);
  EXPECT_EQ(slots.at(4), nullptr);
  slots.clear();
  EXPECT_EQ(destroyed, 4);
  EXPECT_TRUE(slots.empty());
}

}  // namespace
