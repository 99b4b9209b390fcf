// Frames, packets, codec tables, the frame queue, worker records, the
// component bases, the factories and the rule that logs a repeated
// condition once per episode.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "core/component_interfaces.h"
#include "core/frame_pool.h"
#include "core/lock_order.h"
#include "core/message_queue.h"
#include "core/packet_queue.h"
#include "core/signal.h"
#include "core/qor_records.h"
#include "core/repeat_warning.h"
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

// The reader's hand-over by reference: the packet's bytes are FFmpeg's
// buffer itself (no copy), and stay valid once the reader lets its own
// packet go; a later copy-fill gets a buffer of its own again. ASan would
// catch a leak or a double free on either road.
TEST(QorReceiverPacket, FilledByReferenceWithoutACopy) {
  AVPacket* source = av_packet_alloc();
  ASSERT_EQ(av_new_packet(source, 64), 0);
  std::memset(source->data, 7, 64);
  QorPacket* p = CreatePacket();
  auto own = Bytes(10, 3);
  ASSERT_EQ(Fill(p, 0, own.data(), 10, false, 1), 0);
  ASSERT_EQ(FillReference(p, 1, source, true, 42), 0);
  EXPECT_EQ(p->data, source->data) << "the same buffer, not a copy";
  EXPECT_EQ(p->size, 64);
  EXPECT_EQ(p->streamIndex, 1);
  EXPECT_EQ(p->keyFrame, 1u);
  EXPECT_EQ(p->pts, 42);
  EXPECT_EQ(p->capacity, 0);
  av_packet_free(&source);
  EXPECT_EQ(p->data[63], 7) << "held by the packet's reference";
  ASSERT_EQ(Fill(p, 2, own.data(), 10, false, 2), 0);
  EXPECT_EQ(p->reference, nullptr);
  EXPECT_EQ(std::memcmp(p->data, own.data(), 10), 0);
  EXPECT_EQ(FillReference(p, 0, nullptr, false, 0), -10);
  DeletePacket(p);
  // A packet that still holds a reference when it is freed.
  AVPacket* again = av_packet_alloc();
  ASSERT_EQ(av_new_packet(again, 8), 0);
  QorPacket* q = CreatePacket();
  ASSERT_EQ(FillReference(q, 0, again, false, 0), 0);
  av_packet_free(&again);
  DeletePacket(q);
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

// The render and decode threads wait for an item without taking it (they
// look at the player's state first): the item stays queued; Wake ends the
// wait without one.
TEST(QorReceiverMessageQueue, WaitNotEmptyLeavesTheItemAndWakeEndsIt) {
  CMessageQueue<QorFrame*> q;
  QorFrame frame;
  EXPECT_FALSE(q.WaitNotEmptyFor(std::chrono::milliseconds(1)));
  auto waiter = std::async(std::launch::async, [&] { return q.WaitNotEmptyFor(std::chrono::seconds(60)); });
  q.Push(&frame);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(), &frame);
  auto woken = std::async(std::launch::async, [&] { return q.WaitNotEmptyFor(std::chrono::seconds(60)); });
  while (woken.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) q.Wake();
  EXPECT_FALSE(woken.get());
  auto popWoken = std::async(std::launch::async, [&] { return q.WaitPopFor(std::chrono::seconds(60)); });
  while (popWoken.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) q.Wake();
  EXPECT_EQ(popWoken.get(), nullptr);
}

#if QOR_LOCK_ORDER_CHECKS
struct LockOrderCase {
  const char* name;
  QorLockRank outer;
  QorLockRank inner;
  bool sameLock;   // the inner lock is the outer one, taken again
  bool recursive;  // both locks are recursive ones
  bool allowed;
};

class QorReceiverLockOrder : public ::testing::TestWithParam<LockOrderCase> {};

// The checker stops a thread that takes a lock out of order at once, without
// a second thread to meet the other order.
TEST_P(QorReceiverLockOrder, OuterThenInnerOnly) {
  const LockOrderCase& c = GetParam();
  auto nest = [&] {
    if (c.recursive) {
      QorRecursiveMutex outer(c.outer, "outer");
      QorRecursiveMutex other(c.inner, "inner");
      QorRecursiveMutex& inner = c.sameLock ? outer : other;
      std::lock_guard<QorRecursiveMutex> a(outer);
      std::lock_guard<QorRecursiveMutex> b(inner);
    } else {
      QorMutex outer(c.outer, "outer");
      QorMutex other(c.inner, "inner");
      QorMutex& inner = c.sameLock ? outer : other;
      std::lock_guard<QorMutex> a(outer);
      std::lock_guard<QorMutex> b(inner);
    }
  };
  if (c.allowed) {
    nest();
    // Released in any order, a lock is free for any rank again.
    QorMutex leaf(QorLockRank::kLeaf, "leaf");
    QorMutex state(QorLockRank::kState, "state");
    std::unique_lock<QorMutex> first(leaf);
    first.unlock();
    std::lock_guard<QorMutex> second(state);
  } else {
    EXPECT_DEATH(nest(), "lock order violation");
  }
}

const LockOrderCase kLockOrderCases[] = {
    {"StateThenClose", QorLockRank::kState, QorLockRank::kClose, false, false, true},
    {"SeekThenDecoder", QorLockRank::kSeek, QorLockRank::kVideoDecoder, false, false, true},
    {"DecoderThenPackets", QorLockRank::kVideoDecoder, QorLockRank::kPacketQueue, false, false, true},
    {"PacketsThenDecoder", QorLockRank::kPacketQueue, QorLockRank::kVideoDecoder, false, false, false},
    {"CloseThenState", QorLockRank::kClose, QorLockRank::kState, false, false, false},
    {"TwoPacketQueues", QorLockRank::kPacketQueue, QorLockRank::kPacketQueue, false, false, false},
    {"TwoStateLocks", QorLockRank::kState, QorLockRank::kState, false, true, false},
    {"RecursiveAgain", QorLockRank::kState, QorLockRank::kState, true, true, true},
    {"PlainAgain", QorLockRank::kSeek, QorLockRank::kSeek, true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverLockOrder, ::testing::ValuesIn(kLockOrderCases),
                         [](const ::testing::TestParamInfo<LockOrderCase>& info) { return info.param.name; });
#endif

enum class PacketOp { kClean, kDrop, kRemoveQueued, kRemoveGone, kPopHead, kLiveDrop, kLiveDropInFlight };

struct PacketQueueCase {
  const char* name;
  const char* keys;  // one packet per letter, head first: K key frame, P other; pts 0, 1000, ...
  PacketOp op;
  size_t arg;  // packets to drop, or the index of the packet to remove
  std::vector<int64_t> left;
  bool answer;  // Remove: found; PopHead: a packet; live drop: a key frame found behind
};

class QorReceiverPacketQueue : public ::testing::TestWithParam<PacketQueueCase> {};

TEST_P(QorReceiverPacketQueue, RemovesWhatEachOperationNames) {
  const PacketQueueCase& c = GetParam();
  QorPacketQueue queue("test");
  std::vector<QorPacket*> packets;
  uint8_t byte = 0;
  for (size_t i = 0; c.keys[i]; ++i) {
    QorPacket* packet = CreatePacket();
    Fill(packet, 0, &byte, 1, c.keys[i] == 'K', static_cast<int64_t>(i) * 1000);
    packets.push_back(packet);
    queue.Push(packet);
  }
  QorPacket* gone = CreatePacket();  // never queued: stands for one a clean-up freed
  bool answer = false;
  switch (c.op) {
    case PacketOp::kClean:
      queue.Clean();
      break;
    case PacketOp::kDrop:
      queue.Drop(c.arg);
      break;
    case PacketOp::kRemoveQueued:
      answer = queue.Remove(packets[c.arg]);
      break;
    case PacketOp::kRemoveGone:
      answer = queue.Remove(gone);
      break;
    case PacketOp::kPopHead: {
      QorPacket* head = queue.Lock().PopHead();
      answer = head != nullptr;
      DeletePacket(head);
      break;
    }
    case PacketOp::kLiveDrop:
    case PacketOp::kLiveDropInFlight:
      answer = queue.Lock().DropToKeyFrame(c.op == PacketOp::kLiveDropInFlight).keyFound;
      break;
  }
  DeletePacket(gone);
  EXPECT_EQ(queue.Lock().Pts(), c.left);
  EXPECT_EQ(answer, c.answer);
  QueueView view = queue.View();
  EXPECT_EQ(view.count, c.left.size());
  if (!c.left.empty()) {
    EXPECT_EQ(view.headPts, c.left.front());
    EXPECT_EQ(view.tailPts, c.left.back());
  }
}

const PacketQueueCase kPacketQueueCases[] = {
    {"CleanFreesAll", "KPPK", PacketOp::kClean, 0, {}, false},
    {"DropTwoOldest", "KPPK", PacketOp::kDrop, 2, {2000, 3000}, false},
    {"DropMoreThanQueued", "KP", PacketOp::kDrop, 9, {}, false},
    {"DropNone", "KP", PacketOp::kDrop, 0, {0, 1000}, false},
    {"RemoveTheDecodedOne", "KPP", PacketOp::kRemoveQueued, 1, {0, 2000}, true},
    {"RemoveOneFreedMeanwhile", "KPP", PacketOp::kRemoveGone, 0, {0, 1000, 2000}, false},
    {"PopHead", "KP", PacketOp::kPopHead, 0, {1000}, true},
    {"PopHeadOfEmpty", "", PacketOp::kPopHead, 0, {}, false},
    {"LiveDropUpToTheNextKey", "PPKP", PacketOp::kLiveDrop, 0, {2000, 3000}, true},
    {"LiveDropHeadAlreadyKey", "KPPK", PacketOp::kLiveDrop, 0, {0, 1000, 2000, 3000}, true},
    {"LiveDropKeepsTheHeadInFlight", "KPPKP", PacketOp::kLiveDropInFlight, 0, {0, 3000, 4000}, true},
    {"LiveDropLeavesTheHeadAlone", "KPP", PacketOp::kLiveDropInFlight, 0, {0}, false},
    {"LiveDropNoKeyAtAll", "PPP", PacketOp::kLiveDrop, 0, {}, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverPacketQueue, ::testing::ValuesIn(kPacketQueueCases),
                         [](const ::testing::TestParamInfo<PacketQueueCase>& info) { return info.param.name; });

// A consumer waiting for a packet wakes when one is queued, and for good once
// the queue is aborted; the bound ends a wait on an empty queue.
TEST(QorReceiverPacketQueue, WaitForPacketWakesOnPushAndOnAbort) {
  QorPacketQueue queue("test");
  EXPECT_FALSE(queue.WaitForPacket(std::chrono::milliseconds(1)));
  auto waiter = std::async(std::launch::async, [&] { return queue.WaitForPacket(std::chrono::seconds(60)); });
  queue.Push(CreatePacket());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  queue.Clean();
  auto aborted = std::async(std::launch::async, [&] { return queue.WaitForPacket(std::chrono::seconds(60)); });
  queue.Abort();
  ASSERT_EQ(aborted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(aborted.get());
  EXPECT_TRUE(queue.Aborted());
  queue.Push(CreatePacket());  // freed by the queue
  EXPECT_FALSE(queue.WaitForPacket(std::chrono::seconds(60))) << "an aborted queue does not wait";
}

// Wake ends a consumer's wait at once without a packet (a stop, the end of
// the input), and packets leaving the queue, by any removal, notify the room
// signal the demux loop waits on; queuing does not.
TEST(QorReceiverPacketQueue, WakeEndsAWaitAndRemovalsNotifyTheRoomSignal) {
  QorPacketQueue queue("test");
  auto waiter = std::async(std::launch::async, [&] { return queue.WaitForPacket(std::chrono::seconds(60)); });
  // Woken over and over until the waiter is seen to return: a wake before
  // it waits is not remembered.
  while (waiter.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) queue.Wake();
  EXPECT_FALSE(waiter.get());

  QorSignal room;
  queue.SetRoomSignal(&room);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool notifies;
  };
  QorPacket* kept = nullptr;
  const Step steps[] = {
      {"Push", [&] { queue.Push(CreatePacket()); }, false},
      {"PushAnother", [&] { kept = CreatePacket(); queue.Push(kept); }, false},
      {"DropNothing", [&] { queue.Drop(0); }, false},
      {"PopHead", [&] { DeletePacket(queue.Lock().PopHead()); }, true},
      {"Remove", [&] { queue.Remove(kept); }, true},
      {"RemoveMissing", [&] { queue.Remove(kept); }, false},
      {"PushThenClean", [&] { queue.Push(CreatePacket()); queue.Clean(); }, true},
  };
  for (const Step& step : steps) {
    const QorSignal::Ticket ticket = room.Take();
    step.act();
    EXPECT_EQ(room.WaitFor(ticket, 1, std::chrono::microseconds(0)), step.notifies) << step.name;
  }
}

// The demux loop's wait for room: its ticket taken before it looks, it wakes
// once the packets it asked for have left (on another thread), or at once on
// Wake; fewer leave it to its bound.
TEST(QorReceiverSignal, StepsCountFromTheTicketAndWakeEndsEveryWait) {
  QorSignal room;
  QorSignal::Ticket ticket = room.Take();
  room.Notify();
  room.Notify();
  EXPECT_FALSE(room.WaitFor(ticket, 3, std::chrono::milliseconds(1))) << "two of three steps";
  auto waiter = std::async(std::launch::async, [&] { return room.WaitFor(ticket, 3, std::chrono::seconds(60)); });
  room.Notify();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  ticket = room.Take();
  auto woken = std::async(std::launch::async, [&] { return room.WaitFor(ticket, 100, std::chrono::seconds(60)); });
  room.Wake();
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

// A loop kept idle by the player's state (paused, the end of play) waits for
// a wake only: packets leaving a queue meanwhile do not end its wait, and a
// wake between its ticket and its wait is not missed.
TEST(QorReceiverSignal, StateWaitEndsOnAWakeOnlyAndKeepsAWakeBeforeIt) {
  QorSignal changed;
  QorSignal::Ticket ticket = changed.Take();
  changed.Notify();
  EXPECT_FALSE(changed.WaitForWake(ticket, std::chrono::milliseconds(1))) << "a step is not a change of state";
  changed.Wake();
  EXPECT_TRUE(changed.WaitForWake(ticket, std::chrono::seconds(0))) << "the wake came after the ticket";
  ticket = changed.Take();
  auto waiter = std::async(std::launch::async, [&] { return changed.WaitForWake(ticket, std::chrono::seconds(60)); });
  // Steps keep it waiting until the wake.
  for (int i = 0; i < 5; ++i) changed.Notify();
  changed.Wake();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

struct FramePoolCase {
  const char* name;
  // One step per letter: a add a pool frame; f take a free frame into the
  // hand; s show the frame in the hand; c show a new slow-motion copy; r take
  // the oldest shown frame and release it; o offer the frame in the hand as
  // due; d take the due frame and release it; x recycle the due frame.
  const char* steps;
  size_t free, shown;
  int live;
};

class QorReceiverFramePool : public ::testing::TestWithParam<FramePoolCase> {};

TEST_P(QorReceiverFramePool, PoolFramesComeBackCopiesAreFreed) {
  const FramePoolCase& c = GetParam();
  QorFramePool pool;
  std::vector<QorFrame*> hand;
  for (const char* step = c.steps; *step; ++step) {
    switch (*step) {
      case 'a': pool.Add(AllocFrame(QOR_FRAME_YUV420P, 16, 16)); break;
      case 'f': hand.push_back(pool.TakeFree()); ASSERT_NE(hand.back(), nullptr); break;
      case 's': pool.Show(hand.back()); hand.pop_back(); break;
      case 'c': pool.ShowCopy(AllocFrame(QOR_FRAME_YUV420P, 16, 16)); break;
      case 'r': pool.Release(pool.TakeShown()); break;
      case 'o': pool.OfferDue(hand.back()); hand.pop_back(); break;
      case 'd': pool.Release(pool.TakeDue()); break;
      case 'x': pool.RecycleDue(); break;
    }
  }
  EXPECT_EQ(pool.FreeCount(), c.free);
  EXPECT_EQ(pool.ShowCount(), c.shown);
  EXPECT_EQ(pool.LiveFrames(), c.live);
  for (QorFrame* frame : hand) pool.Release(frame);
  // Whatever is left is freed with the pool (ASan tells a leak or a double free).
}

const FramePoolCase kFramePoolCases[] = {
    {"ThreePoolFramesCirculate", "aaafsfsfsrrr", 3, 0, 3},
    {"ShownFramesWait", "aaafsfs", 1, 2, 3},
    {"SlowMotionCopiesAreFreedOnceShown", "aaafcccsrrrr", 3, 0, 3},
    {"CopiesStillQueuedStayAlive", "aaafcccsr", 2, 3, 5},
    {"WhicheverFrameIsReleasedFirstIsFreed", "aaafsccrr", 2, 1, 3},
    {"NewestDueFrameWins", "aaffoo", 1, 0, 2},
    {"DueFrameDrawnAndBack", "aafod", 2, 0, 2},
    {"UndrawnDueFrameRecycled", "aafox", 2, 0, 2},
    {"EmptyDueSlot", "aadx", 2, 0, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverFramePool, ::testing::ValuesIn(kFramePoolCases),
                         [](const ::testing::TestParamInfo<FramePoolCase>& info) { return info.param.name; });

TEST(QorReceiverFramePool, WaitsEndOnAFrameAndOnAbort) {
  QorFramePool pool;
  EXPECT_EQ(pool.WaitShown(std::chrono::milliseconds(1)), nullptr);
  auto waiter = std::async(std::launch::async, [&] { return pool.WaitShown(std::chrono::seconds(60)); });
  QorFrame* frame = AllocFrame(QOR_FRAME_YUV420P, 16, 16);
  pool.Add(frame);
  pool.Show(pool.TakeFree());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), frame);
  pool.Release(frame);
  EXPECT_EQ(pool.WaitFree(std::chrono::seconds(60)), frame);
  auto aborted = std::async(std::launch::async, [&] { return pool.WaitFree(std::chrono::seconds(60)); });
  pool.Abort();
  ASSERT_EQ(aborted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(aborted.get(), nullptr);
  pool.ReturnFree(frame);  // freed with the pool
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

struct WarningCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> events;  // (ms, amount) the warning came
  // Per event: 'W' a line is written, '.' only counted.
  const char* written;
  std::vector<RepeatWarning::Tally> lines;  // what each line written stands for
  RepeatWarning::Tally pending;             // counted after the last line
};

class QorReceiverRepeatWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(QorReceiverRepeatWarning, AtMostOnceASecondWithTheCountItStandsFor) {
  const WarningCase& c = GetParam();
  RepeatWarning warning;
  std::string written;
  std::vector<RepeatWarning::Tally> lines;
  for (const auto& event : c.events) {
    RepeatWarning::Tally tally;
    const bool line = warning.Occur(event.first * 1000, &tally, event.second);
    written += line ? 'W' : '.';
    if (line) lines.push_back(tally);
  }
  EXPECT_EQ(written, c.written);
  ASSERT_EQ(lines.size(), c.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].times, c.lines[i].times) << "line " << i;
    EXPECT_EQ(lines[i].amount, c.lines[i].amount) << "line " << i;
  }
  RepeatWarning::Tally pending = warning.TakePending();
  EXPECT_EQ(pending.times, c.pending.times);
  EXPECT_EQ(pending.amount, c.pending.amount);
  pending = warning.TakePending();
  EXPECT_EQ(pending.times, 0) << "taken once";
}

const WarningCase kWarnings[] = {
    {"NothingHappens", {}, "", {}, {0, 0}},
    {"FirstIsWrittenAtOnce", {{5000, 3}}, "W", {{1, 3}}, {0, 0}},
    // A flood: one line at its start, the next a second later with the
    // times in between.
    {"FloodWithinASecondIsCounted",
     {{0, 1}, {100, 2}, {200, 1}, {999, 1}, {1000, 5}, {1001, 1}},
     "W...W.",
     {{1, 1}, {4, 9}},
     {1, 1}},
    {"SparseTimesAreEachWritten", {{0, 1}, {1000, 1}, {7000, 1}}, "WWW", {{1, 1}, {1, 1}, {1, 1}}, {0, 0}},
    // The clock's origin may be anywhere, negative included.
    {"AnyClockOrigin", {{-5000, 1}, {-4500, 1}, {-3000, 1}}, "W.W", {{1, 1}, {2, 2}}, {0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorReceiverRepeatWarning, ::testing::ValuesIn(kWarnings),
                         [](const ::testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

}  // namespace
