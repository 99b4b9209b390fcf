// The SDL2 audio output: ring arithmetic, what SDL's disk driver actually
// played, a device that cannot open, and two outputs in one process.
// Each test case runs in its own process, so the SDL driver chosen through
// the environment is fresh in every case.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/sdl_audio_render.h"
#include "device_capture.h"
#include "log_capture.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using qortest_log::LogCapture;

struct CapacityCase {
  int samplerate, channels, bits;
  int32_t capacity;
};

class QorWorkersRingCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(QorWorkersRingCapacity, HundredMillisecondsOrFourCallbackPeriods) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(CQorSDLAudioRender::RingCapacity(c.samplerate, c.channels, c.bits), c.capacity);
}

const CapacityCase kCapacityCases[] = {
    {44100, 2, 16, 17640},  // 100 ms
    {48000, 2, 16, 19200},  // 100 ms
    {48000, 6, 16, 57600},  // 100 ms of 5.1: an AC3 block of 18432 bytes fits
    {8000, 1, 16, 8192},    // 100 ms would be 1600: below one 2048-byte callback period
    {22050, 1, 16, 8192},   // an MP3 block of 1152 samples (2304 bytes) fits
    {0, 2, 16, 0},
    {48000, 0, 16, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorWorkersRingCapacity, ::testing::ValuesIn(kCapacityCases));

std::unique_ptr<QorAudioRing> MakeRing(int32_t capacity) {
  auto ring = std::make_unique<QorAudioRing>();
  ring->capacity = capacity;
  ring->data.reset(new uint8_t[capacity]);
  return ring;
}

TEST(QorWorkersRing, FullAndEmptyLimits) {
  auto ringPtr = MakeRing(17640);
  QorAudioRing& ring = *ringPtr;
  std::vector<uint8_t> block(17640, 7);
  EXPECT_FALSE(ring.Write(block.data(), 17640)) << "capacity bytes never fit";
  EXPECT_TRUE(ring.Write(block.data(), 17639)) << "capacity - 1 bytes fit an empty ring";
  EXPECT_EQ(ring.Free(), 0);
  EXPECT_FALSE(ring.Write(block.data(), 1));
}

TEST(QorWorkersRing, ShortQueueGivesNothingAndKeepsIt) {
  auto ringPtr = MakeRing(8192);
  QorAudioRing& ring = *ringPtr;
  std::vector<uint8_t> in(4095, 9);
  ASSERT_TRUE(ring.Write(in.data(), 4095));
  std::vector<uint8_t> out(4096, 1);
  EXPECT_FALSE(ring.Read(out.data(), 4096));
  EXPECT_EQ(ring.Filled(), 4095);
  EXPECT_TRUE(ring.Read(out.data(), 4095));
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 4095), 0);
}

TEST(QorWorkersRing, WrapSplitsCopiesAndKeepsOrder) {
  auto ringPtr = MakeRing(1000);
  QorAudioRing& ring = *ringPtr;
  std::vector<uint8_t> first(900);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> sink(900);
  ASSERT_TRUE(ring.Write(first.data(), 900));
  ASSERT_TRUE(ring.Read(sink.data(), 900));
  std::vector<uint8_t> second(300);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(200 + i);
  ASSERT_TRUE(ring.Write(second.data(), 300));
  EXPECT_EQ(ring.writePos.load(), 200) << "the write continues at the start of the ring";
  std::vector<uint8_t> out(300);
  ASSERT_TRUE(ring.Read(out.data(), 300));
  EXPECT_EQ(out, second);
  EXPECT_EQ(ring.Filled(), 0);
}

// A recognisable stream of samples that is never silent.
std::vector<uint8_t> Pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i += 2) {
    int16_t s = static_cast<int16_t>(1 + (i / 2) % 30000);
    std::memcpy(&v[i], &s, 2);
  }
  return v;
}

// Index of the first non-zero byte.
size_t LeadingSilence(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return i & ~static_cast<size_t>(1);
}

// The silence of an underrun is cut out in whole frames: quiet samples on
// its edges, whose bytes are zero too, stay, and every later sample keeps
// its place in its frame.
TEST(QorWorkersCapture, UnderrunSilenceIsCutInWholeFrames) {
  const std::string silence(4096, '\0');
  const std::string loud("\x11\x22\x33\x44", 4);
  struct Case {
    const char* name;
    std::string before, after;  // the frames on each side of the silence
  } cases[] = {
      {"LoudEdges", loud, loud},
      // A quiet last sample (0x0012: bytes 12 00) before the silence.
      {"QuietBefore", loud + std::string("\x34\x12\x12\x00", 4), loud},
      // A quiet first sample (0x1200: bytes 00 12) after it.
      {"QuietAfter", loud, std::string("\x00\x12\x34\x12", 4) + loud},
      {"QuietBoth", std::string("\x00\x00\x12\x00", 4), std::string("\x00\x00\x00\x12", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qorworkers::WithoutUnderruns(c.before + silence + c.after, 0), c.before + c.after) << c.name;
    // A run shorter than a period is sound.
    const std::string shortRun(100, '\0');
    EXPECT_EQ(qorworkers::WithoutUnderruns(c.before + shortRun + c.after, 0), c.before + shortRun + c.after) << c.name;
  }
}

TEST(QorWorkersSdlAudio, DiskDriverPlaysExactlyWhatWasRendered) {
  LogCapture log("qw_sdl_disk");
  qortest::TempDir dir("sdl_disk");
  std::string capture = dir / "played.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);

  // Blocks of odd sizes, some larger than a callback period, so the ring
  // wraps at every possible offset.
  // About a second of 48 kHz stereo, a whole number of 1024-sample callback
  // periods: the callback takes only whole periods, so a shorter tail would
  // wait in the ring for more.
  std::vector<uint8_t> pcm = Pattern(47 * 4096);
  {
    CQorSDLAudioRender render;
    ASSERT_EQ(render.Init(48000, 2, 16), 0);
    ASSERT_TRUE(render.DeviceOpen());
    const int sizes[] = {4096, 6000, 1024, 8192, 3000};
    size_t offset = 0;
    for (int i = 0; offset < pcm.size(); ++i) {
      int size = static_cast<int>(std::min<size_t>(sizes[i % 5], pcm.size() - offset));
      ASSERT_EQ(render.Render(pcm.data() + offset, size), 0);
      offset += static_cast<size_t>(size);
    }
    // Let the device play out the ring and write it before closing.
    ASSERT_TRUE(qortest::WaitUntil(
        [&] {
          std::string written = qortest::ReadFile(capture);
          return render.Ring()->Filled() == 0 &&
                 qorworkers::WithoutUnderruns(written, LeadingSilence(written)).size() >= pcm.size();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10)));
    render.Close();
  }
  std::string captured = qortest::ReadFile(capture);
  // Where the device ran dry (this thread kept from running by a loaded
  // machine) it wrote silence; the pattern itself holds no zero sample.
  std::string played = qorworkers::WithoutUnderruns(captured, LeadingSilence(captured));
  ASSERT_GE(played.size(), pcm.size());
  EXPECT_EQ(std::memcmp(played.data(), pcm.data(), pcm.size()), 0)
      << "no lost block and no ring-wrap corruption in what the device played";
  EXPECT_EQ(log.Text().find("drop the audio data"), std::string::npos);
}

TEST(QorWorkersSdlAudio, DeviceThatCannotOpenPacesAndDropsWithFewWarnings) {
  LogCapture log("qw_sdl_noopen");
  ::setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  CQorSDLAudioRender render;
  ASSERT_EQ(render.Init(48000, 2, 16), 0) << "a device that does not open is not a failure";
  EXPECT_FALSE(render.DeviceOpen());
  std::vector<uint8_t> block = Pattern(192);  // 1 ms at 48 kHz stereo
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 120; ++i) EXPECT_EQ(render.Render(block.data(), 192), 0);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Each dropped block still takes its own duration (a lower bound only).
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 120 * 1000);
  size_t warnings = 0;
  for (const std::string& m : log.Messages())
    if (m.find("drop the audio data") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 3u) << "first drop, then every 50th";
  EXPECT_NE(log.Text().find("open audio device failed"), std::string::npos);
}

// How long Render waits for room: never less than a device period and a
// half of slack, so a working device always frees room in time (8 kHz pulls
// every 128 ms; 110 ms was too short and dropped blocks a device would have
// taken).
struct WaitCase {
  int samplerate;
  int64_t waitUs;
};
class QorWorkersRenderWait : public ::testing::TestWithParam<WaitCase> {};
TEST_P(QorWorkersRenderWait, CoversTheDevicePeriod) {
  const WaitCase c = GetParam();
  EXPECT_EQ(CQorSDLAudioRender::RenderWaitUs(c.samplerate), c.waitUs);
  if (c.samplerate > 0) EXPECT_GE(c.waitUs, 2 * 1024 * 1000000LL / c.samplerate);
}
INSTANTIATE_TEST_SUITE_P(Cases, QorWorkersRenderWait,
                         ::testing::Values(WaitCase{8000, 384000}, WaitCase{11025, 278637}, WaitCase{16000, 192000},
                                           WaitCase{22050, 139317}, WaitCase{32000, 110000},
                                           WaitCase{44100, 110000}, WaitCase{48000, 110000}, WaitCase{0, 110000}));

// The byte being heard: the periods the device took, less what of the last
// one has not played yet (48 kHz stereo: 192 bytes a millisecond).
struct HeardCase {
  const char* name;
  int64_t taken, lastPeriod, lastTakeUs, nowUs, heard;
};
class QorWorkersHeardAt : public ::testing::TestWithParam<HeardCase> {};
TEST_P(QorWorkersHeardAt, TakenLessTheUnplayedPartOfThePeriod) {
  const HeardCase c = GetParam();
  EXPECT_EQ(CQorSDLAudioRender::HeardAt(c.taken, c.lastPeriod, c.lastTakeUs, c.nowUs, 192000), c.heard) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Cases, QorWorkersHeardAt,
                         ::testing::Values(HeardCase{"nothing taken", 0, 0, 0, 5000, 0},
                                           HeardCase{"period just taken", 8192, 4096, 1000000, 1000000, 4096},
                                           HeardCase{"10 ms into it", 8192, 4096, 1000000, 1010000, 4096 + 1920},
                                           HeardCase{"past its length", 8192, 4096, 1000000, 1500000, 8192},
                                           HeardCase{"clock behind", 8192, 4096, 1000000, 900000, 4096}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(QorWorkersSdlAudio, FullRingDropsBlockAfterRetries) {
  LogCapture log("qw_sdl_full");
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  CQorSDLAudioRender render;
  ASSERT_EQ(render.Init(48000, 2, 16), 0);
  ASSERT_TRUE(render.DeviceOpen());
  std::vector<uint8_t> tooBig = Pattern(19200);  // the whole capacity never fits
  EXPECT_EQ(render.Render(tooBig.data(), 19200), 0);
  EXPECT_NE(log.Text().find("audio buffer is full, drop the audio data:19200"), std::string::npos);
}

TEST(QorWorkersSdlAudio, ClosingAnOutputWithoutTheDeviceLeavesTheOwnerPlaying) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto* owner = new CQorSDLAudioRender();
  ASSERT_EQ(owner->Init(48000, 2, 16), 0);
  ASSERT_TRUE(owner->DeviceOpen());
  auto* second = new CQorSDLAudioRender();
  ASSERT_EQ(second->Init(44100, 2, 16), 0);
  EXPECT_FALSE(second->DeviceOpen()) << "SDL has one device per process";
  second->Close();
  delete second;
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the owner still holds the audio subsystem";

  // The owner's device still pulls from its ring.
  std::vector<uint8_t> block = Pattern(8192);
  ASSERT_EQ(owner->Render(block.data(), 8192), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return owner->Ring()->Filled() == 0; }, std::chrono::seconds(30)));
  delete owner;
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the last output lets the subsystem go";
}

}  // namespace
