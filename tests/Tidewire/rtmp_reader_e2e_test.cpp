// RtmpReader against nginx with the camera-format publisher: what the
// reader hands over equals what was published, sub-stream by sub-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_publisher.h"
#include "qortest/nginx.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "reader/rtmp_reader.h"
#include "tw_test_util.h"

namespace {

using namespace std::chrono_literals;
using tidewire_pub::CameraPublisher;
using tidewire_pub::CameraStreamOptions;
using twtest::Collector;

// Reads on a thread of its own: opens until connected, then reads until
// stopped, keeping every result code.
class ReaderThread {
 public:
  // Every member is built before the constructor body runs, so the thread started here finds
  // m_reader and the counters ready.
  explicit ReaderThread(std::string url) : m_url(std::move(url)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ReaderThread() { Stop(); }
  // m_stop is set before interrupt() so that when the blocked read returns, Run's loop ends
  // instead of reading again. Calling Stop twice is harmless, since the thread is no longer
  // joinable after the first join.
  void Stop() {
    m_stop = true;
    m_reader.interrupt();
    if (m_thread.joinable()) m_thread.join();
  }
  Collector& Items() { return m_items; }
  bool Connected() const { return m_connected.load(); }
  int Opens() const { return m_opens.load(); }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_results;
  }

 private:
  // Failed opens retry every 50 ms. A read result of 0 closes the reader so the next pass opens it
  // again and counts another open. Negative results are recorded and the loop reads on.
  void Run() {
    while (!m_stop.load()) {
      if (!m_reader.isConnected()) {
        m_connected = false;
        if (m_reader.open(m_url) != 0) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        ++m_opens;
        m_connected = true;
      }
      int r = m_reader.read(m_items.Handler());
      // The lock covers the results vector, which Results() copies from the test thread.
      std::lock_guard<std::mutex> lock(m_lock);
      if (r <= 0) m_results.push_back(r);
      if (r == 0) m_reader.close();
    }
  }

  std::string m_url;
  RtmpReader m_reader;
  Collector m_items;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_opens{0};
  std::mutex m_lock;  // guards m_results
  std::vector<int> m_results;
  std::thread m_thread;
};

// A failed nginx start shows the server's error log in the assertion message.
class TidewireRtmpReaderE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog(); }
  qortest::TempDir root{"twroot"};
  qortest::NginxServer nginx;
};

TEST_F(TidewireRtmpReaderE2E, FourSubStreamsArriveAsSent) {
  auto streams = twtest::SubStreams(4, 320, 192, 20, 10);
  ASSERT_EQ(streams.size(), 4u);
  const std::string url = nginx.RtmpUrl("cam");
  // The reader connects before anything is published, so it sees the stream from its first tag.
  ReaderThread reader(url);
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Connected(); }, 20s));

  CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.frames = 20;
  options.realtime = false;
  options.extraInfo = {1, 2, 3, 4, 5};
  // Each frame gets a stitch-distance record and a payload record. The counts at the end expect
  // one COMMAND and one STITCH_DISTANCE item per frame.
  options.sideData = [](int frame) {
    return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.5f + frame),
                                                 tidewire_pub::PayloadRecord(-10, {'c', static_cast<uint8_t>(frame)})};
  };
  CameraPublisher publisher;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  ASSERT_TRUE(qortest::WaitUntil([&] { return publisher.Finished(); }, 60s));
  ASSERT_FALSE(publisher.Failed());
  // Items of type 3 come from the last sub-stream, so 20 of them mark the end of the 20 frames.
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Items().CountOfType(3) == 20; }, 30s))
      << reader.Items().CountOfType(3);
  const auto sent = publisher.Sent();
  const auto items = reader.Items().Items();
  for (int s = 0; s < 4; ++s) {
    std::vector<twtest::Item> got;
    for (const auto& item : items) {
      if (item.type == s) got.push_back(item);
    }
    ASSERT_EQ(got.size(), sent.size()) << "sub-stream " << s;
    for (size_t i = 0; i < sent.size(); ++i) {
      // The items of each sub-stream must match that frame's section byte for byte, with its key
      // flag and its time.
      EXPECT_EQ(got[i].data, sent[i].sections[static_cast<size_t>(s)]) << "sub-stream " << s << " frame " << i;
      EXPECT_EQ(got[i].key, sent[i].key);
      EXPECT_EQ(got[i].pts, static_cast<int64_t>(sent[i].timeMs));
    }
  }
  EXPECT_EQ(reader.Items().CountOfType(COMMAND), 20u);
  EXPECT_EQ(reader.Items().CountOfType(STITCH_DISTANCE), 20u);
  // One camera sequence header is published, so one configuration and one info item are expected.
  EXPECT_EQ(reader.Items().CountOfType(VIDEO_CONFIG), 1u);
  EXPECT_EQ(reader.Items().CountOfType(VIDEO_INFO), 1u);
}

// A camera frame larger than the reader's first buffer (12 MB: the test's
// nginx takes messages up to its max_message of 16M) arrives whole, and so
// do the tags behind it: the AAC sequence header and frame that follow.
TEST_F(TidewireRtmpReaderE2E, FramesLargerThanOneReadArriveWhole) {
  using tidewire_pub::Bytes;
  const std::string url = nginx.RtmpUrl("big");
  ReaderThread reader(url);
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Connected(); }, 20s));

  // Three sections of 4 MB: a start code, an HEVC slice header and bytes
  // that do not repeat.
  std::vector<Bytes> sections;
  // A fixed-seed linear congruential sequence fills each 4 MB section after its 6-byte prefix. The
  // test runs alike each time, and no section repeats another.
  uint32_t seed = 12345;
  for (int s = 0; s < 3; ++s) {
    Bytes section = {0, 0, 0, 1, 0x26, 0x01};
    section.resize(4000000);
    for (size_t i = 6; i < section.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      section[i] = static_cast<uint8_t>(seed >> 16);
    }
    sections.push_back(std::move(section));
  }
  const Bytes config = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC0};
  const Bytes small = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x11};
  tidewire_pub::RtmpPublisher publisher;
  std::string error;
  ASSERT_TRUE(publisher.Connect(url, &error)) << error;
  using tidewire_pub::AacBody;
  using tidewire_pub::CameraFrameBody;
  // This sequence header announces 3 sub-streams, matching the three sections of each frame.
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagVideo, 0, tidewire_pub::CameraSequenceHeaderBody(3, config, {})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagAudio, 0, AacBody(0, {0x11, 0x90})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagAudio, 10, AacBody(1, {0x21, 0x10, 0x04})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagVideo, 33, CameraFrameBody(true, sections, {})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagAudio, 40, AacBody(0, {0x12, 0x10})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagAudio, 50, AacBody(1, {0x21, 0x10, 0x05})));
  ASSERT_TRUE(publisher.WriteTag(tidewire_pub::kTagVideo, 66, CameraFrameBody(false, {small, small, small}, {})));

  // The small frame is published last, so its sub-stream-2 item arriving means the 12 MB frame and
  // the tags between have been read.
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Items().CountOfType(2) == 2; }, 60s))
      << "sub-stream 2 items: " << reader.Items().CountOfType(2);
  const std::vector<twtest::Item> items = reader.Items().Items();
  std::vector<const twtest::Item*> big;
  std::vector<Bytes> audioConfigs;
  for (const twtest::Item& item : items) {
    // Only the large frame's sub-stream items carry time 33.
    if (item.type >= 0 && item.pts == 33) big.push_back(&item);
    if (item.type == AUDIO_CONFIG) audioConfigs.push_back(item.data);
  }
  ASSERT_EQ(big.size(), 3u);
  for (int s = 0; s < 3; ++s) EXPECT_TRUE(big[s]->data == sections[static_cast<size_t>(s)]) << "section " << s;
  // The AAC sequence header behind the large frame arrives (nginx also sends
  // the stream's first one before the first audio frame).
  ASSERT_FALSE(audioConfigs.empty());
  // The last audio configuration must be the second one, sent after the large frame.
  EXPECT_EQ(audioConfigs.back(), (Bytes{0x12, 0x10}));
  EXPECT_EQ(reader.Items().CountOfType(AUDIO_DATA), 2u);
  publisher.Close();
}

}  // namespace

