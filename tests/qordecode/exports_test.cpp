// qordecode through its exports, as the player core calls them, over the
// real Media SDK dispatcher and the test runtime (libmfx-gen.so.1.2 on the
// library search path, see runtime_env.cpp). Frames are checked against
// ffmpeg's own decode (framemd5 of NV12).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decode_media.h"
#include "log_capture.h"
#include "qordecode/qordecode.h"
#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/wait.h"

namespace {

using qdtest::Clip;
using qdtest::FrameSum;
using qdtest::Packet;
using std::chrono::milliseconds;

// QOR_FAKE_MFX for sessions opened while it lives (the runtime reads it at
// session start).
class RuntimeFaults {
 public:
  explicit RuntimeFaults(const std::string& faults) { setenv("QOR_FAKE_MFX", faults.c_str(), 1); }
  ~RuntimeFaults() { unsetenv("QOR_FAKE_MFX"); }
};

class Handle {
 public:
  Handle() : m_handle(qor_decode_create()) {}
  ~Handle() {
    if (m_handle) qor_decode_deinit(m_handle);
  }
  int Init(const Clip& clip, int hw = 1, int mem = 0, int id = 0) {
    return qor_decode_init(id, clip.codec, hw, mem, clip.width, clip.height, 25, nullptr, 0, m_handle);
  }
  int Put(const Packet& p, int64_t offsetUs = 0) {
    return qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()),
                               p.ptsUs + offsetUs, m_handle);
  }
  int Put(unsigned char* data, int len, int64_t pts) { return qor_decode_put_data(data, len, pts, m_handle); }
  // One get into a buffer of `capacity` bytes; a frame goes to *frame.
  int Get(int capacity, FrameSum* frame, int* length = nullptr) {
    m_buffer.resize(static_cast<size_t>(std::max(capacity, 1)));
    int size = capacity;
    int format = -1;
    uint64_t pts = 0;
    uint16_t type = 7;
    int r = qor_decode_get_yuv_nv12(m_buffer.data(), &size, &format, pts, type, m_handle);
    if (r == 0) {
      EXPECT_EQ(format, 0);
      EXPECT_EQ(type, 0);
      frame->ptsUs = static_cast<int64_t>(pts);
      frame->md5 = qdtest::Md5Hex(m_buffer.data(), static_cast<size_t>(size));
      if (length) *length = size;
    }
    return r;
  }
  // Takes every frame that is ready; the result that ended it.
  int TakeReady(int capacity, std::vector<FrameSum>* frames) {
    for (;;) {
      FrameSum f;
      int r = Get(capacity, &f);
      if (r != 0) return r;
      frames->push_back(f);
    }
  }
  // Requests the flush and takes frames until it completes (bounded).
  bool Drain(int capacity, std::vector<FrameSum>* frames) {
    if (qor_decode_put_data(nullptr, 0, -1, m_handle) != 0) return false;
    return qortest::WaitUntil(
        [&] {
          int r = TakeReady(capacity, frames);
          return r == 1;
        },
        milliseconds(60000), milliseconds(1));
  }
  void* Raw() const { return m_handle; }

 private:
  void* m_handle;
  std::vector<uint8_t> m_buffer;
};

int FrameBytes(const Clip& clip) { return clip.width * clip.height * 3 / 2; }

struct Decoded {
  std::vector<FrameSum> frames;
  size_t beforeFlush = 0;  // frames handed out before the flush request
  bool flushCompleted = false;
};

// The player's way: every packet in, every ready frame out, then the flush.
Decoded DecodeClip(Handle& h, const Clip& clip, const std::vector<Packet>& packets) {
  Decoded d;
  for (const Packet& p : packets) {
    EXPECT_EQ(h.Put(p), 0);
    h.TakeReady(FrameBytes(clip), &d.frames);
  }
  d.beforeFlush = d.frames.size();
  d.flushCompleted = h.Drain(FrameBytes(clip), &d.frames);
  return d;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ------------------------------------------------------------ frames

struct ClipCase {
  const char* name;
  Clip (*make)();
  const char* faults = "";
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class QordecodeFramesMatchFfmpeg : public ::testing::TestWithParam<ClipCase> {};

// Every frame, in display order, with its pts, bit-exact against ffmpeg's
// NV12; the B-frame tail comes out of the drain, and after the flush the
// handle decodes the stream again from the start.
TEST_P(QordecodeFramesMatchFfmpeg, ThroughTheExports) {
  RuntimeFaults faults(GetParam().faults);
  Clip clip = GetParam().make();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  ASSERT_FALSE(packets.empty());
  ASSERT_FALSE(expected.empty());

  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  Decoded first = DecodeClip(h, clip, packets);
  EXPECT_TRUE(first.flushCompleted);
  EXPECT_EQ(qdtest::Diff(expected, first.frames), "");
  EXPECT_LT(first.beforeFlush, first.frames.size()) << "the drain gave no frame: the B-frame tail";

  Decoded again = DecodeClip(h, clip, packets);
  EXPECT_TRUE(again.flushCompleted);
  EXPECT_EQ(qdtest::Diff(expected, again.frames), "");
}

INSTANTIATE_TEST_SUITE_P(Clips, QordecodeFramesMatchFfmpeg,
                         ::testing::Values(ClipCase{"h264_bframes", qdtest::H264BFrames},
                                           ClipCase{"hevc_bframes", qdtest::HevcBFrames},
                                           ClipCase{"h264_640x360", qdtest::H264Cropped},
                                           ClipCase{"hevc_640x360", qdtest::HevcCropped},
                                           // The runtime keeps an access unit until its end arrives;
                                           // the flush hands over the last one as the end of the stream.
                                           ClipCase{"h264_bframes_tail_held", qdtest::H264BFrames, "hold_tail=1"},
                                           ClipCase{"hevc_bframes_tail_held", qdtest::HevcBFrames, "hold_tail=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flush ends once the decoder is empty, not once the last packet's pts
// has been seen: a last picture that never arrives (its sync fails) or that
// is dropped for want of room does not leave the drain running forever.
TEST(QordecodeDrain, CompletesWhenTheLastPictureIsLost) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  ASSERT_EQ(expected.size(), 75u);

  {
    RuntimeFaults faults("sync_fail=75");
    Handle h;
    ASSERT_EQ(h.Init(clip), 0);
    Decoded d = DecodeClip(h, clip, packets);
    EXPECT_TRUE(d.flushCompleted);
    std::vector<FrameSum> lessLast(expected.begin(), expected.end() - 1);
    EXPECT_EQ(qdtest::Diff(lessLast, d.frames), "");
  }
  {
    // Everything but the last frame is taken in time; the last one meets a
    // buffer that is too small and is dropped (-2).
    Handle h;
    ASSERT_EQ(h.Init(clip), 0);
    std::vector<FrameSum> frames;
    for (const Packet& p : packets) {
      ASSERT_EQ(h.Put(p), 0);
      h.TakeReady(FrameBytes(clip), &frames);
    }
    ASSERT_EQ(h.Put(nullptr, 0, -1), 0);
    int dropped = 0;
    bool done = qortest::WaitUntil(
        [&] {
          FrameSum f;
          int capacity = frames.size() + 1 == expected.size() ? FrameBytes(clip) - 1 : FrameBytes(clip);
          int r = h.Get(capacity, &f);
          if (r == 0) frames.push_back(f);
          if (r == -2) ++dropped;
          return r == 1;
        },
        milliseconds(60000), milliseconds(1));
    EXPECT_TRUE(done);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(frames.size(), expected.size() - 1);
  }
}

// After a reset nothing decoded before it is handed out: every frame comes
// from a packet put after the last reset (each stretch gets pts of its own),
// and its picture is the one ffmpeg decodes for that pts.
class QordecodeReset : public ::testing::TestWithParam<const char*> {};

TEST_P(QordecodeReset, RandomResetsNeverHandOutAStalePts) {
  RuntimeFaults faults(GetParam());
  Clip clip = qdtest::H264Long();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  ASSERT_GT(packets.size(), 100u);
  std::map<int64_t, std::string> md5ByPts;
  for (const FrameSum& f : expected) md5ByPts[f.ptsUs] = f.md5;
  std::vector<size_t> keys;
  for (size_t i = 0; i < packets.size(); ++i)
    if (packets[i].key) keys.push_back(i);
  ASSERT_GT(keys.size(), 5u);

  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  std::mt19937 rng(20240611);
  size_t pos = 0;
  int handedOut = 0;
  for (int stretch = 0; stretch < 40; ++stretch) {
    const int64_t offset = static_cast<int64_t>(stretch) * 1000000000LL;
    std::set<int64_t> putSinceReset;
    std::vector<FrameSum> frames;
    size_t count = 1 + rng() % 30;
    for (size_t i = 0; i < count && pos < packets.size(); ++i, ++pos) {
      ASSERT_EQ(h.Put(packets[pos], offset), 0);
      putSinceReset.insert(packets[pos].ptsUs + offset);
      h.TakeReady(FrameBytes(clip), &frames);
    }
    for (const FrameSum& f : frames) {
      ASSERT_TRUE(putSinceReset.count(f.ptsUs)) << "stretch " << stretch << " handed out pts " << f.ptsUs;
      EXPECT_EQ(f.md5, md5ByPts[f.ptsUs - offset]) << "pts " << f.ptsUs - offset;
    }
    handedOut += static_cast<int>(frames.size());
    ASSERT_EQ(h.Put(nullptr, 0, packets[keys[stretch % keys.size()]].ptsUs), 1);
    FrameSum none;
    EXPECT_EQ(h.Get(FrameBytes(clip), &none), -1) << "a frame survived the reset";
    pos = keys[rng() % keys.size()];
  }
  EXPECT_GT(handedOut, 100);
}

// As it comes, and as a hardware runtime takes it: the last access unit of
// the input waits in the bitstream until its end arrives, and a reset must
// not let it through.
INSTANTIATE_TEST_SUITE_P(Input, QordecodeReset, ::testing::Values("", "hold_tail=1"),
                         [](const auto& info) { return std::string(*info.param ? "tail_held" : "all_taken"); });

// ------------------------------------------------------------ runtime faults

enum class FrameCheck {
  kAll,            // every frame, bit-exact
  kAllButPicture,  // every frame but the param-th picture of the output
  kLastGop,        // decoding went on: the frames of the last key-frame interval are exact
  kNoInit          // init fails
};

struct FaultCase {
  const char* name;
  const char* faults;
  int hw;
  int initResult;
  const char* logLine;  // a message the log must hold, or ""
  FrameCheck check;
  int param;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class QordecodeRuntimeFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(QordecodeRuntimeFault, IsHandledAsTheDecoderExpects) {
  const FaultCase& c = GetParam();
  qortest_log::LogCapture log(std::string("qordecode_fault_") + c.name);
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  ASSERT_EQ(expected.size(), 75u);
  RuntimeFaults faults(c.faults);
  Handle h;
  ASSERT_EQ(h.Init(clip, c.hw), c.initResult);
  if (c.check == FrameCheck::kNoInit) {
    Packet p = packets[0];
    EXPECT_EQ(h.Put(p), -1);
  } else {
    Decoded d = DecodeClip(h, clip, packets);
    EXPECT_TRUE(d.flushCompleted);
    switch (c.check) {
      case FrameCheck::kAll:
        EXPECT_EQ(qdtest::Diff(expected, d.frames), "");
        break;
      case FrameCheck::kAllButPicture: {
        std::vector<FrameSum> less = expected;
        less.erase(less.begin() + (c.param - 1));
        EXPECT_EQ(qdtest::Diff(less, d.frames), "");
        break;
      }
      case FrameCheck::kLastGop: {
        std::vector<FrameSum> tail(expected.end() - 25, expected.end());
        ASSERT_GE(d.frames.size(), tail.size());
        std::vector<FrameSum> got(d.frames.end() - 25, d.frames.end());
        EXPECT_EQ(qdtest::Diff(tail, got), "");
        break;
      }
      case FrameCheck::kNoInit:
        break;
    }
  }
  if (*c.logLine) EXPECT_TRUE(Contains(log.Messages(), c.logLine)) << "no \"" << c.logLine << "\" in\n" << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QordecodeRuntimeFault,
    ::testing::Values(
        FaultCase{"none", "", 1, 0, "MediaSDK version: 1.35", FrameCheck::kAll, 0},
        FaultCase{"software_session", "", 0, 0, "", FrameCheck::kAll, 0},
        FaultCase{"device_busy", "busy=2", 1, 0, "", FrameCheck::kAll, 0},
        FaultCase{"more_surface", "more_surface=3", 1, 0, "", FrameCheck::kAll, 0},
        FaultCase{"few_surfaces", "suggest=0,hold=17", 1, 0, "zerin decode->response.NumFrameActual:18",
                  FrameCheck::kAll, 0},
        FaultCase{"five_surfaces_suggested", "suggest=5", 1, 0, "zerin decode->response.NumFrameActual:22",
                  FrameCheck::kAll, 0},
        FaultCase{"corrupt_packet", "corrupt=5", 1, 0, "decode_running exit[-16]", FrameCheck::kLastGop, 0},
        FaultCase{"failed_sync", "sync_fail=9", 1, 0, "", FrameCheck::kAllButPicture, 9},
        FaultCase{"not_hardware", "impl=software", 1, -1, "don't support intel hardware decoder:1",
                  FrameCheck::kNoInit, 0},
        FaultCase{"no_session", "init=fail", 1, -1, "init session with hardware flag failed:-3", FrameCheck::kNoInit,
                  0},
        FaultCase{"no_software_session", "init=fail", 0, -1, "can't support intel decoder:-3", FrameCheck::kNoInit,
                  0},
        FaultCase{"decoder_init", "decode_init=-15", 1, -15, "MFXVideoDECODE::Init failed:-15", FrameCheck::kNoInit,
                  0},
        FaultCase{"surface_query", "query_iosurf=-4", 1, -4, "alloc frames failed:-4", FrameCheck::kNoInit, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A corrupt packet is logged with the runtime's status, and the loop starts
// again on the data that follows.
TEST(QordecodeRuntimeFaultLog, CorruptPacketNamesTheStatus) {
  qortest_log::LogCapture log("qordecode_corrupt_log");
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  RuntimeFaults faults("corrupt=5");
  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  Decoded d = DecodeClip(h, clip, packets);
  EXPECT_TRUE(d.flushCompleted);
  std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(Count(lines, "DecodeFrameAsync failed[-16]"), 1);
  EXPECT_EQ(Count(lines, "decode_running exit[-16]"), 1);
}

// A device that stays busy: the retry lets go of the input lock and watches
// for the stop, so a put that waits for the decoder gives up after its bound
// and deinit ends the decode thread.
TEST(QordecodeDeviceBusy, RetryHonoursStopAndPutIsBounded) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  RuntimeFaults faults("busy=1");
  void* handle = qor_decode_create();
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, handle), 0);
  auto put = [&](const Packet& p) {
    return qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()), p.ptsUs,
                               handle);
  };
  EXPECT_EQ(put(packets[0]), 0);
  auto second = std::async(std::launch::async, [&] { return put(packets[1]); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "put waited without a bound";
  EXPECT_EQ(second.get(), -1);
  auto deinit = std::async(std::launch::async, [&] { return qor_decode_deinit(handle); });
  ASSERT_EQ(deinit.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deinit hung on a busy device";
  EXPECT_EQ(deinit.get(), 0);
}

// ------------------------------------------------------------ the handle's contract

TEST(QordecodeHandle, RefusesWhatItCannotUse) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  FrameSum f;
  EXPECT_EQ(qor_decode_deinit(nullptr), -1);
  EXPECT_EQ(qor_decode_put_data(nullptr, 0, 0, nullptr), -1);
  EXPECT_EQ(qor_decode_get_decode_data_len(nullptr), 0);
  EXPECT_EQ(qor_decode_get_show_surface_info(nullptr), 0);
  {
    Handle never;  // created, never initialised
    EXPECT_EQ(never.Put(packets[0]), -1);
    EXPECT_EQ(never.Put(nullptr, 0, -1), -1);
    EXPECT_EQ(never.Get(FrameBytes(clip), &f), -1);
    EXPECT_EQ(qor_decode_get_decode_data_len(never.Raw()), 0);
    EXPECT_EQ(qor_decode_get_show_surface_info(never.Raw()), 0);
  }
  {
    RuntimeFaults faults("decode_init=-15");
    Handle failed;  // init failed part-way: the session is open
    EXPECT_EQ(failed.Init(clip), -15);
    EXPECT_EQ(failed.Put(packets[0]), -1);
    EXPECT_EQ(failed.Get(FrameBytes(clip), &f), -1);
    EXPECT_EQ(failed.Init(clip), -1) << "a second init";
  }
  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  EXPECT_EQ(h.Init(clip), -1) << "a second init";
  unsigned char byte = 0;
  EXPECT_EQ(h.Put(&byte, -1, 0), -1);
  EXPECT_EQ(h.Put(nullptr, 5, 0), -1);
  // Still decodes after the refusals.
  Decoded d = DecodeClip(h, clip, packets);
  EXPECT_TRUE(d.flushCompleted);
  EXPECT_EQ(d.frames.size(), 75u);
}

// Handles as a managed host holds them: de-initialised (then again, by a
// finalizer), or never made. Every export refuses them with -1 and never
// follows them (AddressSanitizer watches the test build).
TEST(QordecodeHandle, DeadHandlesAreRefusedByEveryExport) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  void* released = qor_decode_create();
  ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, released), 0);
  ASSERT_EQ(qor_decode_deinit(released), 0);
  static uint64_t notAHandle[256];
  struct {
    const char* name;
    void* handle;
  } rows[] = {{"deinitialised", released}, {"never made", notAHandle}};
  for (const auto& row : rows) {
    std::vector<uint8_t> out(static_cast<size_t>(FrameBytes(clip)));
    int size = FrameBytes(clip), format = 7;
    uint64_t pts = 9;
    uint16_t type = 9;
    EXPECT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, row.handle), -1)
        << row.name;
    EXPECT_EQ(qor_decode_put_data(const_cast<unsigned char*>(packets[0].data.data()),
                                  static_cast<int>(packets[0].data.size()), 0, row.handle),
              -1)
        << row.name;
    EXPECT_EQ(qor_decode_put_data(nullptr, 0, 0, row.handle), -1) << row.name;
    EXPECT_EQ(qor_decode_get_yuv_nv12(out.data(), &size, &format, pts, type, row.handle), -1) << row.name;
    EXPECT_EQ(size, FrameBytes(clip));
    EXPECT_EQ(format, 7);
    EXPECT_EQ(qor_decode_deinit(row.handle), -1) << row.name;
    EXPECT_EQ(qor_decode_get_decode_data_len(row.handle), 0);
    EXPECT_EQ(qor_decode_get_show_surface_info(row.handle), 0);
  }
  // A handle is never given out again.
  void* next = qor_decode_create();
  EXPECT_NE(next, released);
  EXPECT_EQ(qor_decode_deinit(next), 0);
}

// Calls racing a deinit on another thread: a put waiting for the decoder
// gives up, and nothing is read from a torn-down handle.
TEST(QordecodeHandle, CallsRacingADeinitNeverReachAFreedHandle) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  for (int round = 0; round < 10; ++round) {
    void* handle = qor_decode_create();
    ASSERT_EQ(qor_decode_init(0, clip.codec, 1, 0, clip.width, clip.height, 25, nullptr, 0, handle), 0);
    std::atomic<bool> gone{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
      callers.emplace_back([&, t] {
        std::vector<uint8_t> out(static_cast<size_t>(FrameBytes(clip)));
        for (size_t n = 0, after = 0; after < 20; ++n) {
          const bool wasGone = gone;
          int r;
          if (t == 0) {
            const Packet& p = packets[n % packets.size()];
            r = qor_decode_put_data(const_cast<unsigned char*>(p.data.data()), static_cast<int>(p.data.size()),
                                    p.ptsUs, handle);
          } else {
            int size = FrameBytes(clip), format = 0;
            uint64_t pts = 0;
            uint16_t type = 0;
            r = qor_decode_get_yuv_nv12(out.data(), &size, &format, pts, type, handle);
          }
          if (wasGone) {
            if (r != -1) ++wrong;
            ++after;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    EXPECT_EQ(qor_decode_deinit(handle), 0);
    gone = true;
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

// A frame longer than the caller's buffer is dropped with -2 and the frames
// behind it keep their order; a reset empties the queue; a flush with
// nothing outstanding completes.
TEST(QordecodeHandle, SmallBufferResetAndEmptyFlush) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  std::vector<FrameSum> frames;
  // Queue a few frames without taking them.
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(h.Put(packets[i]), 0);
  FrameSum f;
  ASSERT_TRUE(qortest::WaitUntil([&] { return h.Get(FrameBytes(clip) - 1, &f) == -2; }, milliseconds(30000),
                                 milliseconds(1)));
  ASSERT_TRUE(qortest::WaitUntil([&] { return h.TakeReady(FrameBytes(clip), &frames) == -1 && frames.size() >= 2; },
                                 milliseconds(30000), milliseconds(1)));
  // The frames after the dropped first one, in order.
  EXPECT_EQ(frames[0], expected[1]);
  EXPECT_EQ(frames[1], expected[2]);

  for (size_t i = 8; i < 16; ++i) ASSERT_EQ(h.Put(packets[i]), 0);
  EXPECT_EQ(h.Put(nullptr, 0, 0), 1);
  EXPECT_EQ(h.Get(FrameBytes(clip), &f), -1);

  std::vector<FrameSum> none;
  EXPECT_TRUE(h.Drain(FrameBytes(clip), &none));
  EXPECT_TRUE(none.empty());
  // A second flush request in a row is one flush.
  qortest_log::LogCapture log("qordecode_double_flush");
  EXPECT_EQ(h.Put(nullptr, 0, -1), 0);
  EXPECT_EQ(h.Put(nullptr, 0, -1), 0);
  EXPECT_TRUE(qortest::WaitUntil([&] { return h.Get(FrameBytes(clip), &f) == 1; }, milliseconds(30000),
                                 milliseconds(1)));
  EXPECT_EQ(Count(log.Messages(), "set m_flush_flag"), 1);
}

// Handles of the same id are independent: each has its own locks, in this
// process and in any other.
TEST(QordecodeHandle, SameIdHandlesDecodeSideBySide) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  auto run = [&] {
    Handle h;
    EXPECT_EQ(h.Init(clip, 1, 0, 0), 0);
    return DecodeClip(h, clip, packets);
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  Decoded da = a.get(), db = b.get();
  EXPECT_EQ(qdtest::Diff(expected, da.frames), "");
  EXPECT_EQ(qdtest::Diff(expected, db.frames), "");
}

// A caller that takes no frames: once the ten slots are full, pictures are
// dropped and decoding goes on; the drop message does not repeat for every
// picture.
TEST(QordecodeHandle, CallerThatTakesNoFramesFillsTheSlotsOnly) {
  qortest_log::LogCapture log("qordecode_no_taker");
  Clip clip = qdtest::H264Long();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  Handle h;
  ASSERT_EQ(h.Init(clip), 0);
  for (const Packet& p : packets) ASSERT_EQ(h.Put(p), 0);
  std::vector<FrameSum> frames;
  ASSERT_TRUE(h.Drain(FrameBytes(clip), &frames));
  ASSERT_GE(frames.size(), 10u);
  // The ten that found a slot are the first ten pictures.
  std::vector<FrameSum> firstTen(expected.begin(), expected.begin() + 10);
  EXPECT_EQ(qdtest::Diff(firstTen, std::vector<FrameSum>(frames.begin(), frames.begin() + 10)), "");
  const int dropped = static_cast<int>(expected.size() - frames.size());
  EXPECT_GT(dropped, 50);
  int lines = Count(log.Messages(), "decode_get_free_yuv_bs failed");
  EXPECT_GE(lines, 1);
  EXPECT_LT(lines, dropped);
}

// A runtime that reports a crop reaching past the surface: the copy keeps
// to the surface, and the frame is the part of the picture that exists.
TEST(QordecodeHandle, CropIsClampedToTheSurface) {
  Clip clip = qdtest::H264BFrames();
  std::vector<Packet> packets = qdtest::ReadAnnexB(clip.path);
  auto firstFrame = [&](const char* faults, int* length) {
    RuntimeFaults f(faults);
    Handle h;
    EXPECT_EQ(h.Init(clip), 0);
    std::vector<uint8_t> bytes;
    for (const Packet& p : packets) {
      EXPECT_EQ(h.Put(p), 0);
      int size = FrameBytes(clip) * 2;
      bytes.resize(static_cast<size_t>(size));
      int format = 0;
      uint64_t pts = 0;
      uint16_t type = 0;
      if (qor_decode_get_yuv_nv12(bytes.data(), &size, &format, pts, type, h.Raw()) == 0) {
        *length = size;
        bytes.resize(static_cast<size_t>(size));
        return bytes;
      }
    }
    return std::vector<uint8_t>();
  };
  int fullLength = 0, cutLength = 0;
  std::vector<uint8_t> full = firstFrame("", &fullLength);
  std::vector<uint8_t> cut = firstFrame("crop=8:6:320:240", &cutLength);
  ASSERT_EQ(fullLength, 320 * 240 * 3 / 2);
  // The surface is 320x240: from (8, 6) only 312x234 exist.
  const int w = 312, hgt = 234;
  ASSERT_EQ(cutLength, w * hgt + w * hgt / 2);
  for (int row = 0; row < hgt; ++row)
    ASSERT_EQ(0, std::memcmp(&cut[static_cast<size_t>(row * w)], &full[static_cast<size_t>((row + 6) * 320 + 8)], w))
        << "luma row " << row;
  const uint8_t* fullChroma = full.data() + 320 * 240;
  const uint8_t* cutChroma = cut.data() + w * hgt;
  for (int row = 0; row < hgt / 2; ++row)
    ASSERT_EQ(0, std::memcmp(cutChroma + row * w, fullChroma + (row + 3) * 320 + 8, w)) << "chroma row " << row;
}

// ------------------------------------------------------------ the runtime itself

std::string ProbeLog(const std::string& tag) { return qortest::BinDir() + "/tamrel_log/" + tag + ".log"; }

// Without a runtime on the search path, or with one whose table lacks a
// name, the dispatcher refuses the session (MFX_ERR_UNSUPPORTED) and init
// fails with -1.
TEST(QordecodeRuntime, AbsentOrIncompleteRuntimeFailsInit) {
  struct Row {
    const char* name;
    std::string libraryPath;
  } rows[] = {{"absent", qortest::LibDir()},
              {"partial_table", qortest::LibDir() + "/fake_mfx_partial"},
              {"complete", qortest::LibDir() + "/fake_mfx"}};
  for (const Row& row : rows) {
    std::string tag = std::string("qordecode_probe_") + row.name + "_" + std::to_string(::getpid());
    qortest::RunOptions options;
    options.env = {{"LD_LIBRARY_PATH", row.libraryPath}, {"INTEL_MEDIA_RUNTIME", "ONEVPL"}};
    qortest::RunResult r = qortest::Run({qortest::BinDir() + "/qordecode_probe", tag}, options);
    std::string log = qortest::ReadFile(ProbeLog(tag));
    std::remove(ProbeLog(tag).c_str());
    if (std::string(row.name) == "complete") {
      EXPECT_EQ(r.out, "init 0\n") << r.err;
    } else {
      EXPECT_EQ(r.out, "init -1\n") << row.name << ": " << r.err;
      EXPECT_NE(log.find("init session with hardware flag failed:-3"), std::string::npos) << row.name << "\n" << log;
    }
  }
}

// ffmpeg's own QSV decoder, an independent client of the dispatcher, decodes
// through the test runtime to the same frames as its software decoder, also
// with the faults a runtime may answer with.
TEST(QordecodeRuntime, FfmpegQsvDecoderGetsTheSameFrames) {
  for (auto make : {qdtest::H264BFrames, qdtest::HevcBFrames}) {
    Clip clip = make();
    std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, "nv12");
    for (const char* faults : {"", "busy=3,more_surface=4,hold=3"}) {
      qortest::RunOptions options;
      options.env = {{"LD_LIBRARY_PATH", qortest::LibDir() + "/fake_mfx"},
                     {"LD_PRELOAD", qortest::LibDir() + "/fake_mfx_client/libqor_fake_va_display.so"},
                     {"INTEL_MEDIA_RUNTIME", "ONEVPL"},
                     {"QOR_FAKE_MFX", faults}};
      // The client's own sanitizer-free world: no sanitizer options reach it.
      options.unsetEnv = {"ASAN_OPTIONS", "UBSAN_OPTIONS"};
      qortest::RunResult r = qortest::Run(
          {"ffmpeg", "-hide_banner", "-loglevel", "error", "-c:v", clip.codec ? "hevc_qsv" : "h264_qsv", "-i",
           clip.path, "-fps_mode", "passthrough", "-pix_fmt", "nv12", "-f", "framemd5", "-"},
          options);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::vector<FrameSum> got = qdtest::ParseFrameMd5(r.out);
      EXPECT_EQ(qdtest::Diff(expected, got), "") << clip.name << " faults \"" << faults << "\"";
    }
  }
}

}  // namespace
