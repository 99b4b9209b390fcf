// Frames, packets, codec tables, the frame queue, worker records, the
// component bases, the factories and the rule that logs a repeated
// condition once per episode.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "core/component_interfaces.h"
#include "core/message_queue.h"
#include "core/qor_records.h"
#include "core/repeat_episode.h"
#include "core/thread_record.h"
#include "log_capture.h"
#include "qortest/wait.h"

namespace {

using qortest_log::LogCapture;

bool LogHas(const LogCapture& log, const std::string& text) { return log.Text().find(text) != std::string::npos; }

struct AllocCase {
  const char* name;
  int format;
  int width;
  int height;
  bool made;
  int size;
};

class QorReceiverAllocFrame : public ::testing::TestWithParam<AllocCase> {};

TEST_P(QorReceiverAllocFrame, SizesBufferByFormat) {
  const AllocCase& c = GetParam();
  QorFrame* frame = AllocFrame(c.format, c.width, c.height);
  if (!c.made) {
    EXPECT_EQ(frame, nullptr);
    return;
  }
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size, c.size);
  EXPECT_EQ(frame->format, c.format);
  EXPECT_EQ(frame->width, c.width);
  EXPECT_EQ(frame->height, c.height);
  EXPECT_EQ(frame->data2, nullptr);
  ASSERT_NE(frame->data, nullptr);
  if (c.size > 0) {
    std::memset(frame->data, 0xAB, c.size);  // the whole buffer is writable (ASan checks)
  }
  DeleteFrame(frame);
}

const AllocCase kAllocCases[] = {
    {"Yuv420", 0, 1920, 1080, true, 1920 * 1080 * 3 / 2},
    {"Yuv420OddRoundsDown", 0, 3, 3, true, 13},
    {"Rgba", 1, 640, 360, true, 640 * 360 * 4},
    {"Nv12Odd", 3, 5, 3, true, 22},
    {"ZeroWidth", 0, 0, 10, true, 0},
    {"AndroidSurface", 2, 64, 64, false, 0},
    {"Pcm", 101, 64, 64, false, 0},
    {"UnknownFormat", -1, 64, 64, false, 0},
    {"NegativeWidth", 0, -2, 4, false, 0},
    {"NegativeHeight", 1, 4, -1, false, 0},
    {"RgbaTooLargeForInt32", 1, 65536, 65536, false, 0},
    {"Yuv420ProductOverflowsInt32", 0, 46341, 46341, false, 0},
    {"NegativeTimesNegative", 0, -65536, -65536, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverAllocFrame, ::testing::ValuesIn(kAllocCases),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return info.param.name; });

std::vector<uint8_t> Bytes(int n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

TEST(QorReceiverPacket, CreatedEmptyThenFilled) {
  QorPacket* p = CreatePacket();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state, 1u);
  EXPECT_EQ(p->streamIndex, -1);
  EXPECT_EQ(p->data, nullptr);
  auto bytes = Bytes(10, 3);
  ASSERT_EQ(Fill(p, 2, bytes.data(), 10, true, 123456789012LL), 0);
  EXPECT_EQ(p->state, 0u);
  EXPECT_EQ(p->streamIndex, 2);
  EXPECT_EQ(p->keyFrame, 1u);
  EXPECT_EQ(p->pts, 123456789012LL);
  EXPECT_EQ(p->size, 10);
  EXPECT_EQ(std::memcmp(p->data, bytes.data(), 10), 0);
  DeletePacket(p);
}

struct GrowCase {
  const char* name;
  int first;
  int second;
  int capacityAfter;  // recorded capacity after the second fill
};

class QorReceiverPacketGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(QorReceiverPacketGrowth, GrowsOnlyWhenSizePlus100ExceedsCapacity) {
  const GrowCase& c = GetParam();
  QorPacket* p = CreatePacket();
  auto a = Bytes(c.first, 1);
  auto b = Bytes(c.second, 9);
  ASSERT_EQ(Fill(p, 0, a.data(), c.first, false, 1), 0);
  EXPECT_EQ(p->capacity, c.first);
  ASSERT_EQ(Fill(p, 0, b.data(), c.second, false, 2), 0);
  EXPECT_EQ(p->capacity, c.capacityAfter);
  EXPECT_EQ(p->size, c.second);
  // Writing the buffer's full extent shows it really holds size + 100 bytes
  // of the capacity that was recorded (ASan would catch an overrun).
  std::memset(p->data, 0, p->capacity + 100);
  DeletePacket(p);
}

const GrowCase kGrowCases[] = {
    {"ReallocatedAt950", 1000, 950, 950},
    {"ReusedAt900", 1000, 900, 1000},
    {"ReusedWhenEmpty", 1000, 0, 1000},
    {"GrowsAbove", 10, 5000, 5000},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverPacketGrowth, ::testing::ValuesIn(kGrowCases),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return info.param.name; });

TEST(QorReceiverPacket, RefusesBadSizesAndKeepsContent) {
  QorPacket* p = CreatePacket();
  auto bytes = Bytes(16, 5);
  ASSERT_EQ(Fill(p, 1, bytes.data(), 16, false, 7), 0);
  struct Bad {
    const uint8_t* data;
    int size;
  } bad[] = {{bytes.data(), -1}, {bytes.data(), INT_MIN}, {nullptr, 4}, {bytes.data(), INT_MAX}, {bytes.data(), INT_MAX - 99}};
  for (const Bad& b : bad) {
    EXPECT_EQ(Fill(p, 3, b.data, b.size, true, 99), -10) << b.size;
    EXPECT_EQ(p->size, 16);
    EXPECT_EQ(p->streamIndex, 1);
    EXPECT_EQ(std::memcmp(p->data, bytes.data(), 16), 0);
  }
  EXPECT_EQ(Fill(nullptr, 0, bytes.data(), 4, false, 0), -10);
  DeletePacket(p);
  DeletePacket(nullptr);
}

struct CodecCase {
  int decoderId;
  int ffmpegId;
};

TEST(QorReceiverCodecTable, MapsBothWays) {
  const CodecCase table[] = {{0, 27}, {1, 173}, {100, 86018}, {101, 86017}, {102, 86019}};
  for (const CodecCase& c : table) {
    EXPECT_EQ(GetFFmpegCodecID(c.decoderId), c.ffmpegId);
    EXPECT_EQ(GetDecoderIDByFFmpegCodecID(c.ffmpegId), c.decoderId);
  }
}

TEST(QorReceiverCodecTable, UnknownIdsAreLoggedAndRefused) {
  LogCapture log("qr_codec_unknown");
  EXPECT_EQ(GetFFmpegCodecID(5), 0);
  EXPECT_EQ(GetFFmpegCodecID(7, true), 0);
  EXPECT_EQ(GetDecoderIDByFFmpegCodecID(86028), -1);  // FLAC
  EXPECT_TRUE(LogHas(log, "[ERROR]"));
  EXPECT_TRUE(LogHas(log, "[GetFFmpegCodecID,"));
  EXPECT_TRUE(LogHas(log, "can't support decoder id: 5"));
  EXPECT_TRUE(LogHas(log, "can't support encoder id: 7"));
  EXPECT_TRUE(LogHas(log, "[GetDecoderIDByFFmpegCodecID,"));
  EXPECT_TRUE(LogHas(log, "can't support ffmpeg codec id: 86028"));
}

TEST(QorReceiverDecoderTypes, TableNamesAndFormats) {
  EXPECT_STREQ(kDecoderTypes[0].name, "QOR_DECODER_TYPE_FFMPEG");
  EXPECT_EQ(kDecoderTypes[0].outputFormat, 0);
  EXPECT_STREQ(kDecoderTypes[1].name, "QOR_DECODER_TYPE_INTEL");
  EXPECT_EQ(kDecoderTypes[1].outputFormat, 3);
  EXPECT_STREQ(kDecoderTypes[2].name, "QOR_DECODER_TYPE_NVIDIA");
  EXPECT_EQ(kDecoderTypes[2].outputFormat, 3);
  EXPECT_STREQ(kDecoderTypes[3].name, "QOR_DECODER_TYPE_ANDROID_SURFACE");
  EXPECT_EQ(kDecoderTypes[3].outputFormat, 2);
  EXPECT_STREQ(kDecoderTypes[4].name, "QOR_DECODER_TYPE_IOS_HARDWARE");
  EXPECT_EQ(kDecoderTypes[4].outputFormat, 0);
}

TEST(QorReceiverFactories, PlatformlessTypesMakeNothing) {
  LogCapture log("qr_factories");
  EXPECT_EQ(CDecoderFactory::CreateDecoderByType(3), nullptr);
  EXPECT_EQ(CDecoderFactory::CreateDecoderByType(4), nullptr);
  EXPECT_TRUE(LogHas(log, "create decoder: QOR_DECODER_TYPE_ANDROID_SURFACE"));
  EXPECT_TRUE(LogHas(log, "create decoder: QOR_DECODER_TYPE_IOS_HARDWARE"));
  std::string before = log.Text();
  EXPECT_EQ(CDecoderFactory::CreateDecoderByType(7), nullptr);
  EXPECT_EQ(CDecoderFactory::CreateDecoderByType(-1), nullptr);
  EXPECT_EQ(log.Text(), before);  // types outside the table are not logged
  EXPECT_EQ(CEncoderFactory::CreateEncoderByType(1), nullptr);
  EXPECT_TRUE(LogHas(log, "create encoder: QOR_DECODER_TYPE_INTEL"));
  EXPECT_EQ(CEncoderFactory::CreateEncoderByType(9), nullptr);
}

TEST(QorReceiverMessageQueue, FifoAndNonBlockingPop) {
  CMessageQueue<QorFrame*> q;
  EXPECT_EQ(q.Pop(), nullptr);
  QorFrame a, b, c;
  q.Push(&a);
  q.Push(&b);
  q.Push(&c);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Pop(), &a);
  EXPECT_EQ(q.WaitPop(), &b);
  EXPECT_EQ(q.Pop(), &c);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QorReceiverMessageQueue, WaitPopWakesOnPushAndReturnsNullOnAbort) {
  CMessageQueue<QorFrame*> q;
  QorFrame frame;
  auto waiter = std::async(std::launch::async, [&] { return q.WaitPop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Push(&frame);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), &frame);

  // Several waiters blocked on an empty queue all return null once aborted,
  // and later calls do not block.
  std::vector<std::future<QorFrame*>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&] { return q.WaitPop(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Abort();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.get(), nullptr);
  }
  EXPECT_EQ(q.WaitPop(), nullptr);
  // Frames still queued after the abort are handed out.
  q.Push(&frame);
  EXPECT_EQ(q.WaitPop(), &frame);
}

struct ThreadProbe {
  std::atomic<int> calls{0};
  std::atomic<void*> seenArgument{nullptr};
  std::atomic<bool> done{false};
};

int ProbeProc(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->seenArgument = CurrentWorkerArgument();
  probe->calls++;
  probe->done = true;
  return 0;
}

TEST(QorReceiverThreads, JoinedWorkerKnowsItsArgument) {
  ThreadProbe probe;
  QorThreadRecord* record = StartThread("video_decode_thread", ProbeProc, &probe);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "video_decode_thread");
  JoinThread(record);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(probe.seenArgument.load(), &probe);
  EXPECT_EQ(CurrentWorkerArgument(), nullptr);
  JoinThread(nullptr);
}

// Threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

TEST(QorReceiverThreads, DetachedThreadFreesItsOwnRecord) {
  // LeakSanitizer fails the test if the record stays behind.
  std::thread([] {}).join();  // the sanitizer's own helper threads start on the first thread
  const int before = ThreadCount();
  ThreadProbe probe;
  ASSERT_TRUE(StartDetachedThread("release_thread", ProbeProc, &probe));
  ASSERT_TRUE(qortest::WaitUntil([&] { return probe.done.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(probe.seenArgument.load(), nullptr);  // a release thread is nobody's worker
  // The thread has ended, and with it the freeing of its record.
  EXPECT_TRUE(qortest::WaitUntil([&] { return ThreadCount() <= before; }, std::chrono::seconds(30)));
}

class TestReader : public CQorReaderBase {
 public:
  int Open(const char* url, int timeoutSeconds) override {
    m_nStreamCount = 2;
    m_streamInfo[0].type = QOR_STREAM_VIDEO;
    m_streamInfo[0].width = 640;
    m_streamInfo[1].type = QOR_STREAM_AUDIO;
    m_streamInfo[1].channels = 2;
    return 0;
  }
  int Read(QorPacket* packet) override { return -9; }
  int Close() override { return 0; }
};

TEST(QorReceiverReaderBase, StreamInfoByIndexAndDefaultSeek) {
  LogCapture log("qr_reader_base");
  TestReader reader;
  EXPECT_EQ(reader.GetStreamCount(), 0);
  ASSERT_EQ(reader.Open("x", 1), 0);
  EXPECT_EQ(reader.GetStreamCount(), 2);
  QorStreamInfo info;
  ASSERT_EQ(reader.GetStreamInfo(&info, 1), 0);
  EXPECT_EQ(info.type, 2u);
  EXPECT_EQ(info.channels, 2u);
  for (int bad : {-1, 2, 8, INT_MAX, INT_MIN}) {
    QorStreamInfo untouched;
    untouched.width = 4242;
    EXPECT_EQ(reader.GetStreamInfo(&untouched, bad), -10) << bad;
    EXPECT_EQ(untouched.width, 4242u);
  }
  EXPECT_EQ(reader.Seek(5000000), 0);
  EXPECT_TRUE(LogHas(log, "[WARNING]"));
  EXPECT_TRUE(LogHas(log, "[CQorReaderBase::Seek,"));
  EXPECT_TRUE(LogHas(log, "base render seek is not implement"));
}

class TestDecoder : public CQorBaseDecoder {
 public:
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override { return QOR_DECODE_NEED_MORE; }
  const QorDecoderConfig& Config() const { return m_config; }
};

TEST(QorReceiverDecoderBase, InitKeepsOwnCopyOfExtradata) {
  std::vector<uint8_t> extradata = {0x01, 0x64, 0x00, 0x1f, 0xff};
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_VIDEO;
  config.width = 1280;
  config.height = 720;
  config.fps = 29.97;
  config.format = QOR_FRAME_NV12;
  config.extradata = extradata.data();
  config.extradataSize = static_cast<int>(extradata.size());
  TestDecoder decoder;
  ASSERT_EQ(decoder.Init(&config), 0);
  extradata.assign(extradata.size(), 0);  // the caller's buffer may change or go away
  ASSERT_NE(decoder.Config().extradata, nullptr);
  EXPECT_EQ(decoder.Config().extradata[1], 0x64);
  QorVideoStreamDesc desc;
  ASSERT_EQ(decoder.ParseStreamInfo(&desc, nullptr, 0), 0);
  EXPECT_EQ(desc.width, 1280);
  EXPECT_EQ(desc.height, 720);
  EXPECT_DOUBLE_EQ(desc.fps, 29.97);
  EXPECT_EQ(desc.format, 3u);
  EXPECT_EQ(decoder.Interrupt(), 0);
  EXPECT_EQ(decoder.Close(), 0);
  EXPECT_EQ(decoder.Config().extradata, nullptr);

  // A negative size or a null pointer copies nothing.
  QorDecoderConfig noExtra = config;
  noExtra.extradata = extradata.data();
  noExtra.extradataSize = -3;
  TestDecoder other;
  ASSERT_EQ(other.Init(&noExtra), 0);
  EXPECT_EQ(other.Config().extradata, nullptr);
  EXPECT_EQ(other.Config().extradataSize, 0);
  EXPECT_EQ(other.Init(nullptr), -10);
}

}  // namespace

namespace {

struct EpisodeCase {
  const char* name;
  const char* events;  // 'o' the condition comes, 'e' it clears
  const char* logged;  // per event: 'B' begin logged, 'E' end logged, '.' nothing
  std::vector<int64_t> counts;  // the count given with each end logged
};

class QorReceiverRepeatEpisode : public ::testing::TestWithParam<EpisodeCase> {};

TEST_P(QorReceiverRepeatEpisode, LogsTheBeginningAndTheEndOnly) {
  const EpisodeCase& c = GetParam();
  RepeatEpisode episode;
  std::string logged;
  std::vector<int64_t> counts;
  for (const char* e = c.events; *e; ++e) {
    if (*e == 'o') {
      logged += episode.Occur() ? 'B' : '.';
    } else {
      int64_t count = -1;
      bool ended = episode.End(&count);
      logged += ended ? 'E' : '.';
      if (ended) counts.push_back(count);
    }
  }
  EXPECT_EQ(logged, c.logged);
  EXPECT_EQ(counts, c.counts);
}

const EpisodeCase kEpisodes[] = {
    {"NothingHappens", "", "", {}},
    {"EndWithoutEpisode", "ee", "..", {}},
    {"OneOccurrence", "oe", "BE", {1}},
    {"FloodIsOneEpisode", "oooooe", "B....E", {5}},
    {"EndsOnceThenStartsAgain", "ooeeooe", "B.E.B.E", {2, 2}},
    {"StillOpenAtTheEnd", "eooo", ".B..", {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverRepeatEpisode, ::testing::ValuesIn(kEpisodes),
                         [](const ::testing::TestParamInfo<EpisodeCase>& info) { return info.param.name; });

}  // namespace
