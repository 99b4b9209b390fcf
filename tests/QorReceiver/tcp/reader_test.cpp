// CQorTCPReader against tcp_sender.py playing the camera on 127.0.0.1: the
// stream's description, every message taken intact and in order (payload
// md5, key flag, pts on a 64-bit timeline) across the sender's fault modes
// and the reconnections they cause, refused and unusable addresses, more
// than 1024 open descriptors, and Interrupt and Close waking blocked calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qortest/wait.h"
#include "reader/tcp_reader.h"
#include "tcp_harness.h"

namespace {

using tcptest::CameraSender;
using tcptest::SenderOptions;
using tcptest::SentMessage;

constexpr int kFrames = 50;  // 2 s at 25 fps
constexpr int64_t kFrameUs = 40000;

struct Taken {
  int64_t pts;
  bool key;
  std::string md5;
  int64_t length;
  bool afterGap;  // Read said a message was skipped before this one
};

// Reads as the live player does (a time-out is not an end) until `count`
// packets came or the bound passed; other negative results end the reading.
std::vector<Taken> ReadPackets(CQorTCPReader& reader, size_t count, int* lastError) {
  std::vector<Taken> taken;
  QorPacket* packet = CreatePacket();
  *lastError = 0;
  qortest::WaitUntil(
      [&] {
        int r = reader.Read(packet);
        if (r == 0 || r == QOR_READ_AFTER_GAP) {
          taken.push_back({packet->pts, packet->keyFrame != 0, tcptest::Md5Hex(packet->data, packet->size),
                           packet->size, r == QOR_READ_AFTER_GAP});
        } else if (r != -11) {
          *lastError = r;
          return true;
        }
        return taken.size() >= count;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(0));
  DeletePacket(packet);
  return taken;
}

void ExpectTakenAsSent(const std::vector<Taken>& taken, const std::vector<SentMessage>& sent, int64_t startPts) {
  ASSERT_EQ(taken.size(), sent.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].md5, sent[i].md5) << "packet " << i;
    EXPECT_EQ(taken[i].length, sent[i].length) << "packet " << i;
    EXPECT_EQ(taken[i].key, sent[i].key) << "packet " << i;
    // The sender's pts are its frame counter on one timeline; the reader
    // must give them back unwrapped, whatever 32-bit value was on the wire.
    EXPECT_EQ(taken[i].pts, startPts + sent[i].index * kFrameUs) << "packet " << i;
  }
}

struct FaultCase {
  const char* name;
  SenderOptions options;
  // Packets the reader must take: the first connection's messages before a
  // breaking fault, then a whole stream from the next connection.
  size_t expected;
  int timeoutSeconds = 1;
  // The packet taken right after a skipped message, which Read marks; -1: none.
  int gapBefore = -1;
};

SenderOptions Fault(const char* fault, int at = 7, int64_t size = 0, double pause = 0, int64_t startPts = 1000000) {
  SenderOptions o;
  o.fault = fault;
  o.at = at;
  o.size = size;
  o.pause = pause;
  o.startPts = startPts;
  return o;
}

const FaultCase kFaults[] = {
    {"Clean", Fault("none"), kFrames},
    {"OneByteWrites", Fault("onebyte"), kFrames},
    {"PtsAcrossTwoToThe31", Fault("none", 7, 0, 0, 2147483647LL - 20 * kFrameUs), kFrames},
    {"ZeroLengthSkipped", Fault("zero"), kFrames},
    // Large messages take a while on a loaded machine: a time-out that two
    // reads cannot exhaust before they have gone through.
    {"ThreeMegabyteMessage", Fault("big", 7, 3 << 20), kFrames + 1, 10},
    {"AboveTheCapSkipped", Fault("toolarge", 7, (32 << 20) + 1), kFrames, 10, 7},
    {"BadMagicReconnects", Fault("badmagic"), 7 + kFrames},
    {"HugeLengthReconnects", Fault("hugelength"), 7 + kFrames},
    {"CloseInMidMessageReconnects", Fault("closemid"), 7 + kFrames},
    // Two reads of 2 s without a message reconnect at about 4 s; the camera
    // speaks again at 5 s, while the new connection waits for its first
    // message (up to 2 s).
    {"SilenceReconnects", Fault("stall", 7, 0, 5.0), 7 + kFrames, 2},
    {"RestartWithinTheConnectWait", Fault("restart", 7, 0, 1.0), 7 + kFrames},
};

class QorTcpReaderFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(QorTcpReaderFaults, EveryDeliverableMessageArrivesIntact) {
  const FaultCase& c = GetParam();
  std::string stream = tcptest::CameraStream("320x180", 2);
  ASSERT_FALSE(stream.empty());
  CameraSender sender;
  ASSERT_TRUE(sender.Start(stream, c.options));

  CQorTCPReader reader;
  ASSERT_EQ(reader.Open(sender.Address().c_str(), c.timeoutSeconds), 0);
  ASSERT_EQ(reader.GetStreamCount(), 1);
  QorStreamInfo info;
  ASSERT_EQ(reader.GetStreamInfo(&info, 0), 0);
  EXPECT_EQ(info.type, 1u);
  EXPECT_EQ(info.codecId, 0u);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 180u) << "the decoder's size, not the coded 192 rows";
  EXPECT_EQ(info.fps, 25.0);
  ASSERT_GT(info.extradataSize, 8);
  EXPECT_EQ(info.extradata[4] & 0x1F, 7);

  int lastError = 0;
  std::vector<Taken> taken = ReadPackets(reader, c.expected, &lastError);
  EXPECT_EQ(lastError, 0);
  ASSERT_EQ(taken.size(), c.expected);
  // The first packet is the describing message, with its own pts.
  EXPECT_TRUE(taken.front().key);
  ExpectTakenAsSent(taken, sender.Deliverable(), c.options.startPts);
  for (size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i].afterGap, static_cast<int>(i) == c.gapBefore) << "packet " << i;
  EXPECT_EQ(reader.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, QorTcpReaderFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

std::vector<std::string> LinesWith(const qortest_log::LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : log.Messages())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// A reader slower than the camera keeps the queue full: one warning when it
// fills, none while the slots handed back are taken by the next messages,
// and one when the reader has caught up, with the messages that waited.
TEST(QorTcpReader, FullQueueIsWarnedOnceUntilTheReaderCatchesUp) {
  qortest_log::LogCapture log("tcp_slow_reader");
  std::string stream = tcptest::CameraStream("320x180", 2);
  CameraSender sender;
  SenderOptions options = Fault("none");
  options.loops = 40;  // 2000 messages, as fast as the socket takes them
  ASSERT_TRUE(sender.Start(stream, options));
  CQorTCPReader reader;
  ASSERT_EQ(reader.Open(sender.Address().c_str(), 10), 0);
  ASSERT_TRUE(qortest::WaitUntil([&] { return !LinesWith(log, "over write data").empty(); }, std::chrono::seconds(60)));

  std::vector<Taken> taken;
  QorPacket* packet = CreatePacket();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(reader.Read(packet), 0);
    taken.push_back({packet->pts, packet->keyFrame != 0, tcptest::Md5Hex(packet->data, packet->size), packet->size,
                     false});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  DeletePacket(packet);
  EXPECT_EQ(LinesWith(log, "over write data").size(), 1u);
  EXPECT_TRUE(LinesWith(log, "held back").empty()) << "the queue never drained";

  int lastError = 0;
  std::vector<Taken> rest = ReadPackets(reader, 2000 - taken.size(), &lastError);
  EXPECT_EQ(lastError, 0);
  taken.insert(taken.end(), rest.begin(), rest.end());
  ExpectTakenAsSent(taken, sender.Deliverable(), options.startPts);
  // The first episode ended once the reader had emptied the queue; a loaded
  // machine may fill it again after that, each time warned the same way.
  std::vector<std::string> caughtUp = LinesWith(log, "held back");
  ASSERT_FALSE(caughtUp.empty());
  EXPECT_EQ(caughtUp.size(), LinesWith(log, "over write data").size());
  long long held = 0;
  ASSERT_EQ(std::sscanf(caughtUp[0].c_str() + caughtUp[0].find(": ") + 2, "%lld", &held), 1) << caughtUp[0];
  // How many of the freed slots a waiting message took depends on whether the
  // receive thread already held its next message when the slot came free (on
  // a loaded machine it is often still reading it): at least one waited, and
  // never more than were sent.
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 2000);
  reader.Close();
}

TEST(QorTcpReader, RefusedAndUnusableAddressesFailOpen) {
  CQorTCPReader reader;
  int port = qortest::FreePort();
  std::string refused = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(reader.Open(refused.c_str(), 1), -2);
  EXPECT_EQ(reader.GetStreamCount(), 0);
  EXPECT_EQ(reader.Open("localhost:7000", 1), -2);
  EXPECT_EQ(reader.Open("127.0.0.1:99999", 1), -2);
  QorPacket* packet = CreatePacket();
  EXPECT_EQ(reader.Read(packet), -1) << "no connection";
  EXPECT_EQ(reader.Read(nullptr), -10);
  DeletePacket(packet);
}

TEST(QorTcpReader, WorksWithMoreThan1024Descriptors) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::string stream = tcptest::CameraStream("320x180", 2);
  CameraSender sender;
  ASSERT_TRUE(sender.Start(stream, Fault("none")));
  std::vector<int> fds;
  while (fds.empty() || fds.back() < 1100) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  CQorTCPReader reader;
  ASSERT_EQ(reader.Open(sender.Address().c_str(), 1), 0);
  int lastError = 0;
  EXPECT_EQ(ReadPackets(reader, kFrames, &lastError).size(), static_cast<size_t>(kFrames));
  reader.Close();
  for (int fd : fds) ::close(fd);
}

// A camera that sends 7 messages and then goes silent for minutes, and a
// reader that has taken those 7.
void OpenStalledCamera(CameraSender& sender, CQorTCPReader& reader, int timeoutSeconds) {
  ASSERT_TRUE(sender.Start(tcptest::CameraStream("320x180", 2), Fault("stall", 7, 0, 300)));
  ASSERT_EQ(reader.Open(sender.Address().c_str(), timeoutSeconds), 0);
  int lastError = 0;
  ASSERT_EQ(ReadPackets(reader, 7, &lastError).size(), 7u);
}

TEST(QorTcpReader, InterruptWakesABlockedReadAndOpen) {
  CameraSender sender;
  CQorTCPReader reader;
  ASSERT_NO_FATAL_FAILURE(OpenStalledCamera(sender, reader, 600));

  // The sender is silent for minutes and the time-out is ten: only Interrupt
  // can end this read within the bound.
  auto read = std::async(std::launch::async, [&] {
    QorPacket* packet = CreatePacket();
    int r = reader.Read(packet);
    DeletePacket(packet);
    return r;
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  reader.Interrupt();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read.get(), -11);
  // Interrupted for good: a reconnecting Open fails at once.
  EXPECT_EQ(reader.Open(sender.Address().c_str(), 600), -2);
  reader.Close();

  // A server that accepts and never sends: Open waits for the parameter sets.
  tcptest::SilentServer silent;
  CQorTCPReader waiting;
  auto open = std::async(std::launch::async, [&] { return waiting.Open(silent.Address().c_str(), 600); });
  EXPECT_EQ(open.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  waiting.Interrupt();
  ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(open.get(), -11);
  waiting.Close();
}

TEST(QorTcpReader, CloseDoesNotWaitOutTheReceiveWait) {
  CameraSender sender;
  CQorTCPReader reader;
  ASSERT_NO_FATAL_FAILURE(OpenStalledCamera(sender, reader, 5));
  // The read thread sits in its 3 s receive wait; shutting the socket down
  // wakes it, so Close is not held for the rest of that wait.
  auto start = std::chrono::steady_clock::now();
  reader.Close();
  EXPECT_LT(qortest::ElapsedMs(start), 2900);
}

}  // namespace
